// The proxy server's handler trees built from a static configuration (TOML) and dynamic
// configurations (JSON), served on loopback entry points against real backends: routing, the
// chains, reloads under load and the frontends a build has to skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "korvane/h2c/h2c.h"
#include "korvane/metrics/prometheus.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "korvane/middlewares/stats.h"
#include "korvane/router/internal_router.h"
#include "korvane/server/cookie/cookie.h"
#include "korvane/server/server_test_util.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"
#include "test/tracereceiver/tracereceiver.h"

namespace korvane::server {
namespace {

using test::tlsfixture::LogCapture;
using testing::ClosedPort;
using testing::DynamicConfiguration;
using testing::NamedBackend;
using testing::Proxy;
using testing::StaticConfiguration;

// Basic auth user entry, name and apr1 hash. Configurations built with Sprintf splice this
// constant in, while the TOML literals without a placeholder spell out the same entry. A change
// here must therefore be made there too, and in the Authorization headers that the tests send for
// this user.
constexpr std::string_view kTestUser = "test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/";

// The text ends inside the forwardedHeaders table, so whatever a test appends must open a table of
// its own, as "[retry]\n" does; a bare key would land in forwardedHeaders. The insecure setting is
// needed as well: with false and no list of trusted addresses, a frontend on the entry point is
// skipped, which the untrusting case further down relies on.
constexpr std::string_view kOneEntryPoint = R"(
defaultEntryPoints = ["http"]
[entryPoints.http]
address = ":80"
[entryPoints.http.forwardedHeaders]
insecure = true
)";

// The rules overlap on purpose. "/api/v2/x" matches a-api, b-v2 and d-root, and b-v2 wins because
// its rule is longer than "PathPrefix:/api", 18 characters against 15. "/other" matches d-root
// alone.
TEST(Routing, PriorityAndRuleLength) {
  NamedBackend api("api"), v2("v2"), pinned("pinned"), root("root");
  Proxy proxy(StaticConfiguration(kOneEntryPoint));
  proxy.Load(base::Sprintf(R"({
    "backends": {
      "api": {"servers": {"s": {"url": "%s", "weight": 1}}, "loadBalancer": {"method": "wrr"}},
      "v2": {"servers": {"s": {"url": "%s", "weight": 1}}, "loadBalancer": {"method": "wrr"}},
      "pinned": {"servers": {"s": {"url": "%s", "weight": 1}}, "loadBalancer": {"method": "wrr"}},
      "root": {"servers": {"s": {"url": "%s", "weight": 1}}, "loadBalancer": {"method": "wrr"}}
    },
    "frontends": {
      "a-api": {"entryPoints": ["http"], "backend": "api",
                "routes": {"r": {"rule": "PathPrefix:/api"}}},
      "b-v2": {"entryPoints": ["http"], "backend": "v2",
               "routes": {"r": {"rule": "PathPrefix:/api/v2"}}},
      "c-pinned": {"entryPoints": ["http"], "backend": "pinned", "priority": 100,
                   "routes": {"r": {"rule": "Path:/api/v2/pinned"}}},
      "d-root": {"entryPoints": ["http"], "backend": "root", "priority": 1,
                 "routes": {"r": {"rule": "PathPrefix:/"}}}
    }
  })",
                           api.URL(), v2.URL(), pinned.URL(), root.URL()));

  // A want is the status, a space and the body. A NamedBackend's body is its name and the path it
  // was asked for, so "200 v2 /api/v2/x" proves both which backend was chosen and that the path
  // reached it unchanged.
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/api/x", "200 api /api/x"},
      {"/api/v2/x", "200 v2 /api/v2/x"},
      // An explicit priority beats the longer rule sum of "PathPrefix:/api/v2".
      {"/api/v2/pinned", "200 pinned /api/v2/pinned"},
      {"/other", "200 root /other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy.Answer("http", c.path), c.want) << c.path;
  }
}

// Two different states must look alike to a client: a server that has received no dynamic
// configuration yet, and one whose configuration holds empty maps. The doubled 404 in the expected
// text is the status followed by a body that itself begins with 404 and ends in a newline.
TEST(Routing, NothingLoadedOrNoRouteIsNotFound) {
  Proxy proxy(StaticConfiguration(kOneEntryPoint));
  EXPECT_EQ(proxy.Answer("http", "/"), "404 404 page not found\n");
  proxy.Load(R"({"backends": {}, "frontends": {}})");
  EXPECT_EQ(proxy.Answer("http", "/"), "404 404 page not found\n");
}

// A test internal router: GET "/internal" answers 200 "internal".
class InternalRoutes final : public types::InternalRouter {
 public:
  void AddRoutes(mux::Router& router) override {
    // The handler sets no status, so the first Write sends 200. Its result is dropped because a
    // failed write would show up as a wrong answer in the test anyway.
    router.HandleFunc("/internal", [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      (void)co_await w.Write("internal");
    });
  }
};

TEST(EntryPointChain, InternalRoutesBypassIt) {
  // The entry point's authentication guards the frontends, not the internal routes.
  NamedBackend app("app");
  // The literal opens with a new table because the text before it ended in forwardedHeaders. The
  // map key "http" ties the internal router to the entry point of that name, the same one that
  // gets the authentication.
  Proxy proxy(StaticConfiguration(std::string(kOneEntryPoint) + R"(
[entryPoints.http.auth.basic]
users = ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]
)"),
              {{"http", std::make_shared<InternalRoutes>()}});
  proxy.Load(base::Sprintf(R"({
    "backends": {"b": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}}},
    "frontends": {"f": {"entryPoints": ["http"], "backend": "b",
                        "routes": {"r": {"rule": "PathPrefix:/"}}}}
  })",
                           app.URL()));

  EXPECT_EQ(proxy.Answer("http", "/internal"), "200 internal");
  // Only the status is compared, since the body of a refusal is not what this test is about.
  EXPECT_EQ(proxy.Answer("http", "/app").substr(0, 3), "401");
  EXPECT_EQ(proxy.Answer("http", "/app", {{"Authorization", "Basic dGVzdDp0ZXN0"}}),
            "200 app /app");
  // Of the three requests only the one with credentials may arrive: "/internal" is answered by the
  // internal router although the frontend's "PathPrefix:/" matches it too, and the 401 is given
  // before any forwarding.
  EXPECT_EQ(app.Requests().size(), 1u);
}

