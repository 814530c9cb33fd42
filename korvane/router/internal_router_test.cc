// Internal routes as an entry point's internal router serves them: mounted in order, under a
// path prefix, and behind middlewares that guard every route once.
#include "korvane/router/internal_router.h"

#include <gtest/gtest.h>

#include "korvane/api/stats.h"
#include "korvane/middlewares/auth/auth.h"
#include "korvane/middlewares/stats.h"
#include "korvane/safe/pool.h"
#include "platform/http/proxy/recorder.h"
#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"
#include "platform/testing/testing.h"
#include "test/asynctest/asynctest.h"
#include "test/httptest/httptest.h"

namespace korvane::configuration::router {
namespace {

// Adds `path` answering `name`, and a nested sub-router under `path` + "/sub" whose one route
// "/leaf" answers `name` + "-leaf".
class Routes final : public types::InternalRouter {
 public:
  Routes(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
  void AddRoutes(mux::Router& router) override {
    router.HandleFunc(path_, Answer(name_));
    router.PathPrefix(path_ + "/sub")->Subrouter()->HandleFunc("/leaf", Answer(name_ + "-leaf"));
  }

 private:
  static http::HandlerFunc::Fn Answer(std::string text) {
    return [text](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      (void)co_await w.Write(text);
    };
  }
  std::string name_, path_;
};

// Counts the requests it passes on and adds one "X-Guard" value each time.
class Guard final : public middlewares::ChainedHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    passes++;
    w.Header().Add("X-Guard", "1");
    co_await next.ServeHTTP(w, r);
  }
  int passes = 0;
};

// "<status> <body>" of a GET of `path` on a router with strict slash on and path cleaning off,
// as the entry point's internal router is; requests no route takes answer "miss".
std::string Serve(types::InternalRouter& internal, std::string_view path,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  http::Recorder* out = nullptr) {
  auto router = mux::NewRouter();
  router->StrictSlash(true)->SkipClean(true);
  router->NotFoundHandler =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        (void)co_await w.Write("miss");
      });
  internal.AddRoutes(*router);
  http::Request req = httptest::NewRequest("GET", "http://internal" + std::string(path));
  for (const auto& [k, v] : headers) {
    req.Header.Add(k, v);
  }
  http::Recorder rec;
  asynctest::Run(router->ServeHTTP(rec, req));
  if (out) {
    *out = rec;
  }
  return std::to_string(rec.Code) + " " + rec.Body;
}

TEST(InternalRouterAggregator, MembersAddTheirRoutesInOrder) {
  InternalRouterAggregator aggregator;
  aggregator.AddRouter(std::make_shared<Routes>("first", "/same"));
  aggregator.AddRouter(std::make_shared<Routes>("second", "/same"));
  aggregator.AddRouter(std::make_shared<Routes>("other", "/other"));
  EXPECT_EQ(Serve(aggregator, "/same"), "200 first");
  EXPECT_EQ(Serve(aggregator, "/other"), "200 other");
  EXPECT_EQ(Serve(aggregator, "/none"), "200 miss");
}

TEST(WithPrefix, RoutesAreRelativeToThePrefix) {
  struct Case {
    std::string prefix, path, want;
  };
  const Case cases[] = {
      {"", "/ping", "200 ping"},
      {"/admin", "/admin/ping", "200 ping"},
      {"/admin", "/admin/ping/sub/leaf", "200 ping-leaf"},
      {"/admin", "/ping", "200 miss"},
  };
  for (const auto& c : cases) {
    WithPrefix prefixed(std::make_shared<Routes>("ping", "/ping"), c.prefix);
    EXPECT_EQ(Serve(prefixed, c.path), c.want) << c.prefix << " " << c.path;
  }
}

TEST(WithMiddleware, EveryRouteIsGuardedOnce) {
  auto guard = std::make_shared<Guard>();
  WithMiddleware guarded(std::make_shared<Routes>("api", "/api"), {guard});
  for (std::string path : {"/api", "/api/sub/leaf"}) {
    http::Recorder rec;
    Serve(guarded, path, {}, &rec);
    EXPECT_EQ(rec.HeaderMap.Values("X-Guard").size(), 1u) << path;
  }
  EXPECT_EQ(guard->passes, 2);
  EXPECT_EQ(Serve(guarded, "/elsewhere"), "200 miss");
  EXPECT_EQ(guard->passes, 2);
}

TEST(WithMiddleware, ARefusedRequestNeverReachesTheRoute) {
  types::Auth auth;
  auth.Basic = types::Basic{};
  auth.Basic->Users = types::Users({"test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"});
  auto authenticator = middlewares::auth::NewAuthenticator(&auth);
  ASSERT_TRUE(authenticator);
  WithMiddleware guarded(std::make_shared<Routes>("api", "/api"), {*authenticator});
  EXPECT_EQ(Serve(guarded, "/api").substr(0, 3), "401");
  EXPECT_EQ(Serve(guarded, "/api", {{"Authorization", "Basic dGVzdDp0ZXN0"}}), "200 api");
}

GlobalConfiguration Parse(std::string_view toml) {
  GlobalConfiguration c;
  auto st = reflect::UnmarshalTOML(toml, c);
  EXPECT_TRUE(st) << st.error().Message();
  return c;
}

