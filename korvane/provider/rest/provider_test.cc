#include "korvane/provider/rest/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "korvane/safe/pool.h"
#include "mux/mux.h"
#include "platform/http/server/server_test_util.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::rest {
namespace {

using test::tlsfixture::LogCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using types::ConfigMessage;

// The answer to a body of 16 MiB comes after its whole decoding: the wait for it stretches with
// the build.
std::string Put(int port, std::string_view method, std::string_view path, std::string_view body) {
  int fd = http::testing::Dial(port, 5000 * test::TimeScale());
  http::testing::SendAll(fd, std::string(method) + " " + std::string(path) +
                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  std::string out = http::testing::ReadAll(fd);
  ::close(fd);
  return out;
}

// The provider's route on a test server, and the channel Provide kept.
struct Fixture {
  explicit Fixture(size_t capacity = 10, bool provide = true) : ch(capacity) {
    router->StrictSlash(false);
    p->AddRoutes(*router);
    if (provide) {
      EXPECT_TRUE(p->Provide(ch, *pool));
    }
  }
  std::unique_ptr<safe::Pool> pool = safe::NewPool(base::Background());
  std::shared_ptr<LiveProvider> p = std::make_shared<LiveProvider>(Provider{"korvane"});
  std::shared_ptr<mux::Router> router = mux::NewRouter();
  http::testing::TestServer server{router};
  base::Chan<ConfigMessage> ch;
};

const std::string kBody =
    R"({"Backends":{"b":{"Servers":{"s1":{"URL":"http://127.0.0.1:1","weight":2}}}},)"
    R"("frontends":{"f":{"BACKEND":"b"}},"tls":[{"entryPoints":["https"]}],"other":1})";
const std::string kEcho =
    R"({"backends":{"b":{"servers":{"s1":{"url":"http://127.0.0.1:1","weight":2}}}},)"
    R"("frontends":{"f":{"backend":"b","priority":0,"basicAuth":null}}})";

TEST(RestProvider, Requests) {
  struct Case {
    std::string method, path, body;
    std::string status;   // the answer's first line
    std::string bodyEnd;  // how the answer ends
    bool sent;
  };
  const Case cases[] = {
      {"PUT", "/api/providers/rest", kBody, "HTTP/1.1 200 OK", "", true},
      {"PUT", "/api/providers/web", kBody, "HTTP/1.1 200 OK", "", true},
      {"PUT", "/api/providers/rest", "", "HTTP/1.1 400 Bad Request",
       "unexpected end of input; expected '[', '{', or a literal\n", false},
      {"PUT", "/api/providers/rest", "{\"backends\": 1}", "HTTP/1.1 400 Bad Request", "\n", false},
      {"PUT", "/api/providers/docker", kBody, "HTTP/1.1 400 Bad Request",
       "\r\n\r\nOnly 'rest' provider can be updated through the REST API", false},
      {"PUT", "/api/providers/Rest", kBody, "HTTP/1.1 400 Bad Request",
       "Only 'rest' provider can be updated through the REST API", false},
      {"GET", "/api/providers/rest", "", "HTTP/1.1 405 Method Not Allowed", "", false},
      // The bound: whitespace around an empty object up to it decodes, one byte more is refused.
      {"PUT", "/api/providers/rest", "{}" + std::string(kMaxBodyBytes - 2, ' '), "HTTP/1.1 200 OK",
       "\r\n\r\n{}", true},
      {"PUT", "/api/providers/rest", "{}" + std::string(kMaxBodyBytes - 1, ' '),
       "HTTP/1.1 413 Request Entity Too Large", "\r\n\r\nRequest Entity Too Large\n", false},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 20));
    LogCapture& logs = LogCapture::Start();
    std::string got = Put(f.server.port, c.method, c.path, c.body);
    EXPECT_THAT(got, StartsWith(c.status + "\r\n"));
    EXPECT_THAT(got, EndsWith(c.bodyEnd));
    auto m = f.ch.TryRecv();
    ASSERT_EQ(m.has_value(), c.sent);
    EXPECT_EQ(logs.Has("warning: The provider web is deprecated. Please use /rest instead"),
              c.path.ends_with("/web"));
    EXPECT_EQ(logs.Has("error: Error parsing configuration "),
              c.status.find("400") != std::string::npos && !c.bodyEnd.ends_with("API"));
    if (!m) {
      continue;
    }
    EXPECT_EQ(m->ProviderName, "web");
    if (c.body == kBody) {
      EXPECT_THAT(got, HasSubstr("\r\nContent-Type: application/json; charset=UTF-8\r\n"));
      EXPECT_THAT(got, EndsWith("\r\n\r\n" + kEcho));
      EXPECT_THAT(got, Not(HasSubstr("tls"))) << "the TLS list has no JSON form";
      EXPECT_EQ(m->Configuration->Backends.at("b")->Servers.at("s1").Weight, 2);
      EXPECT_EQ(m->Configuration->Frontends.at("f")->Backend, "b");
      EXPECT_TRUE(m->Configuration->TLS.empty());
    }
  }
}

TEST(RestProvider, BeforeProvideAnswers503AtOnce) {
  Fixture f(10, false);
  std::string got = Put(f.server.port, "PUT", "/api/providers/rest", kBody);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(got, EndsWith("\r\n\r\nService Unavailable\n"));
  EXPECT_FALSE(f.ch.TryRecv());
}

TEST(RestProvider, AnswersOnceTheServerTookTheConfiguration) {
  Fixture f(0);  // a rendezvous: the send completes when the receiver takes it
  std::string got;
  std::thread client([&] { got = Put(f.server.port, "PUT", "/api/providers/rest", kBody); });
  auto m = f.ch.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProviderName, "web");
  client.join();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));

  // A closed intake: the server is going away.
  f.ch.Close();
  EXPECT_THAT(Put(f.server.port, "PUT", "/api/providers/rest", kBody),
              StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
}

}  // namespace
}  // namespace korvane::provider::rest
