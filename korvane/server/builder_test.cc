// The builder as a function, with no server running: configurations and settings in, handler
// trees out; and its building blocks: routes and their priorities, path-modifier syntax,
// health-check options, the chains, and how frontends share backend chains.
#include "korvane/server/builder.h"

#include <cxxabi.h>
#include <gtest/gtest.h>
#include <opentracing/mocktracer/tracer.h>

#include <typeinfo>

#include "korvane/metrics/metrics.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "korvane/server/header.h"
#include "korvane/server/server_test_util.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::server {
namespace {

using test::tlsfixture::LogCapture;

// Builds settings from TOML text the way these tests need them: each parsed entry point is also
// copied into the input map under its own name, so the settings hold both the static configuration
// and one `EntryPoint` per name.
BuilderSettings NewTestSettings(std::string_view toml) {
  auto global = testing::StaticConfiguration(toml);
  std::map<std::string, EntryPoint> inputs;
  for (const auto& [name, ep] : global.EntryPoints) {
    // An entry point that parsed to no value still gets an entry, with a default configuration, so
    // that a later `at(name)` finds it. The value is copied here because `global` is moved from
    // after the loop.
    inputs[name].Configuration = ep ? *ep : configuration::EntryPoint();
  }
  // The move has to come last: the loop above still reads `global.EntryPoints`.
  return NewBuilderSettings(std::move(global), std::move(inputs));
}

// The route names of a tree's router, in the order requests try them.
std::vector<std::string> RouteNames(const EntryPointTree& tree) {
  std::vector<std::string> names;
  for (const auto& route : tree.httpRouter->GetHandler()->Routes()) {
    names.push_back(route->GetName());
  }
  return names;
}

// Builds twice from the same input and checks the router order, the skipped frontend, the
// separation of the two results and the health checks that come back. Capture starts before the
// builds because the skipped frontend is visible only as a log line and as a missing route.
TEST(BuildHandlerTrees, EveryEntryPointGetsANewSortedTreeAndTheHealthChecksComeBack) {
  LogCapture& logs = LogCapture::Start();
  const BuilderSettings settings = NewTestSettings(R"(
[entryPoints.http]
address = ":80"
[entryPoints.admin]
address = ":81"
[healthCheck]
interval = "30s"
)");
  types::Configurations configurations;
  // `short` and `long` differ only in their route rule, which is what lets them share a backend
  // chain further down. `broken` names a backend that the configuration doesn't define.
  configurations["file"] = *testing::DynamicConfiguration(R"({
    "backends": {"b": {"servers": {"s": {"url": "http://127.0.0.1:1"}},
                       "loadBalancer": {"method": "wrr"}, "healthCheck": {"path": "/health"}}},
    "frontends": {
      "short": {"entryPoints": ["http", "admin"], "backend": "b",
                "routes": {"r": {"rule": "Path:/a"}}},
      "long": {"entryPoints": ["http", "admin"], "backend": "b",
               "routes": {"r": {"rule": "PathPrefix:/longer"}}},
      "broken": {"entryPoints": ["http"], "backend": "missing"}
    }})");
  // A provider may be present without any configuration. The build has to pass over it and still
  // deliver the routes of `file`.
  configurations["rest"] = std::nullopt;

  HandlerTrees first = BuildHandlerTrees(configurations, settings);
  HandlerTrees second = BuildHandlerTrees(configurations, settings);