// Frontend f on entry point http over a backend of the given JSON.
std::string OneFrontend(std::string_view backendJSON, std::string_view frontendExtra = "") {
  // backendJSON is a complete object with its braces. frontendExtra is spliced in ahead of
  // "routes", so it must be empty or end with a comma, as in "\"ratelimit\": {...},"; otherwise
  // the JSON does not parse.
  return base::Sprintf(R"({
    "backends": {"b": %s},
    "frontends": {"f": {"entryPoints": ["http"], "backend": "b", %s
                        "routes": {"r": {"rule": "PathPrefix:/"}}}}
  })",
                       backendJSON, frontendExtra);
}

TEST(Routing, HostRulesAndPathModifiers) {
  // All cases share this backend, so its request log runs on across them. The second case is a 404
  // that never reaches it, so entry 1 of the log is the third case, where "/api" is stripped; the
  // X-Forwarded-Prefix check at the end reads that entry. A case inserted before it shifts the
  // index.
  NamedBackend backend("b");
  struct Case {
    std::string rule;
    std::string host, path;
    std::string want;  // what the backend was asked for, or the status
  };
  // The first case shows that host matching ignores letter case and the port. In the
  // ReplacePathRegex case the group captures "x" from "/a/x", which gives "/b/x". In the last one
  // "/api/items" becomes "/items" and then "/v1/items"; adding first would give "/v1/api/items",
  // which no longer starts with the prefix to cut.
  const Case cases[] = {
      {"Host:shop.test", "Shop.Test:8080", "/x", "200 b /x"},
      {"Host:shop.test", "other.test", "/x", "404"},
      {"PathPrefixStrip:/api", "", "/api/items", "200 b /items"},
      {"PathPrefix:/;AddPrefix:/v1", "", "/items", "200 b /v1/items"},
      {"Path:/old;ReplacePath:/new", "", "/old", "200 b /new"},
      {"PathPrefix:/a;ReplacePathRegex: ^/a/(.*) /b/$1", "", "/a/x", "200 b /b/x"},
      {"PathPrefixStripRegex:/v{n:[0-9]+}", "", "/v2/items", "200 b /items"},
      // The prefix is cut before another is added.
      {"PathPrefixStrip:/api;AddPrefix:/v1", "", "/api/items", "200 b /v1/items"},
  };
  for (const auto& c : cases) {
    // A fresh proxy for each case keeps its single rule from competing with the rules of earlier
    // cases.
    Proxy proxy(StaticConfiguration(kOneEntryPoint));
    proxy.Load(base::Sprintf(R"({
      "backends": {"b": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}}},
      "frontends": {"f": {"entryPoints": ["http"], "backend": "b",
                          "routes": {"r": {"rule": "%s"}}}}})",
                             backend.URL(), c.rule));
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty host leaves the client's default Host header, which suits the rules that look at
    // the path only.
    if (!c.host.empty()) {
      headers.emplace_back("Host", c.host);
    }
    // The answer is cut to the length of want, so "404" checks the status alone and leaves the
    // body open, while the longer texts also check the backend's name and the path.
    EXPECT_EQ(proxy.Answer("http", c.path, headers).substr(0, c.want.size()), c.want) << c.rule;
  }
  // The cut prefix goes along.
  EXPECT_EQ(backend.Requests().at(1).Get("X-Forwarded-Prefix"), "/api");
}

// No dynamic configuration is loaded, so a request that got through the whole chain would end in a
// 404. A 302, 401 or 403 therefore comes from the entry point's own middlewares.
TEST(EntryPointChain, ItsMiddlewaresDecideInOrder) {
  // Redirect before authentication before the white list before the router.
  Proxy proxy(StaticConfiguration(R"(
[entryPoints.redirecting]
address = ":80"
[entryPoints.redirecting.redirect]
entryPoint = "guarded"
[entryPoints.redirecting.auth.basic]
users = ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]
[entryPoints.guarded]
address = ":443"
[entryPoints.guarded.forwardedHeaders]
insecure = true
[entryPoints.guarded.auth.basic]
users = ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]
[entryPoints.guarded.whiteList]
sourceRange = ["10.0.0.0/8"]
)"));
  // Matches the user in both basic auth lists. It takes the third case past the authentication, so
  // that the next middleware has to decide.
  const std::pair<std::string, std::string> credentials = {"Authorization", "Basic dGVzdDp0ZXN0"};
  struct Case {
    std::string entryPoint;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const Case cases[] = {
      {"redirecting", {}, 302},
      {"guarded", {}, 401},
      {"guarded", {credentials}, 403},
  };
  for (const auto& c : cases) {
    auto res = proxy.Get(c.entryPoint, "/x", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->StatusCode, c.want) << c.entryPoint;
  }
}