TEST(NewInternalRouterAggregator, PingIsUnguardedMetricsGuarded) {
  struct Case {
    std::string web, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::pair<std::string, std::string> credentials = {"Authorization", "Basic dGVzdDp0ZXN0"};
  const Case cases[] = {
      {"", "/ping", {}, "200 OK"},
      {"", "/metrics", {}, "401"},
      {"", "/metrics", {credentials}, "200"},
      {"/admin", "/admin/ping", {}, "200 OK"},
      {"/admin", "/ping", {}, "200 miss"},
      {"/admin", "/admin/metrics", {}, "401"},
  };
  for (const auto& c : cases) {
    std::string web = c.web.empty() ? "" : "[web]\npath = \"" + c.web + "\"\n";
    auto config = Parse(R"(
[entryPoints.korvane]
address = ":8080"
[entryPoints.korvane.auth.basic]
users = ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]
[ping]
entryPoint = "korvane"
[metrics.prometheus]
entryPoint = "korvane"
)" + web);
    auto aggregator = NewInternalRouterAggregator(config, "korvane");
    std::string got = Serve(*aggregator, c.path, c.headers);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.web << " " << c.path;
  }
}

// The API routes read the caller's section: the holder the server reloads into and the
// collector and recorder its entry points feed, which the aggregator makes in that section. They
// sit behind the entry point's authentication, under the web path when there is one.
TEST(NewInternalRouterAggregator, TheAPIShowsTheSectionsHolderAndStatistics) {
  const std::pair<std::string, std::string> credentials = {"Authorization", "Basic dGVzdDp0ZXN0"};
  for (std::string web : {"", "/", "/admin/"}) {
    SCOPED_TRACE(web);
    auto config = Parse(R"(
[entryPoints.korvane]
address = ":8080"
[entryPoints.korvane.auth.basic]
users = ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]
[api]
entryPoint = "korvane"
[api.statistics]
recentErrors = 3
)" + (web.empty() ? "" : "[web]\npath = \"" + web + "\"\n"));
    auto aggregator = NewInternalRouterAggregator(config, "korvane");
    ASSERT_NE(config.API->Stats, nullptr);
    ASSERT_NE(config.API->StatsRecorder, nullptr);
    types::Configurations held;
    ASSERT_TRUE(reflect::UnmarshalJSON(R"({"file":{"backends":{"b":{}}}})", held));
    config.API->CurrentConfigurations->Set(std::move(held));
    config.API->Stats->Record(404, std::chrono::milliseconds(1), 10);

    const std::string root = web.empty() ? "/" : web;
    EXPECT_EQ(Serve(*aggregator, root + "api/providers/file/backends", {credentials}),
              R"(200 {"b":{}})");
    EXPECT_EQ(Serve(*aggregator, root + "api").substr(0, 3), "401");
    std::string health = Serve(*aggregator, root + "health", {credentials});
    EXPECT_NE(health.find(R"("total_count":1,)"), std::string::npos) << health;
    EXPECT_NE(health.find(R"("recent_errors":[])"), std::string::npos) << health;
  }
}

// The REST route is the provider that the aggregator starts, not a copy of its section: it
// sends on the channel the aggregator's Provide handed over, and refuses until then.
TEST(NewInternalRouterAggregator, TheRestRouteIsTheRunningProvider) {
  auto config = Parse(R"(
[entryPoints.korvane]
address = ":8080"
[rest]
entryPoint = "korvane"
)");
  auto providers = NewProviderAggregator(config);
  auto internal = NewInternalRouterAggregator(config, "korvane", providers.get());
  auto router = mux::NewRouter();
  router->StrictSlash(true)->SkipClean(true);
  internal->AddRoutes(*router);
  auto put = [&] {
    http::Request req = httptest::NewRequest("PUT", "http://internal/api/providers/rest", "{}");
    http::Recorder rec;
    asynctest::Run(router->ServeHTTP(rec, req));
    return rec.Code;
  };
  EXPECT_EQ(put(), 503);

  base::Chan<types::ConfigMessage> ch(10);
  auto pool = safe::NewPool(base::Background());
  ASSERT_TRUE(providers->Provide(ch, *pool));
  // Provide runs in a routine of its own.
  EXPECT_TRUE(test::Eventually([&] { return put() == 200; }));
  auto m = ch.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProviderName, "web");
  pool->Cleanup();

  // Without the running providers there is no route to serve.
  auto none = mux::NewRouter();
  NewInternalRouterAggregator(config, "korvane")->AddRoutes(*none);
  http::Request req = httptest::NewRequest("PUT", "http://internal/api/providers/rest", "{}");
  http::Recorder rec;
  asynctest::Run(none->ServeHTTP(rec, req));
  EXPECT_EQ(rec.Code, 404);
}

TEST(NewInternalRouterAggregator, AnEntryPointNoSectionNamesAddsOneEmptySubRouter) {
  GlobalConfiguration c = Parse(R"(
[entryPoints.http]
address = ":80"
[entryPoints.korvane]
address = ":8080"
[ping]
entryPoint = "korvane"
[api]
entryPoint = "korvane"
)");
  auto aggregator = NewInternalRouterAggregator(c, "http");
  auto router = mux::NewRouter();
  aggregator->AddRoutes(*router);
  ASSERT_EQ(router->Routes().size(), 1u);
  int routes = 0;
  ASSERT_TRUE(router->Walk([&](mux::Route*, mux::Router*, std::span<mux::Route* const>) {
    routes++;
    return base::Status();
  }));
  EXPECT_EQ(routes, 1);
  EXPECT_EQ(Serve(*aggregator, "/anything"), "200 miss");
}

}  // namespace
}  // namespace korvane::configuration::router