  ASSERT_EQ(first.entryPoints.size(), 2u);
  // Longest rule first; the frontend whose backend is undefined is left out and logged.
  EXPECT_EQ(RouteNames(*first.entryPoints.at("http")), (std::vector<std::string>{"long", "short"}));
  EXPECT_EQ(RouteNames(*first.entryPoints.at("admin")),
            (std::vector<std::string>{"long", "short"}));
  // One bad frontend doesn't fail the build: the error goes to the log and the other two frontends
  // are still served on `http`.
  EXPECT_TRUE(
      logs.Has("error: undefined backend 'missing' for frontend broken. Skipping "
               "frontend broken..."));
  // Each build is a tree of its own: nothing of the first is shared with the second.
  for (const auto& name : {"http", "admin"}) {
    // Both results are still in scope here, so different pointers do mean different objects and
    // not an address used again after being freed.
    EXPECT_NE(first.entryPoints.at(name)->httpRouter, second.entryPoints.at(name)->httpRouter);
    EXPECT_NE(first.entryPoints.at(name)->certs, second.entryPoints.at(name)->certs);
  }
  // The frontends share a backend chain, so one health check per entry point, handed back
  // for the caller to start.
  auto hash = configurations["file"]->Frontends["long"]->Hash();
  // The hash comes back as a result that can fail, so it's checked before `*hash` is read below.
  ASSERT_TRUE(hash);
  // A key is the entry point's name, the provider's name and the frontend's hash joined without
  // separators, for example "adminfile" plus the hash. The list is compared in iteration order,
  // with `admin` before `http`.
  std::vector<std::string> keys;
  for (const auto& [key, check] : first.healthChecks) {
    keys.push_back(key);
    EXPECT_NE(check, nullptr);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"adminfile" + *hash, "httpfile" + *hash}));
  // The `healthCheck` section in the settings creates nothing by itself; without a configured
  // backend the map stays empty.
  EXPECT_EQ(BuildHandlerTrees({}, settings).healthChecks.size(), 0u);
}

// A positive frontend priority wins; zero or a negative one falls back to the summed length of the
// rules. "Host:a.b" has 8 characters and "Path:/x" has 7, so the two together give 15, while a
// priority of 3 replaces the 8. With no rules the sum is 0.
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
  auto s = NewTestSettings("[entryPoints.http]\naddress = \":80\"\n");
  for (const auto& c : cases) {
    // Every case names its route "f", so each needs entry points of its own; otherwise the lookup
    // by name below could find the route of an earlier case.
    auto entryPoints = Builder(s).buildServerEntryPoints();
    types::Frontend frontend;
    frontend.Priority = c.priority;
    for (size_t i = 0; i < c.rules.size(); i++) {
      // The rules go in as r0, r1 and so on. Only their total length matters for the result, not
      // the names.
      frontend.Routes["r" + std::to_string(i)] = types::Route{c.rules[i]};
    }
    auto route = buildServerRoute(*entryPoints.at("http"), "f", frontend, nullptr);
    ASSERT_TRUE(route) << route.error().Message();
    EXPECT_EQ(route->Route->GetPriority(), c.want);
    EXPECT_EQ(route->Route->GetName(), "f");
    // The route handed back is the very object registered in the router, not a copy, so changes
    // made through it affect routing.
    EXPECT_EQ(entryPoints.at("http")->httpRouter->GetHandler()->Get("f"), route->Route);
  }
}

// The route is registered under its name before its rule is known to be good. A caller that gets
// the error must therefore expect a route "f" in the router, with no handler and with priority 0.
TEST(BuildServerRoute, AFailingRuleLeavesTheRouteWithoutHandler) {
  auto s = NewTestSettings("[entryPoints.http]\naddress = \":80\"\n");
  auto entryPoints = Builder(s).buildServerEntryPoints();
  types::Frontend frontend;
  frontend.Routes["r"] = types::Route{"Nonsense:/x"};
  auto route = buildServerRoute(*entryPoints.at("http"), "f", frontend, nullptr);
  ASSERT_FALSE(route);
  // `rfind(prefix, 0) == 0` is a starts-with test; the rest of the message, which depends on the
  // rule parser, is left open.
  EXPECT_EQ(route.error().Message().rfind("error creating route for frontend f: ", 0), 0u)
      << route.error().Message();
  mux::Route* left = entryPoints.at("http")->httpRouter->GetHandler()->Get("f");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->GetHandler(), nullptr);
  EXPECT_EQ(left->GetPriority(), 0);
}

// The first text has no space and splits into one part, the second has two spaces and splits into
// three. Neither is the required pair of expression and replacement.
TEST(BuildMatcherMiddlewares, ReplacePathRegexNeedsExactlyOneSpace) {
  LogCapture& logs = LogCapture::Start();
  for (std::string text : {"^/a(.*)", "^/a(.*) /b$1 /c"}) {
    types::ServerRoute route;
    route.ReplacePathRegex = text;
    auto handler = http::NotFoundHandler();
    // Getting the same pointer back shows that nothing was wrapped around the handler: a bad
    // modifier is logged and skipped, and the route goes on without it.
    EXPECT_EQ(buildMatcherMiddlewares(route, handler), handler);
    EXPECT_TRUE(logs.Has("Invalid syntax for ReplacePathRegex: " + text +
                         ". Separate the regular expression and the replacement by a space."));
  }
}