TEST(FrontendChain, ItsMiddlewaresDecideInOrder) {
  NamedBackend app("app");
  Proxy proxy(StaticConfiguration(std::string(kOneEntryPoint) + R"(
[entryPoints.other]
address = ":8443"
)"));
  // "listed" carries a white list, a redirect and basic auth at once, and "moved" the last two. A
  // plain request would trigger all of them, so the status tells which one is outermost.
  proxy.Load(base::Sprintf(R"({
    "backends": {"b": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}}},
    "frontends": {
      "listed": {"entryPoints": ["http"], "backend": "b", "routes": {"r": {"rule": "Path:/listed"}},
                 "whiteList": {"sourceRange": ["10.0.0.0/8"]}, "redirect": {"entryPoint": "other"},
                 "basicAuth": ["%s"]},
      "moved": {"entryPoints": ["http"], "backend": "b", "routes": {"r": {"rule": "Path:/moved"}},
                "redirect": {"entryPoint": "other"}, "basicAuth": ["%s"]},
      "headers": {"entryPoints": ["http"], "backend": "b",
                  "routes": {"r": {"rule": "Path:/headers"}},
                  "headers": {"customRequestHeaders": {"X-Added": "yes"},
                              "customResponseHeaders": {"X-Frame-Options": "SAMEORIGIN"},
                              "frameDeny": true, "contentTypeNosniff": true}}
    }})",
                           app.URL(), kTestUser, kTestUser));
  auto listed = proxy.Get("http", "/listed");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->StatusCode, 403) << "the white list comes first";
  auto moved = proxy.Get("http", "/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->StatusCode, 302) << "the redirect comes before the authentication";
  // The port comes from the configured address of the entry point "other", ":8443"; the path is
  // kept.
  EXPECT_EQ(moved->Header.Get("Location"), "http://127.0.0.1:8443/moved");

  // Two settings of this frontend want the X-Frame-Options header: frameDeny, which on its own
  // stands for DENY, and the custom response header with SAMEORIGIN. The check below tells which
  // of them reaches the client.
  auto headers = proxy.Get("http", "/headers");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->StatusCode, 200);
  // The security headers go on first, so a custom header of the same name wins.
  EXPECT_EQ(headers->Header.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(headers->Header.Get("X-Content-Type-Options"), "nosniff");
  // "/listed" and "/moved" were answered inside the chain, so "/headers" is the only request the
  // backend saw. Being an ASSERT, this also guards the index below.
  ASSERT_EQ(app.Requests().size(), 1u);
  EXPECT_EQ(app.Requests()[0].Get("X-Added"), "yes");
}

// Retry, connection limit, buffering and circuit breaker are all switched on around a load
// balancer with nothing to choose from. Status and body are both compared, so a layer that
// replaced the answer or turned it into another error would be noticed. Retry is the delicate one,
// as its default number of attempts comes from the number of servers, here zero.
TEST(BackendChain, ABackendWithoutServersAnswers503ThroughEveryLayer) {
  Proxy proxy(StaticConfiguration(std::string(kOneEntryPoint) + "[retry]\n"));
  proxy.Load(OneFrontend(R"({"servers": {}, "loadBalancer": {"method": "wrr"},
                             "maxConn": {"amount": 10, "extractorFunc": "client.ip"},
                             "buffering": {},
                             "circuitBreaker": {"expression": "NetworkErrorRatio() > 0.5"}})"));
  EXPECT_EQ(proxy.Answer("http", "/x"), "503 Service Unavailable");
}

TEST(BackendChain, RetryAttemptsDefaultToTheNumberOfServers) {
  // Servers are tried in name order: two closed ports, then the live one.
  NamedBackend live("live");
  std::string servers = base::Sprintf(
      R"({"servers": {"a": {"url": "%s", "weight": 1}, "b": {"url": "%s", "weight": 1},
                      "c": {"url": "%s", "weight": 1}}, "loadBalancer": {"method": "wrr"}})",
      ClosedPort(), ClosedPort(), live.URL());
  struct Case {
    std::string retry;
    int want;
  };
  // Attempts count tries, the first one included. With 0 the default is the three servers: a and b
  // refuse the connection and c answers 200. With 2 the tries are used up on a and b, so the
  // client gets 502 although c is alive.
  const Case cases[] = {{"[retry]\nattempts = 0", 200}, {"[retry]\nattempts = 2", 502}};
  for (const auto& c : cases) {
    Proxy proxy(StaticConfiguration(std::string(kOneEntryPoint) + c.retry));
    proxy.Load(OneFrontend(servers));
    auto res = proxy.Get("http", "/x");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->StatusCode, c.want) << c.retry;
  }
}

TEST(BackendChain, LimitsAndBuffering) {
  // A backend that holds each request long enough for a second one to overlap it.
  NamedBackend slow("slow", std::chrono::milliseconds(300));
  // backendExtra is spliced in ahead of "servers" and frontendExtra ahead of "routes", so both end
  // with a comma when they are not empty.
  struct Case {
    std::string name, backendExtra, frontendExtra;
    int concurrentStatus;  // the second of two overlapping requests
    int bigBodyStatus;     // a request with a 100-byte body
  };
  // The connection limit has one slot, held by the first request, so the second gets 429 and the
  // later POST finds the slot free again. The rate limit grants one request per 10 seconds with a
  // burst of 1; the first request uses it up, and both others come well inside that period.
  // Buffering lets the two GETs through and refuses 100 bytes against a maximum of 10 with 413.
  const Case cases[] = {
      {"connection limit", R"("maxConn": {"amount": 1, "extractorFunc": "client.ip"},)", "", 429,
       200},
      {"rate limit", "",
       R"("ratelimit": {"extractorFunc": "client.ip",
                        "rateset": {"r": {"period": "10s", "average": 1, "burst": 1}}},)",
       429, 429},
      {"buffering", R"("buffering": {"maxRequestBodyBytes": 10},)", "", 200, 413},
  };
  for (const auto& c : cases) {
    Proxy proxy(StaticConfiguration(kOneEntryPoint));
    proxy.Load(OneFrontend(base::Sprintf(R"({%s "servers": {"s": {"url": "%s"}},
                                              "loadBalancer": {"method": "wrr"}})",
                                         c.backendExtra, slow.URL()),
                           c.frontendExtra));
    // The backend is shared by the cases and its count keeps growing, so arrival is measured
    // against the value at the start of the case and not against zero.
    const int before = slow.Received();
    // The future is declared after the proxy it uses by reference, and the destructor of a future
    // from std::async waits. If an ASSERT below leaves the test early, the request still finishes
    // before the proxy is destroyed.
    auto first = std::async(std::launch::async, [&] { return proxy.Get("http", "/one"); });
    // The second request may only start once the first is inside the backend; sent earlier, it
    // could take the single connection slot or the rate token itself and swap the two results.
    while (slow.Received() == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto second = proxy.Get("http", "/two");
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(second->StatusCode, c.concurrentStatus) << c.name;
    // Waiting here before the POST matters for the connection limit: while the first request is
    // open it holds the only slot, and the POST would get 429 in place of 200.
    auto firstRes = first.get();
    ASSERT_TRUE(firstRes) << c.name;
    EXPECT_EQ(firstRes->StatusCode, 200) << c.name;
    auto big = proxy.Do("http", "POST", "/big", {}, std::string(100, 'x'));
    ASSERT_TRUE(big) << c.name;
    EXPECT_EQ(big->StatusCode, c.bigBodyStatus) << c.name;
  }
}

