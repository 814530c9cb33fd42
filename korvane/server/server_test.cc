// The reload's building blocks without sockets: routes and their priorities, path-modifier
// syntax, health-check options, and how frontends share backend chains.
#include "korvane/server/server.h"

#include <gtest/gtest.h>

#include "korvane/server/server_test_util.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::server {
namespace {

using test::tlsfixture::LogCapture;

// Makes a server from static TOML without opening a socket. Each entry point's configuration is
// copied into `inputs` before `global` is moved into the server, so the loop has to stay ahead of
// the return. An entry point whose configuration is null gets a default one.
std::unique_ptr<Server> NewTestServer(std::string_view toml) {
  auto global = testing::StaticConfiguration(toml);
  std::map<std::string, EntryPoint> inputs;
  for (const auto& [name, ep] : global.EntryPoints) {
    inputs[name].Configuration = ep ? *ep : configuration::EntryPoint();
  }
  return std::make_unique<Server>(std::move(global), nullptr, std::move(inputs));
}

// A positive frontend priority is taken as it is; zero and negative values fall back to the summed
// length of the rule texts. `Host:a.b` has 8 characters and `Path:/x` has 7, so both together give
// 15, and a frontend without rules gives 0.
TEST(BuildServerRoute, PriorityIsTheFrontendsOrTheRulesLength) {
  struct Case {
    std::vector<std::string> rules;
    int32_t priority;
    int32_t want;
  };
  const Case cases[] = {
      {{"Host:a.b"}, 0, 8},
      {{"Host:a.b"}, 3, 3},
      {{"Host:a.b"}, -1, 8},
      {{"Host:a.b", "Path:/x"}, 0, 15},
      {{}, 0, 0},
  };
  auto s = NewTestServer("[entryPoints.http]\naddress = \":80\"\n");
  for (const auto& c : cases) {
    // Fresh entry points for each case: each one registers its route under the name f, and the
    // look-up at the end must find this case's route, not one left by an earlier case.
    auto entryPoints = s->buildServerEntryPoints();
    types::Frontend frontend;
    frontend.Priority = c.priority;
    for (size_t i = 0; i < c.rules.size(); i++) {
      // Routes is keyed by name, so the rules need distinct keys (r0, r1); with one key the second
      // would overwrite the first and the summed length would come out short.
      frontend.Routes["r" + std::to_string(i)] = types::Route{c.rules[i]};
    }
    auto route = buildServerRoute(*entryPoints.at("http"), "f", frontend, nullptr);
    ASSERT_TRUE(route) << route.error().Message();
    EXPECT_EQ(route->Route->GetPriority(), c.want);
    EXPECT_EQ(route->Route->GetName(), "f");
    EXPECT_EQ(entryPoints.at("http")->httpRouter->GetHandler()->Get("f"), route->Route);
  }
}

// The route is registered under the frontend's name before the rule fails, so the error leaves it
// in the router: it can be looked up, but has no handler and priority 0.
TEST(BuildServerRoute, AFailingRuleLeavesTheRouteWithoutHandler) {
  auto s = NewTestServer("[entryPoints.http]\naddress = \":80\"\n");
  auto entryPoints = s->buildServerEntryPoints();
  types::Frontend frontend;
  frontend.Routes["r"] = types::Route{"Nonsense:/x"};
  auto route = buildServerRoute(*entryPoints.at("http"), "f", frontend, nullptr);
  ASSERT_FALSE(route);
  // A backward search from position 0 can match only at the start, so this checks the prefix and
  // leaves the wording after it open.
  EXPECT_EQ(route.error().Message().rfind("error creating route for frontend f: ", 0), 0u)
      << route.error().Message();
  mux::Route* left = entryPoints.at("http")->httpRouter->GetHandler()->Get("f");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->GetHandler(), nullptr);
  EXPECT_EQ(left->GetPriority(), 0);
}

// Neither no space nor two spaces splits into one expression and one replacement. Such a value is
// logged and adds no middleware, which the test sees from getting back the very handler it passed
// in.
TEST(BuildMatcherMiddlewares, ReplacePathRegexNeedsExactlyOneSpace) {
  LogCapture& logs = LogCapture::Start();
  for (std::string text : {"^/a(.*)", "^/a(.*) /b$1 /c"}) {
    types::ServerRoute route;
    route.ReplacePathRegex = text;
    auto handler = http::NotFoundHandler();
    EXPECT_EQ(buildMatcherMiddlewares(route, handler), handler);
    EXPECT_TRUE(logs.Has("Invalid syntax for ReplacePathRegex: " + text +
                         ". Separate the regular expression and the replacement by a space."));
  }
}

