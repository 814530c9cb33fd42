#include <gmock/gmock.h>

#include <filesystem>
#include <future>
#include <thread>

#include "korvane/provider/acme/local_store.h"
#include "korvane/provider/acme/provider.h"
#include "mux/mux.h"
#include "platform/http/server/server_test_util.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::acme {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

reflect::Bytes bytes(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// One request on its own connection; the answer may take up to the route's minute of retries.
std::string Ask(int port, std::string_view method, std::string_view host, std::string_view token) {
  int fd = http::testing::Dial(port, 150000);
  http::testing::SendAll(fd, std::string(method) + " /.well-known/acme-challenge/" +
                                 std::string(token) + " HTTP/1.1\r\nHost: " + std::string(host) +
                                 "\r\nConnection: close\r\n\r\n");
  std::string out = http::testing::ReadAll(fd);
  ::close(fd);
  return out;
}

TEST(ChallengeRoute, AnswersFromTheStoreAndWaitsForLateTokens) {
  char tmpl[] = "/tmp/acmerouteXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto store = NewLocalStore(dir + "/acme.json");
  ASSERT_OK(store->SetHTTPChallengeToken("abc", "a.b", bytes("abc.key")));
  Provider p;
  p.Store = store;
  auto router = mux::NewRouter();
  p.AddRoutes(*router);
  http::testing::TestServer server(router);

  // Never stored: answered 404 once the retries give up, about a minute on.
  auto never =
      std::async(std::launch::async, [&] { return Ask(server.port, "GET", "a.b", "gone"); });

  auto& logs = test::tlsfixture::LogCapture::Start();
  for (std::string host : {"a.b:80", "a.b"}) {
    EXPECT_THAT(Ask(server.port, "GET", host, "abc"), EndsWith("\r\n\r\nabc.key")) << host;
  }
  EXPECT_TRUE(logs.Has("Unable to split host and port"));
  EXPECT_THAT(Ask(server.port, "POST", "a.b", "abc"), ::testing::Not(StartsWith("HTTP/1.1 200")));

  // Stored 3 s after the request: the waiting request answers 200 with it.
  auto late =
      std::async(std::launch::async, [&] { return Ask(server.port, "GET", "c.d", "late"); });
  ASSERT_TRUE(
      test::Eventually([&] { return logs.Has("Error getting challenge for token retrying in"); }));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_OK(store->SetHTTPChallengeToken("late", "c.d", bytes("late.key")));
  std::string answer = late.get();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, EndsWith("\r\n\r\nlate.key"));

  std::string gone = never.get();
  EXPECT_THAT(gone, StartsWith("HTTP/1.1 404"));
  EXPECT_TRUE(logs.Has("Error getting challenge for token: cannot find challenge for token gone"));
  // The waits held no worker: the server still answers at once.
  EXPECT_THAT(Ask(server.port, "GET", "a.b", "abc"), EndsWith("\r\n\r\nabc.key"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvane::provider::acme