TEST(BackendChain, WeightedRoundRobinAndStickiness) {
  NamedBackend one("one"), two("two");
  // Only the "servers" member, without outer braces, so that the blocks below can each add a
  // different loadBalancer member.
  std::string servers = base::Sprintf(
      R"("servers": {"s1": {"url": "%s", "weight": 2}, "s2": {"url": "%s", "weight": 1}})",
      one.URL(), two.URL());
  {
    Proxy proxy(StaticConfiguration(kOneEntryPoint));
    proxy.Load(OneFrontend("{" + servers + R"(, "loadBalancer": {"method": "wrr"}})"));
    std::map<std::string, int> counts;
    // Weights 2 and 1 make a cycle of three requests. Six requests are two full cycles, so the
    // counts must be exactly 4 and 2 wherever in the cycle the balancer starts.
    for (int i = 0; i < 6; i++) {
      // The first seven characters hold the status and the name, "200 one" or "200 two"; both
      // names have three letters, so one cut fits both.
      counts[proxy.Answer("http", "/").substr(0, 7)]++;
    }
    EXPECT_EQ(counts["200 one"], 4);
    EXPECT_EQ(counts["200 two"], 2);
  }
  for (std::string method : {"wrr", "drr"}) {
    Proxy proxy(StaticConfiguration(kOneEntryPoint));
    proxy.Load(OneFrontend("{" + servers + R"(, "loadBalancer": {"method": ")" + method +
                           R"(", "stickiness": {}}})"));
    auto res = proxy.Get("http", "/");
    ASSERT_TRUE(res);
    // An empty cookie name is generated from the backend name: "_" and five hex digits.
    auto cookies = res->Cookies();
    ASSERT_EQ(cookies.size(), 1u) << method;
    // OneFrontend names its backend "b", so the expected cookie name is generated from that.
    EXPECT_EQ(cookies[0].Name, cookie::GenerateName("b"));
    std::string first(http::BodyText(*res));
    // Without the cookie, three round-robin turns at weights 2 and 1 would already touch both
    // servers. Four equal answers after the first therefore come from the stickiness and not from
    // luck.
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(proxy.Answer("http", "/", {{"Cookie", cookies[0].Name + "=" + cookies[0].Value}}),
                "200 " + first)
          << method;
    }
  }
}

// The sick server answers 500 to everything, the health path included. The static section switches
// health checks on with an interval of 1s, and the backend asks for a shorter one of 100ms.
TEST(BackendChain, HealthCheckTakesAFailingServerOut) {
  httptest::SimpleBackend sick(500, "sick");
  NamedBackend well("well");
  Proxy proxy(
      StaticConfiguration(std::string(kOneEntryPoint) + "[healthCheck]\ninterval = \"1s\""));
  proxy.Load(OneFrontend(base::Sprintf(
      R"({"servers": {"a": {"url": "%s", "weight": 1}, "b": {"url": "%s", "weight": 1}},
          "loadBalancer": {"method": "wrr"},
          "healthCheck": {"path": "/health", "interval": "100ms"}})",
      sick.server.URL(), well.URL())));
  // The first check runs at once; then only the well server answers.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With both servers in rotation at equal weights the sick one would take every second request.
  // Four good answers in a row therefore mean it is out, and any other answer sets the count back
  // to zero.
  int wellInARow = 0;
  // The deadline keeps the test from hanging if the server is never taken out; the check after the
  // loop then reports the count that was reached.
  while (wellInARow < 4 && std::chrono::steady_clock::now() < deadline) {
    wellInARow = proxy.Answer("http", "/x") == "200 well /x" ? wellInARow + 1 : 0;
  }
  EXPECT_EQ(wellInARow, 4);
}