// The 30 seconds of the global section are the fallback for a backend interval that is empty,
// zero, negative or unreadable. No options come back when the backend has no health check or an
// empty path, or when the global section is absent, even if the interval itself is valid.
TEST(BuildHealthCheckOptions, IntervalsAndWhenThereIsNone) {
  LogCapture& logs = LogCapture::Start();
  configuration::HealthCheckConfig global;
  global.Interval = std::chrono::seconds(30);
  struct Case {
    std::optional<types::HealthCheck> backend;
    bool globalSection;
    std::optional<base::Duration> want;
    std::string logged;
  };
  auto check = [](std::string path, std::string interval) {
    types::HealthCheck hc;
    hc.Path = std::move(path);
    hc.Interval = std::move(interval);
    return hc;
  };
  const Case cases[] = {
      {check("/health", ""), true, std::chrono::seconds(30), ""},
      {check("/health", "5s"), true, std::chrono::seconds(5), ""},
      {check("/health", "7"), true, std::chrono::seconds(7), ""},  // a bare number is seconds
      {check("/health", "0s"), true, std::chrono::seconds(30),
       "Health check interval smaller than zero for backend 'b', backend"},
      {check("/health", "-1s"), true, std::chrono::seconds(30),
       "Health check interval smaller than zero for backend 'b', backend"},
      {check("/health", "soon"), true, std::chrono::seconds(30),
       "Illegal health check interval for backend 'b': "},
      {check("", "5s"), true, std::nullopt, ""},
      {check("/health", "5s"), false, std::nullopt, ""},
      {std::nullopt, true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto options = buildHealthCheckOptions(
        nullptr, "b", c.backend,
        c.globalSection ? std::optional<configuration::HealthCheckConfig>(global) : std::nullopt);
    ASSERT_EQ(options.has_value(), c.want.has_value());
    if (options) {
      EXPECT_EQ(options->Interval, *c.want);
      EXPECT_EQ(options->Path, "/health");
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.Has(c.logged)) << c.logged;
    }
  }
}

// The expected reuse line names frontend two but carries the hash of frontend one, so the hash
// must leave the routes out; that lets both routes end at the same handler object. Nothing has to
// listen on the backend's address, because the test sends no request.
TEST(LoadConfig, FrontendsThatDifferOnlyInRoutesShareOneBackendChain) {
  LogCapture& logs = LogCapture::Start();
  auto s = NewTestServer(
      "[entryPoints.http]\naddress = \":80\"\n[entryPoints.http.forwardedHeaders]\n"
      "insecure = true\n");
  types::Configurations configurations;
  configurations["file"] = *testing::DynamicConfiguration(R"({
    "backends": {"b": {"servers": {"s": {"url": "http://127.0.0.1:1"}},
                       "loadBalancer": {"method": "wrr"}}},
    "frontends": {
      "one": {"entryPoints": ["http"], "backend": "b", "routes": {"r": {"rule": "Path:/1"}}},
      "two": {"entryPoints": ["http"], "backend": "b", "routes": {"r": {"rule": "Path:/2"}}}
    }})");
  auto entryPoints = s->loadConfig(configurations, s->globalConfiguration);
  auto router = entryPoints.at("http")->httpRouter->GetHandler();
  ASSERT_EQ(router->Routes().size(), 2u);
  EXPECT_EQ(router->Get("one")->GetHandler(), router->Get("two")->GetHandler());

  auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug: Creating backend b"), 1);
  auto hash = configurations["file"]->Frontends["one"]->Hash();
  ASSERT_TRUE(hash);
  EXPECT_TRUE(logs.Has("Reusing backend b [http - file - two - " + *hash + "]"));
}

TEST(CreateClientTLSConfig, NeedsTheEntryPointsTLS) {
  auto config = createClientTLSConfig("http", std::nullopt);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "no TLS provided");
}

}  // namespace
}  // namespace korvane::server