// Checks which interval wins and when there are no options at all. The backend's own interval is
// used if it parses and is positive; otherwise the global 30 seconds apply.
TEST(BuildHealthCheckOptions, IntervalsAndWhenThereIsNone) {
  LogCapture& logs = LogCapture::Start();
  configuration::HealthCheckConfig global;
  global.Interval = std::chrono::seconds(30);
  struct Case {
    std::optional<types::HealthCheck> backend;
    bool globalSection;
    std::optional<base::Duration> want;
    // Part of the expected log line. Left empty, the case makes no claim about the log.
    std::string logged;
  };
  auto check = [](std::string path, std::string interval) {
    types::HealthCheck hc;
    hc.Path = std::move(path);
    hc.Interval = std::move(interval);
    return hc;
  };
  // An empty interval takes the global value without an expected message, whereas "0s" and "-1s"
  // parse but aren't positive, and "soon" doesn't parse; these three log an error and then use 30
  // seconds. The last three cases give no options: an empty path, no global section, and a backend
  // without a health check.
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
    // This has to be an assertion that stops the test: it guarantees that `*c.want` holds a value
    // when it is read below.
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

// Sharing is checked in two ways: both routes point to the same handler object, and the log shows
// one creation followed by a reuse.
TEST(BuildHandlerTrees, FrontendsThatDifferOnlyInRoutesShareOneBackendChain) {
  LogCapture& logs = LogCapture::Start();
  auto s = NewTestSettings(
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
  auto trees = BuildHandlerTrees(configurations, s);
  auto router = trees.entryPoints.at("http")->httpRouter->GetHandler();
  // Both frontends must have produced a route before their handlers can be compared.
  ASSERT_EQ(router->Routes().size(), 2u);
  EXPECT_EQ(router->Get("one")->GetHandler(), router->Get("two")->GetHandler());

  auto lines = logs.Lines();
  // `count` compares whole lines, so the level prefix "debug: " belongs to the expected text.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug: Creating backend b"), 1);
  auto hash = configurations["file"]->Frontends["one"]->Hash();
  ASSERT_TRUE(hash);
  // The hash is taken from `one` but appears in the line logged for `two`. That works because
  // routes don't enter the hash, and it is this equality that makes the chain reusable. The line
  // also shows that `one` was built first.
  EXPECT_TRUE(logs.Has("Reusing backend b [http - file - two - " + *hash + "]"));
}

// The chain's middlewares by type name (without namespaces), outermost first.
std::vector<std::string> Names(const std::vector<middlewares::ChainedHandlerPtr>& chain) {
  std::vector<std::string> names;
  for (const auto& h : chain) {
    int status = 0;
    // `__cxa_demangle` returns a buffer from `malloc` that the caller must release. On failure it
    // returns null, and `free` accepts null.
    char* demangled = abi::__cxa_demangle(typeid(*h).name(), nullptr, nullptr, &status);
    // The text is copied into a string before the buffer is freed; on failure the mangled name is
    // used instead.
    std::string name = status == 0 ? demangled : typeid(*h).name();
    std::free(demangled);
    // Keeps what follows the last `::`, so `a::b::Compress` becomes `Compress`. Classes of the
    // same name in different namespaces look alike in the result.
    names.push_back(name.substr(name.rfind("::") + 2));
  }
  return names;
}

// Everything the chains can hold, or nothing of it: tracing, access log, metrics.
void SwitchServicesOn(BuilderSettings& s) {
  s.tracingMiddleware = std::make_shared<middlewares::tracing::Tracing>();
  s.tracingMiddleware->tracer = std::make_shared<opentracing::mocktracer::MockTracer>(
      opentracing::mocktracer::MockTracerOptions{});
  auto accessLog = middlewares::accesslog::NewLogHandler(types::AccessLog{.Format = "common"});
  ASSERT_TRUE(accessLog) << accessLog.error().Message();
  s.accessLoggerMiddleware = *accessLog;
  // A registry that wraps only a void one is enough for `metricsMiddleware` to appear in the
  // chains, so no metrics backend is needed.
  s.metricsRegistry = metrics::NewMultiRegistry({metrics::NewVoidRegistry()});
}

// The `api` section with `statistics` puts `Stats` and `StatsRecorder` into the chain of `http`,
// even with the services off. The white list uses the `whitelistSourceRange` key, while the first
// case of the test below uses `whiteList.sourceRange`; both end in an `IPWhiteLister`.
constexpr std::string_view kTwoEntryPoints = R"(
[api]
entryPoint = "other"
[api.statistics]
[entryPoints.http]
address = ":80"
compress = true
whitelistSourceRange = ["127.0.0.1"]
[entryPoints.http.auth.basic]
users = ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]
[entryPoints.http.redirect]
entryPoint = "other"
[entryPoints.other]
address = ":81"
)";