TEST(BackendChain, H2CServersAreReachedWithHTTP2) {
  auto protocol =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        (void)co_await w.Write(r.Proto());
      });
  // The h2c handler wraps the server it runs on, so it can only be installed once that server
  // exists. That is why no handler is passed and the callback sets it.
  http::testing::TestServer h2c(
      nullptr, [&](http::Server& s) { s.Handler = h2c::NewH2CHandler(s, protocol); });
  Proxy proxy(StaticConfiguration(kOneEntryPoint));
  proxy.Load(OneFrontend(base::Sprintf(
      R"({"servers": {"s": {"url": "h2c://%s"}}, "loadBalancer": {"method": "wrr"}})", h2c.addr)));
  // The body is the protocol the backend saw, so this checks the hop from proxy to backend,
  // whatever the client used to reach the proxy.
  EXPECT_EQ(proxy.Answer("http", "/"), "200 HTTP/2.0");
}

TEST(Reload, InFlightRequestsFinishOnTheTreeTheyStartedWith) {
  // The delay has to outlast the reload and the "/n" request below, so that the 16 requests are
  // still open when the new tree takes over.
  NamedBackend before("before", std::chrono::milliseconds(400));
  NamedBackend after("after");
  Proxy proxy(StaticConfiguration(kOneEntryPoint));
  // Both configurations use the same frontend and backend names and differ only in the server URL,
  // so the second load replaces the route and does not add one.
  auto frontendOn = [](const NamedBackend& b) {
    return OneFrontend(base::Sprintf(
        R"({"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}})", b.URL()));
  };
  proxy.Load(frontendOn(before));

  constexpr int kInFlight = 16;
  std::vector<std::future<std::string>> inFlight;
  for (int i = 0; i < kInFlight; i++) {
    // The async launch policy is required: a deferred task would not start before get(), and the
    // loop waiting for the requests to arrive would never end.
    inFlight.push_back(std::async(std::launch::async, [&] { return proxy.Answer("http", "/s"); }));
  }
  // Reload only when all 16 requests have reached the old backend. One still on its way would be
  // routed by the new tree and answer "after".
  while (before.Received() < kInFlight) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  proxy.Load(frontendOn(after));
  // New requests see the new tree at once, while the old one still serves.
  EXPECT_EQ(proxy.Answer("http", "/n"), "200 after /n");
  for (auto& f : inFlight) {
    EXPECT_EQ(f.get(), "200 before /s");
  }
}

TEST(Reload, ProvidersAreMergedAndReplacedOneByOne) {
  NamedBackend one("one"), two("two");
  Proxy proxy(StaticConfiguration(kOneEntryPoint));
  // Both providers use the same names, "b" for the backend and "f" for the frontend. Merging must
  // keep them apart by provider, or one would overwrite the other and its path would be lost.
  auto config = [](const NamedBackend& b, std::string_view path) {
    return base::Sprintf(R"({
      "backends": {"b": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}}},
      "frontends": {"f": {"entryPoints": ["http"], "backend": "b",
                          "routes": {"r": {"rule": "Path:%s"}}}}})",
                         b.URL(), path);
  };
  proxy.Load(config(one, "/one"), "file");
  proxy.Load(config(two, "/two"), "rest");
  EXPECT_EQ(proxy.Answer("http", "/one"), "200 one /one");
  EXPECT_EQ(proxy.Answer("http", "/two"), "200 two /two");
  // Present but empty maps remove that provider's frontends and backends only.
  proxy.Load(R"({"backends": {}, "frontends": {}})", "file");
  EXPECT_EQ(proxy.Answer("http", "/one").substr(0, 3), "404");
  EXPECT_EQ(proxy.Answer("http", "/two"), "200 two /two");
  // The emptied provider keeps its entry, with nothing in it, so the count stays at two.
  EXPECT_EQ(proxy.server->CurrentConfigurations()->Get()->size(), 2u);
}

TEST(Reload, FailingFrontendsAreSkippedAndTheRestServed) {
  NamedBackend good("good");
  const std::string server = base::Sprintf(R"("servers": {"s": {"url": "%s"}})", good.URL());
  const std::string wrr = R"("loadBalancer": {"method": "wrr"})";
  struct Case {
    std::string frontend;   // served at "/" + its name
    std::string backend;    // its own backend's settings; empty: no backend of that name
    std::string settings;   // more of the frontend's settings
    std::string logged;     // the start of the line that skips it
    std::string rule = {};  // empty: "Path:/" + its name
  };
  // Each case breaks one thing and keeps the rest valid, so the logged line shows which stage of
  // the build gave up. For example, badpage names an existing backend and fails on its status
  // "abc", and nomethod has a server but no loadBalancer, which the message prints as '<nil>'.
  const Case cases[] = {
      {"noentry", server + ", " + wrr, R"("entryPoints": [],)",
       "no entrypoint defined for frontend noentry. Skipping frontend noentry..."},
      {"nobackend", "", "", "undefined backend 'nobackend' for frontend nobackend."},
      {"badrule", server + ", " + wrr, "",
       "error creating route for frontend badrule: ", "Nonsense:/badrule"},
      {"badurl", R"("servers": {"s": {"url": "http://bad host"}}, )" + wrr, "",
       "error configuring load balancer for frontend badurl: error parsing server URL "
       "http://bad host: "},
      {"nomethod", server, "",
       "error loading load balancer method '<nil>' for frontend nomethod: "},
      {"passtls", server + ", " + wrr, R"("passTLSCert": true,)",
       "failed to create the forwarder for frontend passtls: failed to create RoundTripper for "
       "frontend passtls: failed to create TLSClientConfig: no TLS provided. Skipping frontend "
       "passtls..."},
      {"badflush", server + ", " + wrr + R"(, "forwardingResponse": {"flushInterval": "soon"})", "",
       "failed to create the forwarder for frontend badflush: error creating flush interval for "
       "frontend badflush: "},
      {"badbreaker", server + ", " + wrr + R"(, "circuitBreaker": {"expression": "Nonsense("})", "",
       "error creating circuit breaker: "},
      {"badbuffer", server + ", " + wrr + R"(, "buffering": {"maxRequestBodyBytes": -1})", "",
       "error setting up buffering middleware: "},
      {"badmaxconn",
       server + ", " + wrr + R"(, "maxConn": {"amount": 1, "extractorFunc": "bogus"})", "",
       "error creating connection limit: "},
      {"badrate", server + ", " + wrr,
       R"("ratelimit": {"extractorFunc": "bogus",
                        "rateset": {"r": {"period": "1s", "average": 1, "burst": 1}}},)",
       "error creating rate limiter: "},
      {"badpage", server + ", " + wrr,
       R"("errors": {"e": {"status": ["abc"], "backend": "good"}},)",
       "error creating error pages: "},
      {"untrusting", server + ", " + wrr, R"("entryPoints": ["strict"],)",
       "failed to create the forwarder for frontend untrusting: error creating rewriter for "
       "frontend untrusting: no white list provided."},
  };
  // The good backend and frontend come first in their maps, so the loop can put a comma before
  // whatever it appends.
  std::string backends = "\"good\": {" + server + ", " + wrr + "}";
  std::string frontends = R"("good": {"entryPoints": ["http"], "backend": "good",
                                      "routes": {"r": {"rule": "Path:/good"}}})";
  for (const auto& c : cases) {
    // Only nobackend has no settings. Its frontend is still written and refers to a backend that
    // is absent from the map.
    if (!c.backend.empty()) {
      backends += ", \"" + c.frontend + "\": {" + c.backend + "}";
    }
    // The settings follow the "entryPoints" member. noentry and untrusting give that key a second
    // time and rely on the parser keeping the later value, an empty list and "strict".
    frontends += base::Sprintf(R"(, "%s": {"entryPoints": ["http"], "backend": "%s", %s
                                           "routes": {"r": {"rule": "%s"}}})",
                               c.frontend, c.frontend, c.settings,
                               c.rule.empty() ? "Path:/" + c.frontend : c.rule);
  }
  // Forwarded headers trusted from nobody, without saying whom to trust.
  Proxy proxy(StaticConfiguration(std::string(kOneEntryPoint) + R"(
[entryPoints.strict]
address = ":81"
[entryPoints.strict.forwardedHeaders]
insecure = false
)"));
  // The skipping is logged while the configuration is loaded, so the capture has to start before
  // it.
  LogCapture& logs = LogCapture::Start();
  // All frontends are loaded in one configuration, so a failing one that stopped the build would
  // also take away "/good".
  proxy.Load("{\"backends\": {" + backends + "}, \"frontends\": {" + frontends + "}}");

  for (const auto& c : cases) {
    EXPECT_TRUE(logs.Has("error: " + c.logged)) << c.logged;
    EXPECT_EQ(proxy.Answer("http", "/" + c.frontend).substr(0, 3), "404") << c.frontend;
  }
  EXPECT_EQ(proxy.Answer("http", "/good"), "200 good /good");
}

