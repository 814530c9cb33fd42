// Error pages between a loopback client and a frontend, the page fetched from a real page
// server: through the page backend's balancer, and through the fallback forwarder.
#include <gtest/gtest.h>

#include "druvel/forward/forward.h"
#include "druvel/roundrobin/round_robin.h"
#include "korvane/middlewares/errorpages/error_pages.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace korvane::middlewares::errorpages {
namespace {

// Runs one frontend that answers 503 through both ways of fetching a page, against the same page
// server. That server itself answers 404, so the 503 seen by the client shows that the page's
// status is not passed on.
TEST(ErrorPages, PageFromTheErrorBackend) {
  httptest::SimpleBackend pages(404, "<h1>we are sorry</h1>", {"X-Page: 1"});
  auto frontend =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("X-Frontend", "own");
        w.WriteHeader(503);
        co_await w.Write("frontend body");
      });

  auto forwarder = druvel::forward::Forwarder::New();
  ASSERT_TRUE(forwarder);
  auto balancer = druvel::roundrobin::RoundRobin::New(*forwarder);
  ASSERT_TRUE(balancer);
  ASSERT_TRUE((*balancer)->UpsertServer(*http::Parse(pages.server.URL()), {}));

  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback forwarder" : "page backend's handler");
    auto h = NewHandler(types::ErrorPage{.Status = {"500-599"}, .Query = "/{status}.html?lang=en"},
                        "httppages");
    ASSERT_TRUE(h);
    if (fallback) {
      (*h)->FallbackURL = pages.server.URL();
      // FallbackURL is set before this call because PostLoad takes the page address from it when
      // the handler is null.
      ASSERT_TRUE((*h)->PostLoad(nullptr));
    } else {
      ASSERT_TRUE((*h)->PostLoad(*balancer));
    }
    http::testing::TestServer server(
        http::HandlerFunc::New([h = *h, frontend](http::ResponseWriter& w, http::Request& r) {
          return h->ServeHTTP(w, r, *frontend);
        }));
    std::string out = http::testing::RoundTrip(
        server.port,
        "GET /app HTTP/1.1\r\nHost: app.example\r\nCookie: s=1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << out;
    EXPECT_NE(out.find("X-Page: 1\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("X-Frontend"), std::string::npos) << out;
    // The page must follow the blank line directly, so leftover frontend body or chunk framing
    // ahead of it fails the check.
    EXPECT_TRUE(out.ends_with("\r\n\r\n<h1>we are sorry</h1>")) << out;
  }
  auto asked = pages.Requests();
  // One request per round, as both rounds ask the same server.
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& p : asked) {
    EXPECT_EQ(p.Method, "GET");
    // The caught 503 fills {status} and the query string after the path survives; the client's own
    // target /app does not appear.
    EXPECT_EQ(p.Target, "/503.html?lang=en");
    EXPECT_EQ(p.Get("Cookie"), "s=1");
  }
}

}  // namespace
}  // namespace korvane::middlewares::errorpages
