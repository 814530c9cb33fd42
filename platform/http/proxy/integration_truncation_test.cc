// Backends whose answers break off or lie about their length, over HTTP/1.1 and HTTP/2
// (cleartext, prior knowledge): neither the transport nor the reverse proxy in front of it may
// hand such an answer on as a complete one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/base/fmt.h"
#include "platform/http/client/transport.h"
#include "platform/http/proxy/reverse_proxy.h"
#include "platform/http/server/h2_frames_test_util.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using namespace testing::h2;
using httptest::BackendConn;

// Answers the first request of an HTTP/1.1 connection with `raw`, then closes.
Task<void> H1Answer(BackendConn& c, const std::string& raw) {
  auto req = co_await c.ReadRequest();  // named: g++ 12 frees temporaries of a co_await twice
  if (!req) {
    co_return;
  }
  (void)co_await c.Write(raw);
  co_await c.Sleep(300ms);
  c.Close();
}

// Reads an HTTP/2 client's preface and frames up to its first request, answers it with
// `frames` after our SETTINGS, and closes a while later.
Task<void> H2Answer(BackendConn& c, const std::string& frames) {
  std::string buf;
  bool magic = false;
  bool request = false;
  char tmp[4096];
  while (!request) {
    auto n = co_await c.ReadSome(tmp);
    if (!n) {
      co_return;
    }
    buf.append(tmp, *n);
    if (!magic) {
      if (buf.size() < kClientMagic.size()) {
        continue;
      }
      buf.erase(0, kClientMagic.size());
      magic = true;
    }
    while (auto f = TakeFrame(buf)) {
      request = request || f->type == kHeaders;
    }
  }
  std::string out = Frame(kSettings, 0, 0) + Frame(kSettings, kAck, 0) + frames;
  (void)co_await c.Write(out);
  co_await c.Sleep(300ms);
  c.Close();
}

std::string Head(std::string_view length) {
  return Frame(kHeaders, kEndHeaders, 1,
               Literal(":status", "200") + Literal("content-length", length));
}

TEST(TruncatedAnswers, NeverTakenForWholeByTheTransportOrTheProxy) {
  struct Case {
    std::string_view name;
    bool h2;
    std::string answer;  // HTTP/1.1 bytes or HTTP/2 frames
    bool whole = false;  // a sound answer, "hello": shows the peer itself is understood
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"whole, length", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"whole, chunked", false, chunked + "5\r\nhello\r\n0\r\n\r\n", true},
      {"h2 whole", true, Head("5") + Frame(kData, kEndStream, 1, "hello"), true},
      {"length, closed early", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello"},
      {"chunked, no last chunk", false, chunked + "5\r\nhello\r\n"},
      {"chunked, cut inside a chunk", false, chunked + "a\r\nhello"},
      {"chunked, cut inside the trailer", false, chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n"},
      {"h2 stream ends short of its length", true,
       Head("100") + Frame(kData, kEndStream, 1, "hello")},
      {"h2 data beyond its length", true, Head("3") + Frame(kData, kEndStream, 1, "abcdef")},
      {"h2 stream reset inside the body", true,
       Head("100") + Frame(kData, 0, 1, "hello") + Frame(kRstStream, 0, 1, U32(kInternalError))},
      {"h2 connection closed inside the body", true, Head("100") + Frame(kData, 0, 1, "hello")},
  };
  httptest::IOThread io;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Backend backend(
        tc.h2
            ? httptest::Backend::Handler([&tc](BackendConn& c) { return H2Answer(c, tc.answer); })
            : httptest::Backend::Handler([&tc](BackendConn& c) { return H1Answer(c, tc.answer); }));
    std::string url = backend.URL(tc.h2 ? "h2c" : "http");
    // The transport itself.
    {
      auto client = *Transport::New();
      auto f = io.Run(httptest::Fetch(*client, httptest::NewRequest("GET", url)));
      if (tc.whole) {
        ASSERT_TRUE(f) << f.error().Message();
        EXPECT_EQ(f->Body, "hello");
      } else {
        EXPECT_FALSE(f) << "the transport took a cut answer for whole: " << f->Body;
      }
    }
    // A reverse proxy in front, asked by an HTTP/1.1 client.
    {
      auto proxy = std::make_shared<ReverseProxy>();
      URL target = *Parse(url);
      proxy->Director = [target](Request& out) {
        out.MutableURL().Scheme = target.Scheme;
        out.MutableURL().Host = target.Host;
      };
      proxy->Transport = *Transport::New();
      proxy->ErrorLog = [](std::string_view) {};
      testing::TestServer front(proxy);
      auto client = *Transport::New();
      auto f = io.Run(httptest::Fetch(
          *client, httptest::NewRequest("GET", base::Sprintf("http://127.0.0.1:%d/", front.port))));
      if (tc.whole) {
        ASSERT_TRUE(f) << f.error().Message();
        EXPECT_EQ(f->Res.StatusCode, 200);
        EXPECT_EQ(f->Body, "hello");
      } else if (f) {
        // An answer the proxy gave on its own is fine; the backend's cut one is not.
        EXPECT_EQ(f->Res.StatusCode, 502)
            << "the proxy passed a cut answer off as whole: " << f->Body;
      }
    }
  }
}

}  // namespace
}  // namespace http