TEST(Reload, CertificatesSwapWithTheRouters) {
  using test::tlsfixture::CertSpec;
  using test::tlsfixture::MakeCertificate;
  auto a = MakeCertificate(CertSpec{.CommonName = "a.test", .DNSNames = {"a.test"}});
  auto b = MakeCertificate(CertSpec{.CommonName = "b.test", .DNSNames = {"b.test"}});
  // The entry point's own store, then one the caller gives, which every build writes into.
  for (bool callersStore : {false, true}) {
    SCOPED_TRACE(callersStore ? "the caller's store" : "a store of its own");
    Proxy proxy(StaticConfiguration(R"(
defaultEntryPoints = ["https"]
[entryPoints.https]
address = ":443"
[entryPoints.https.tls]
[entryPoints.https.forwardedHeaders]
insecure = true
)"),
                {}, [&](BuilderSettings& s) {
                  if (callersStore) {
                    // Replaces the entry point's store in the settings the server is built from.
                    // The reloads must then put their certificates into this store and also remove
                    // them from it.
                    s.entryPoints.at("https").CertificateStore = tls::NewCertificateStore();
                  }
                });
    // A configuration with no routes and one certificate, given as PEM text in place of file
    // names.
    auto withCert = [](const test::tlsfixture::PEM& pem) {
      auto config = DynamicConfiguration(R"({"backends": {}, "frontends": {}})");
      tls::Configuration c;
      c.Certificate = tls::Certificate{tls::FileOrContent(pem.Cert), tls::FileOrContent(pem.Key)};
      config->TLS.push_back(c);
      return config;
    };
    // Every call makes a new TLS connection with the given server name and returns the common name
    // of the certificate presented, so it shows what the store holds at that moment.
    auto serverCN = [&](const std::string& sni) {
      test::tlsfixture::ClientOptions opts;
      opts.ServerName = sni;
      return test::tlsfixture::Connect(proxy.Port("https"), opts).CommonName;
    };

    // The message goes to the server directly because the certificate was added to the
    // configuration object and not written as JSON.
    proxy.server->loadConfiguration(types::ConfigMessage{"file", withCert(a)});
    EXPECT_EQ(serverCN("a.test"), "a.test");
    // The handshake may end with another certificate or with none; all that matters is that b.test
    // is not presented before it is loaded.
    EXPECT_NE(serverCN("b.test"), "b.test");
    // The same provider name makes this a replacement, so b has to appear and a has to go in one
    // step.
    proxy.server->loadConfiguration(types::ConfigMessage{"file", withCert(b)});
    EXPECT_EQ(serverCN("b.test"), "b.test");
    EXPECT_NE(serverCN("a.test"), "a.test");
    // A reload after which the entry point has no certificates clears them.
    proxy.Load(R"({"backends": {}, "frontends": {}})");
    EXPECT_NE(serverCN("b.test"), "b.test");
  }
}

