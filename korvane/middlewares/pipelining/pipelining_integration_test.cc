#include <gtest/gtest.h>

#include <vector>

#include "korvane/middlewares/chain/record.h"
#include "korvane/middlewares/pipelining/pipelining.h"
#include "platform/http/core/record.h"
#include "platform/http/proxy/recorder.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace korvane::middlewares::pipelining {
namespace {

// What the forwarder's place in the chain is handed, per method, by our server's writer: with
// no request record, and under one (an entry point's chain), where the wrapper lives on the
// record the first time and on a frame of its own when the layer runs again for the request.
TEST(Pipelining, HidesCloseNotificationExceptForPutAndPost) {
  struct Seen {
    bool sameWriter = false;
    bool closeNotify = false;
    bool flusher = false;
    bool hijacker = false;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  http::ResponseWriter* outer = nullptr;
  auto inner =
      http::HandlerFunc::New([&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        seen.push_back({&w == outer, w.AsCloseNotifier() != nullptr, w.AsFlusher() != nullptr,
                        w.AsHijacker() != nullptr});
        (void)co_await w.Write("ok");
      });
  auto p = NewPipelining(inner);
  bool withRecord = false;
  http::testing::TestServer server(
      http::HandlerFunc::New([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        outer = &w;
        if (!withRecord) {
          co_await p->ServeHTTP(w, r);
          co_return;
        }
        base::Context before = r.Context();
        {
          EntryRecord record;
          r.SetContext(http::WithRecord(before, &record));
          co_await p->ServeHTTP(w, r);
          co_await p->ServeHTTP(w, r);
        }
        r.SetContext(std::move(before));
      }));
  struct Case {
    std::string method;
    bool passedAsItCame;
  };
  const Case cases[] = {
      {"GET", false}, {"HEAD", false}, {"DELETE", false}, {"PUT", true}, {"POST", true}};
  for (bool record : {false, true}) {
    withRecord = record;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + (record ? " under a record" : ""));
      seen.clear();
      std::string raw = http::testing::RoundTrip(
          server.port,
          c.method + " / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ASSERT_NE(raw.find("200 OK"), std::string::npos) << raw;
      ASSERT_EQ(seen.size(), record ? 2u : 1u);
      const Seen want{c.passedAsItCame, c.passedAsItCame, true, true};
      for (const Seen& s : seen) {
        EXPECT_EQ(s, want);
      }
    }
  }
}

TEST(writerWithoutCloseNotify, TakesOverTheConnectionOrSaysWhyNot) {
  // Over our server's writer the connection can be taken over.
  auto h = NewPipelining(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        auto conn = co_await w.AsHijacker()->Hijack();
        if (conn) {
          (void)co_await conn->Conn->Write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhijacked");
          conn->Conn->Close();
          if (conn->Identity) {
            conn->Identity->ReportClosed();
          }
        }
      }));
  http::testing::TestServer server(h);
  std::string raw = http::testing::RoundTrip(server.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(raw.find("hijacked"), std::string::npos) << raw;

  // Over a writer that cannot, the failure names that writer; flushing does nothing.
  http::Recorder rec;
  writerWithoutCloseNotify w(rec);
  httptest::IOThread io;
  auto hijacked = io.Run(w.Hijack());
  ASSERT_FALSE(hijacked);
  EXPECT_EQ(hijacked.error().Message(), "*httptest.ResponseRecorder is not a http.Hijacker");
  EXPECT_TRUE(io.Run(w.Flush()));
  EXPECT_EQ(w.AsCloseNotifier(), nullptr);
}

}  // namespace
}  // namespace korvane::middlewares::pipelining