// Order is behavior here, since an outer middleware sees the request first. `RecoverHandler` stays
// outermost and `RequestHost` innermost in these cases, whatever is switched on between them.
TEST(Chains, TheEntryPointChainsOrder) {
  struct Case {
    std::string toml;
    bool services;
    std::vector<std::string> want;
  };
  // The last two cases use the same TOML and are best read side by side. With services on,
  // `handler` (the redirect), `Authenticator` and `IPWhiteLister` each show up as
  // `SaveChainFrontend`, in the same positions, while `Compress` stays unwrapped. The tracing,
  // access log and metrics handlers come in directly after `RecoverHandler`.
  const Case cases[] = {
      {"[entryPoints.http]\naddress = \":80\"\ncompress = true\n"
       "[entryPoints.http.whiteList]\nsourceRange = [\"127.0.0.1\"]\n",
       false,
       {"RecoverHandler", "Compress", "IPWhiteLister", "RequestHost"}},
      // Authentication, the redirect and the white list inside the access log's recorders.
      {std::string(kTwoEntryPoints),
       true,
       {"RecoverHandler", "entryPointMiddleware", "LogHandler", "metricsMiddleware", "Stats",
        "StatsRecorder", "SaveChainFrontend", "SaveChainFrontend", "Compress", "SaveChainFrontend",
        "RequestHost"}},
      {std::string(kTwoEntryPoints),
       false,
       {"RecoverHandler", "Stats", "StatsRecorder", "handler", "Authenticator", "Compress",
        "IPWhiteLister", "RequestHost"}},
  };
  for (const auto& c : cases) {
    auto s = NewTestSettings(c.toml);
    if (c.services) {
      SwitchServicesOn(s);
    }
    auto chain = Builder(s).buildServerEntryPointMiddlewares("http");
    ASSERT_TRUE(chain) << chain.error().Message();
    EXPECT_EQ(Names(*chain), c.want);
  }
}

// A redirect to another entry point or by regular expression adds one `handler`. A redirect from
// `http` to itself adds none, and an unknown target makes the whole chain fail.
TEST(Chains, EntryPointRedirects) {
  struct Case {
    std::string redirect;
    std::vector<std::string> want;  // the chain of "http"; empty: its error
    std::string err;
  };
  const Case cases[] = {
      {"entryPoint = \"http\"", {"RecoverHandler", "RequestHost"}, ""},
      {"entryPoint = \"other\"", {"RecoverHandler", "handler", "RequestHost"}, ""},
      {"regex = \"^http://(.*)\"\nreplacement = \"https://$1\"",
       {"RecoverHandler", "handler", "RequestHost"},
       ""},
      {"entryPoint = \"nowhere\"",
       {},
       "failed to create redirect middleware: error loading configuration for entrypoint http: "
       "unknown target entrypoint \"nowhere\""},
  };
  for (const auto& c : cases) {
    // The redirect's lines are appended last because they must fall inside the
    // `[entryPoints.http.redirect]` table opened just before them.
    auto s = NewTestSettings(
        "[entryPoints.other]\naddress = \":81\"\n[entryPoints.http]\naddress = "
        "\":80\"\n[entryPoints.http.redirect]\n" +
        c.redirect + "\n");
    auto chain = Builder(s).buildServerEntryPointMiddlewares("http");
    // An empty `want` marks the error case. A successful chain can't be confused with it, since it
    // holds at least `RecoverHandler` and `RequestHost`.
    if (c.want.empty()) {
      ASSERT_FALSE(chain);
      EXPECT_EQ(chain.error().Message(), c.err);
      // Every entry point with a redirect fails: the redirects are built together.
      continue;
    }
    ASSERT_TRUE(chain) << chain.error().Message();
    EXPECT_EQ(Names(*chain), c.want) << c.redirect;
  }
}