TEST(FrontendChain, ErrorPagesFromTheirBackendsOrTheirErrorServer) {
  httptest::SimpleBackend broken(503, "broken");
  NamedBackend pages("pages"), fallback("fallback");
  Proxy proxy(StaticConfiguration(kOneEntryPoint));
  LogCapture& logs = LogCapture::Start();
  // "pages" is also the backend of a frontend, while "unrouted" belongs to none and is reached
  // through its server named "error". Both error entries of c-self are unusable: the first points
  // back to the frontend's own backend, the second to a backend that does not exist.
  proxy.Load(base::Sprintf(R"({
    "backends": {
      "broken": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}},
      "pages": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}},
      "unrouted": {"servers": {"error": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}}
    },
    "frontends": {
      "a-routed": {"entryPoints": ["http"], "backend": "broken",
                   "routes": {"r": {"rule": "Path:/routed"}},
                   "errors": {"e": {"status": ["500-599"], "backend": "pages",
                                    "query": "/{status}.html"}}},
      "b-fallback": {"entryPoints": ["http"], "backend": "broken",
                     "routes": {"r": {"rule": "Path:/fallback"}},
                     "errors": {"e": {"status": ["503"], "backend": "unrouted",
                                      "query": "/oops"}}},
      "c-self": {"entryPoints": ["http"], "backend": "broken",
                 "routes": {"r": {"rule": "Path:/self"}},
                 "errors": {"e": {"status": ["503"], "backend": "broken"},
                            "m": {"status": ["503"], "backend": "nowhere"}}},
      "d-pages": {"entryPoints": ["http"], "backend": "pages",
                  "routes": {"r": {"rule": "PathPrefix:/pages"}}}
    }})",
                           broken.server.URL(), pages.URL(), fallback.URL()));
  // The page keeps the status of the frontend's answer.
  EXPECT_EQ(proxy.Answer("http", "/routed"), "503 pages /503.html");
  // The query "/oops" has no placeholder and is used as it stands, whereas "/{status}.html" above
  // became "/503.html".
  EXPECT_EQ(proxy.Answer("http", "/fallback"), "503 fallback /oops");
  // Unlike the failures that skip a frontend, a bad error page costs only that page. The route
  // stays, and the backend's own answer goes through.
  EXPECT_EQ(proxy.Answer("http", "/self"), "503 broken");
  EXPECT_TRUE(
      logs.Has("Error when creating error page \"e\" for frontend \"c-self\": error pages backend "
               "\"broken\" is the same as backend for the frontend (infinite call risk)."));
  EXPECT_TRUE(logs.Has(
      "Error when creating error page \"m\" for frontend \"c-self\": the backend \"nowhere\" "
      "doesn't exist."));
}

TEST(Observability, TheAccessLogNamesWhoAnsweredAndStatisticsKeepTheErrors) {
  // The process id in the name keeps test processes running at the same time from writing into
  // each other's log.
  std::string file = (std::filesystem::temp_directory_path() /
                      ("server-access-" + std::to_string(::getpid()) + ".log"))
                         .string();
  NamedBackend live("live");
  Proxy proxy(StaticConfiguration(base::Sprintf(R"(
[retry]
[api]
entryPoint = "none"
[api.statistics]
recentErrors = 10
[entryPoints.http]
address = ":80"
[entryPoints.http.forwardedHeaders]
insecure = true
[entryPoints.guarded]
address = ":81"
[entryPoints.guarded.forwardedHeaders]
insecure = true
[entryPoints.guarded.auth.basic]
users = ["%s"]
)",
                                                kTestUser)),
              {}, [&](BuilderSettings& s) {
                types::AccessLog settings;
                settings.FilePath = file;
                settings.Format = "json";
                auto handler = middlewares::accesslog::NewLogHandler(settings);
                // ASSERT returns from the enclosing function, here the callback and not the test.
                // It can be used because the callback returns void.
                ASSERT_TRUE(handler) << handler.error().Message();
                s.accessLoggerMiddleware = *handler;
              });
  proxy.Load(base::Sprintf(R"({
    "backends": {
      "b": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"}},
      "flaky": {"servers": {"a": {"url": "%s", "weight": 1}, "b": {"url": "%s", "weight": 1},
                            "c": {"url": "%s", "weight": 1}}, "loadBalancer": {"method": "wrr"}}
    },
    "frontends": {
      "ok": {"entryPoints": ["http", "guarded"], "backend": "b",
             "routes": {"r": {"rule": "Path:/ok"}}},
      "limited": {"entryPoints": ["http"], "backend": "b", "routes": {"r": {"rule": "Path:/limited"}},
                  "ratelimit": {"extractorFunc": "client.ip",
                                "rateset": {"r": {"period": "10s", "average": 1, "burst": 1}}}},
      "basic": {"entryPoints": ["http"], "backend": "b", "basicAuth": ["%s"],
                "routes": {"r": {"rule": "Path:/basic"}}},
      "retried": {"entryPoints": ["http"], "backend": "flaky",
                  "routes": {"r": {"rule": "Path:/retried"}}}
    }})",
                           live.URL(), ClosedPort(), ClosedPort(), live.URL(), kTestUser));

  struct Case {
    std::string entryPoint, path;
    int status;
    std::string frontend, backend;
  };
  // The order counts. The first "/limited" request uses up the single token so that the second
  // gets 429, and "/retried" must stay last because its log line is read from the end. When a
  // middleware answers, the log carries its description as the frontend name and "Korvane" as the
  // backend name.
  const Case cases[] = {
      {"http", "/ok", 200, "ok", "b"},
      {"http", "/nowhere", 404, "backend not found", "Korvane"},
      {"http", "/limited", 200, "limited", "b"},
      {"http", "/limited", 429, "rate limit for limited", "Korvane"},
      {"http", "/basic", 401, "Basic Auth for basic", "Korvane"},
      {"guarded", "/ok", 401, "Auth for entrypoint guarded", "Korvane"},
      {"http", "/retried", 200, "retried", "flaky"},
  };
  for (const auto& c : cases) {
    auto res = proxy.Get(c.entryPoint, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->StatusCode, c.status) << c.path;
  }
  // The log has to be closed before it is read, so that no line is still on its way to the file.
  ASSERT_TRUE((*proxy.server->Settings().accessLoggerMiddleware).Close());

  std::ifstream in(file);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line));
  }
  std::filesystem::remove(file);
  // The requests were sent one after another, so line i belongs to case i. The sizes must agree
  // before the loop uses one index for both.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i]["FrontendName"], cases[i].frontend) << i;
    EXPECT_EQ(lines[i]["BackendName"], cases[i].backend) << i;
    EXPECT_EQ(lines[i]["DownstreamStatus"], cases[i].status) << i;
  }
  // Two closed ports come before the live server, so there are three tries, of which two are
  // retries.
  EXPECT_EQ(lines.back()["RetryAttempts"], 2);
  // Both entry points feed one recorder of recent errors.
  ASSERT_NE(proxy.server->Settings().statsRecorder, nullptr);
  // Four of the seven requests ended in an error: 404, 429 and two 401s, one of them on the
  // guarded entry point. The configured limit of 10 leaves room for all four. The failed tries
  // behind "/retried" do not count, as its final answer was 200.
  EXPECT_EQ(proxy.server->Settings().statsRecorder->Data().RecentErrors.size(), 4u);
}