// Compares a frontend that uses a few options with one that uses many, on the same entry point.
// The result depends on the services too, because tracing and the access log wrap handlers and so
// change the names seen.
TEST(Chains, TheFrontendChainsOrder) {
  auto config = testing::DynamicConfiguration(R"({
    "backends": {"b": {}, "pages": {}},
    "frontends": {
      "some": {"backend": "b", "basicAuth": ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"],
               "errors": {"e": {"status": ["500"], "backend": "pages"}},
               "headers": {"customRequestHeaders": {"X-A": "a"}}},
      "all": {"backend": "b", "basicAuth": ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"],
              "errors": {"e": {"status": ["500"], "backend": "pages"}},
              "whiteList": {"sourceRange": ["127.0.0.1"]},
              "redirect": {"entryPoint": "other"},
              "headers": {"customRequestHeaders": {"X-A": "a"}, "frameDeny": true},
              "passTLSClientCert": {"pem": true},
              "auth": {"basic": {"users": ["test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]}}}
    }})");
  struct Case {
    std::string frontend;
    bool services;
    std::vector<std::string> want;
  };
  // In the second case the white list has both a span and a recorder, but only its outer
  // `ChainHandlerWrapper` is visible. That is why three `SaveChainFrontend` entries appear for
  // four recorders: the redirect and the two authentications account for the visible ones.
  const Case cases[] = {
      // Metrics on, nothing else of the services.
      {"some", false, {"Handler", "metricsMiddleware", "HeaderStruct", "Authenticator"}},
      // Spans around the white list, the custom headers and the certificate headers; the access
      // log's recorders around the white list, the redirect and both authentications.
      {"all",
       true,
       {"Handler", "metricsMiddleware", "ChainHandlerWrapper", "SaveChainFrontend",
        "ChainHandlerWrapper", "Secure", "SaveChainFrontend", "ChainHandlerWrapper",
        "SaveChainFrontend"}},
  };
  for (const auto& c : cases) {
    auto s = NewTestSettings(
        "[entryPoints.http]\naddress = \":80\"\n[entryPoints.other]\n"
        "address = \":81\"\n");
    if (c.services) {
      SwitchServicesOn(s);
    } else {
      // With only the registry set, handlers appear under their own names, such as `HeaderStruct`
      // and `Authenticator`.
      s.metricsRegistry = metrics::NewMultiRegistry({metrics::NewVoidRegistry()});
    }
    auto chain =
        Builder(s).buildMiddlewares(c.frontend, *config->Frontends[c.frontend], config->Backends,
                                    "http", s.entryPoints.at("http").Configuration, "file");
    ASSERT_TRUE(chain) << chain.error().Message();
    EXPECT_EQ(Names(chain->handlers), c.want) << c.frontend;
    // Both frontends have an `errors` section, so this step must come back along with the
    // handlers; a caller that takes only `handlers` would lose it.
    EXPECT_TRUE(chain->postConfig) << "the error pages' step";
  }
}

// The same frontend is built for two entry points. On `http` its redirect would lead back to where
// the request came in, so it is dropped; on `other` it stays.
TEST(Chains, AFrontendRedirectToItsOwnEntryPointIsLeftOut) {
  auto s = NewTestSettings(
      "[entryPoints.http]\naddress = \":80\"\n[entryPoints.other]\n"
      "address = \":81\"\n");
  types::Frontend frontend;
  frontend.Redirect = types::Redirect{.EntryPoint = "http"};
  for (std::string entryPoint : {"http", "other"}) {
    auto chain = Builder(s).buildMiddlewares("f", frontend, {}, entryPoint,
                                             s.entryPoints.at(entryPoint).Configuration, "file");
    ASSERT_TRUE(chain);
    // No services or other options are set, so the redirect is the only handler that can be
    // counted: 0 on `http`, 1 on `other`.
    EXPECT_EQ(chain->handlers.size(), entryPoint == "http" ? 0u : 1u) << entryPoint;
  }
}

// There are three outcomes to keep apart: a lister, a null pointer in a successful result when no
// ranges are given, and an error when a range can't be parsed. Callers must check the result first
// and then the pointer.
TEST(BuildIPWhiteLister, TheDeprecatedListStandsInForAnEmptyWhiteList) {
  configuration::EntryPoint entryPoint;
  struct Case {
    std::optional<types::WhiteList> whiteList;
    std::vector<std::string> deprecated;
    bool want;
  };
  // The second case is the fallback: the white list is present but has no ranges, so the
  // deprecated list supplies them.
  const Case cases[] = {
      {types::WhiteList{.SourceRange = {"10.0.0.0/8"}}, {}, true},
      {types::WhiteList{}, {"10.0.0.0/8"}, true},
      {types::WhiteList{}, {}, false},
      {std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    auto lister = buildIPWhiteLister(c.whiteList, c.deprecated, entryPoint);
    ASSERT_TRUE(lister);
    EXPECT_EQ(*lister != nullptr, c.want);
  }
  // A range that can't be parsed is reported as an error and isn't treated like an empty list,
  // which would give a null lister.
  auto bad = buildIPWhiteLister(types::WhiteList{.SourceRange = {"nonsense"}}, {}, entryPoint);
  ASSERT_FALSE(bad);
}

TEST(HeaderRewriter, TrustIsDecidedByThePeerAlone) {
  struct Case {
    std::vector<std::string> trusted;
    bool insecure;
    std::string remoteAddr;
    bool kept;  // the incoming X-Forwarded values reach the backend
  };
  const Case cases[] = {
      {{"10.0.0.0/8"}, false, "10.1.2.3:4000", true},
      {{"10.0.0.0/8"}, false, "192.168.1.1:4000", false},
      {{}, true, "192.168.1.1:4000", true},
  };
  for (const auto& c : cases) {
    auto rewriter = NewHeaderRewriter(c.trusted, c.insecure);
    ASSERT_TRUE(rewriter) << rewriter.error().Message();
    http::Request req = httptest::NewRequest("GET", "http://backend/x");
    req.RemoteAddr = c.remoteAddr;
    // A forwarded-for naming a trusted address does not make an untrusted peer trusted.
    req.Header.Set("X-Forwarded-For", "10.9.9.9");
    req.Header.Set("X-Forwarded-Proto", "https");
    req.Header.Set("X-Forwarded-Uri", "/original");
    req.Header.Set("X-Forwarded-Method", "POST");
    (*rewriter)->Rewrite(req);
    // The value is compared, not the presence, because the header may still be there with another
    // value after an untrusted one is replaced.
    EXPECT_EQ(req.Header.Get("X-Forwarded-Proto") == "https", c.kept) << c.remoteAddr;
    // A substring search, since the header can list further addresses besides the incoming one.
    EXPECT_EQ(req.Header.Get("X-Forwarded-For").find("10.9.9.9") != std::string_view::npos, c.kept)
        << c.remoteAddr;
    // For these two the presence itself is tested: from an untrusted peer they must be gone
    // altogether.
    EXPECT_EQ(req.Header.Has("X-Forwarded-Uri"), c.kept) << c.remoteAddr;
    EXPECT_EQ(req.Header.Has("X-Forwarded-Method"), c.kept) << c.remoteAddr;
  }
  // No ranges and no `insecure` is a configuration error at construction, not a rewriter that
  // trusts nobody.
  auto none = NewHeaderRewriter({}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no white list provided");
}

// Without the entry point's TLS settings the call fails with a message; it doesn't fall back to a
// default client configuration.
TEST(CreateClientTLSConfig, NeedsTheEntryPointsTLS) {
  auto config = createClientTLSConfig("http", std::nullopt);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "no TLS provided");
}

}  // namespace
}  // namespace korvane::server