TEST(Observability, MetricsOfReloadsEntryPointsAndBackends) {
  // The metrics live in state shared by the whole process. Without this reset, totals left by
  // earlier tests would spoil the exact values expected below, such as one reload.
  metrics::resetPrometheusState();
  NamedBackend live("live");
  auto global = StaticConfiguration(std::string(kOneEntryPoint) + R"(
[retry]
[metrics.prometheus]
entryPoint = "http"
)");
  // Built from the same static configuration as the proxy, for the entry point that
  // [metrics.prometheus] names; this router is what answers "/metrics".
  auto internal = configuration::router::NewInternalRouterAggregator(global, "http");
  Proxy proxy(global, {{"http", internal}}, [](BuilderSettings& s) {
    s.metricsRegistry = metrics::RegisterPrometheus(types::Prometheus{});
  });
  // The closed port is tried first and the live server second, which makes one retry for the
  // single request "/x" and gives the backend a retries total of 1.
  proxy.Load(OneFrontend(base::Sprintf(
      R"({"servers": {"a": {"url": "%s", "weight": 1}, "b": {"url": "%s", "weight": 1}},
          "loadBalancer": {"method": "wrr"}})",
      ClosedPort(), live.URL())));
  EXPECT_EQ(proxy.Answer("http", "/x"), "200 live /x");

  std::string scraped = proxy.Answer("http", "/metrics");
  for (const std::string& want : std::vector<std::string>{
           "korvane_config_reloads_total 1",
           "korvane_backend_server_up{backend=\"b\",url=\"" + live.URL() + "\"} 1",
           "korvane_entrypoint_requests_total{code=\"200\",method=\"GET\",protocol=\"http\","
           "entrypoint=\"http\"} 1",
           "korvane_backend_requests_total{code=\"200\",method=\"GET\",protocol=\"http\","
           "backend=\"b\"} 1",
           "korvane_backend_retries_total{backend=\"b\"} 1",
       }) {
    EXPECT_NE(scraped.find(want), std::string::npos) << want << "\n" << scraped;
  }
  // The scrapes are answered by the internal route, outside the entry point's chain, so they
  // count nowhere.
  scraped = proxy.Answer("http", "/metrics");
  // Only "/x" went through the chain. Had the first scrape been counted, this second one would
  // show a total of 2.
  EXPECT_EQ(scraped.find("korvane_entrypoint_requests_total{code=\"200\",method=\"GET\","
                         "protocol=\"http\",entrypoint=\"http\"} 2"),
            std::string::npos);
  metrics::resetPrometheusState();
}

TEST(Observability, SpansNestInTheBackendChainsOrder) {
  test::tracereceiver::ZipkinCollector collector;
  // The fields must be filled in before Setup, which builds the tracer from them. IsEnabled is
  // asserted because without a tracer no spans would come and the later wait would fail with less
  // to go on.
  auto tracing = std::make_shared<middlewares::tracing::Tracing>();
  tracing->Backend = "zipkin";
  tracing->ServiceName = "korvane";
  tracing->Zipkin =
      middlewares::tracing::zipkin::Config{.HTTPEndpoint = collector.URL("/api/v2/spans")};
  tracing->Setup();
  ASSERT_TRUE(tracing->IsEnabled());

  NamedBackend live("live");
  Proxy proxy(StaticConfiguration(std::string(kOneEntryPoint) + "[retry]\n"), {},
              [&](BuilderSettings& s) { s.tracingMiddleware = tracing; });
  // The circuit breaker and the rate limit are there for their spans only: a single successful
  // request neither trips the one nor comes near the other's 100 per second.
  proxy.Load(base::Sprintf(R"({
    "backends": {"b": {"servers": {"s": {"url": "%s"}}, "loadBalancer": {"method": "wrr"},
                       "circuitBreaker": {"expression": "NetworkErrorRatio() > 0.5"}}},
    "frontends": {"f": {"entryPoints": ["http"], "backend": "b",
                        "routes": {"r": {"rule": "PathPrefix:/"}},
                        "ratelimit": {"extractorFunc": "client.ip",
                                      "rateset": {"r": {"period": "1s", "average": 100,
                                                        "burst": 100}}}}}})",
                           live.URL()));
  // The Host header ends up in the name of the entry point's span, so it must agree with the first
  // name in the list below.
  EXPECT_EQ(proxy.Answer("http", "/traced", {{"Host", "shop.example"}}), "200 live /traced");
  // Closing the tracer hands over the spans that are still pending, so that the collector can
  // receive all of them.
  tracing->tracer->Close();

  // Outermost first, each the parent of the next.
  const std::vector<std::string> nesting = {"Entrypoint http shop.example", "Circuit breaker",
                                            "Retry", "Rate limit", "forward f/b"};
  auto spans = collector.WaitFor(nesting.size());
  // An exact count, so a layer that opened an extra span would fail here too.
  ASSERT_EQ(spans.size(), nesting.size());
  // Starts empty because the outermost span must have no parent. After that it holds the id of the
  // span just checked, which the next one has to name as its parent.
  std::string parent;
  for (const std::string& name : nesting) {
    // Spans are looked up by name because the order in which they reach the collector says nothing
    // about their nesting.
    auto span = std::find_if(spans.begin(), spans.end(),
                             [&](const test::tracereceiver::Span& s) { return s.Name == name; });
    ASSERT_NE(span, spans.end()) << name;
    EXPECT_EQ(span->ParentID, parent) << name;
    parent = span->SpanID;
  }
}

}  // namespace
}  // namespace korvane::server
