// The data node's backend chain: which layers each setting adds, build failures, and the
// header-case layer on both directions.
#include "pkg/distributed/middleware/builder.h"

#include <gtest/gtest.h>

#include "korvane/middlewares/empty_backend_handler.h"
#include "pkg/distributed/middleware/ratelimit.h"
#include "platform/http/proxy/recorder.h"
#include "platform/reflect/json.h"
#include "test/asynctest/asynctest.h"

namespace quorvessa::middleware {
namespace {

namespace server = korvane::server;
namespace types = korvane::types;

// A parse failure marks the test as failed but does not stop it, so the value returned may then be
// incomplete.
template <class T>
T FromJSON(std::string_view json) {
  T v;
  auto st = reflect::UnmarshalJSON(json, v);
  EXPECT_TRUE(st) << json;
  return v;
}

// The settings of an empty static configuration.
server::BuilderSettings NewSettings() {
  return server::NewBuilderSettings(korvane::configuration::GlobalConfiguration(),
                                    std::map<std::string, server::EntryPoint>());
}

// The build tests send no request through their chains, so the address needs no server behind it.
constexpr std::string_view kBackend =
    R"({"loadBalancer":{"method":"wrr"},"servers":{"s1":{"url":"http://127.0.0.1:1","weight":1}}})";

// Builds the chain the way a data node does, from JSON settings, with a fresh rate-limit server
// that has no connection. That is enough here because the chain is only built and inspected.
base::Result<server::BalancerChain> Build(const server::BuilderSettings& settings,
                                          std::string_view frontendJSON,
                                          std::string_view backendJSON,
                                          http::HandlerPtr forwarder) {
  Builder b{std::make_shared<ratelimit::Server>()};
  return b.BuildBalancerMiddlewares(server::Builder(settings), "frontend-1",
                                    FromJSON<types::Frontend>(frontendJSON),
                                    FromJSON<types::Backend>(backendJSON), std::move(forwarder));
}

http::HandlerPtr NopForwarder() {
  return http::HandlerFunc::New(
      [](http::ResponseWriter& w, http::Request&) -> http::Task<void> { co_return; });
}

// Only the outermost handler is examined. It is enough to tell whether a setting added its layer,
// since a layer that is switched off leaves the next one inwards on the outside.
TEST(BuildBalancerMiddlewares, OutermostLayerFollowsTheSettings) {
  struct Case {
    const char* name;
    std::string frontend;
    std::string backend;
    const char* outermost;
  };
  const std::string rate =
      R"("rateLimit":{"extractorFunc":"client.ip","rateset":{"r":{"period":"1s","average":10,"burst":10}}})";
  // An extractor without a rate set adds no limiter, because the layer also requires a non-empty
  // RateSet. The last case sets both options and shows their order: the header case lies outside
  // the rate limit.
  const std::vector<Case> cases = {
      {"nothing set", R"({"backend":"b"})", std::string(kBackend), "guard"},
      {"empty rate set", R"({"backend":"b","rateLimit":{"extractorFunc":"client.ip"}})",
       std::string(kBackend), "guard"},
      {"rate limit", "{\"backend\":\"b\"," + rate + "}", std::string(kBackend), "ratelimit"},
      {"max conn of 0", R"({"backend":"b"})",
       R"({"maxConn":{"amount":0,"extractorFunc":"client.ip"},"loadBalancer":{"method":"wrr"},"servers":{"s1":{"url":"http://127.0.0.1:1"}}})",
       "guard"},
      {"force case over rate limit",
       "{\"backend\":\"b\",\"headers\":{\"forceCase\":[\"x-custom-ID\"]}," + rate + "}",
       std::string(kBackend), "forcecase"},
  };
  for (const Case& c : cases) {
    auto settings = NewSettings();
    auto chain = Build(settings, c.frontend, c.backend, NopForwarder());
    ASSERT_TRUE(chain) << c.name << ": " << (chain ? "" : chain.error().Message());
    const http::Handler* h = chain->handler.get();
    // The casts identify the handler by its dynamic type. "guard" stands for the engine's
    // empty-backend handler, which is on the outside when neither cluster layer is active.
    std::string got = dynamic_cast<const korvane::middlewares::EmptyBackendHandler*>(h) ? "guard"
                      : dynamic_cast<const Ratelimit*>(h)           ? "ratelimit"
                      : dynamic_cast<const forceCaseMiddleware*>(h) ? "forcecase"
                                                                    : "other";
    EXPECT_EQ(got, c.outermost) << c.name;
    // None of the backends above configures a health check, so the chain must not carry one.
    EXPECT_EQ(chain->healthCheck, nullptr) << c.name;
  }
}

TEST(BuildBalancerMiddlewares, BadSettingsFailTheBuild) {
  struct Case {
    std::string frontend;
    std::string backend;
    std::string error;
  };
  // The first error comes from the cluster's own limiter builder, the second from an engine layer,
  // so both kinds of layer are shown to stop the build.
  const std::vector<Case> cases = {
      {R"({"backend":"b","rateLimit":{"extractorFunc":"request.cookie","rateset":{"r":{"period":"1s","average":1,"burst":1}}}})",
       std::string(kBackend),
       "error creating rate limiter: unsupported limiting variable: 'request.cookie'"},
      {R"({"backend":"b"})",
       R"({"buffering":{"maxRequestBodyBytes":-1},"loadBalancer":{"method":"wrr"},"servers":{"s1":{"url":"http://127.0.0.1:1"}}})",
       "error setting up buffering middleware: "},
  };
  for (const Case& c : cases) {
    auto settings = NewSettings();
    auto chain = Build(settings, c.frontend, c.backend, NopForwarder());
    ASSERT_FALSE(chain) << c.frontend;
    // rfind with position 0 can match only at the start, so this is a prefix test. The buffering
    // case fixes just the leading text and leaves the cause after the colon open.
    EXPECT_EQ(chain.error().Message().rfind(c.error, 0), 0u) << "got: " << chain.error().Message();
  }
}

// The engine's layers, the cluster-wide limiter in the rate limit's place (its span and recorders
// kept), and the header case outermost.
TEST(BuildBalancerMiddlewares, TheClusterChainIsTheEnginesWithTheHeaderCaseOutside) {
  // A default Builder with a null rate-limit server is enough, as the layers are described and
  // never run. The description equals the engine's apart from the added front part, so a replaced
  // layer that lost its name or its place would fail here.
  EXPECT_EQ(server::DescribeBackendLayers(Builder{}.Layers()),
            "header case > " + server::DescribeBackendLayers(server::DefaultBackendLayers()));
}

TEST(ForceCase, RestoresTheConfiguredSpellingBothWays) {
  std::vector<std::string> seenKeys;
  auto forwarder =
      http::HandlerFunc::New([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        for (const auto& f : r.Header.Fields()) {
          seenKeys.emplace_back(f.Key);
        }
        // This spelling is neither the configured nor the canonical one, yet the value must come
        // out under "x-custom-ID".
        w.Header().Set("X-CUSTOM-ID", "from-backend");
        w.Header().Set("Content-Type", "text/plain");
        // The rename of the response hangs on this call; the headers set above it are covered.
        w.WriteHeader(200);
        co_return;
      });
  // The three names take different paths: the first is renamed, the second equals its canonical
  // form and is dropped when the layer is made, and the third is kept but finds no header to move.
  auto layer = newForceCaseMiddleware(forwarder, {"x-custom-ID", "Content-Type", "X-Absent-ID"});
  http::Request r;
  r.SetMethod("GET");
  r.Header.Add("X-Custom-Id", "from-client");
  http::Recorder w;
  asynctest::Run(layer->ServeHTTP(w, r));

  // Exactly one key is expected, so the canonical "X-Custom-Id" must be gone and not stand beside
  // the new spelling. The absent header must not appear as an empty one either.
  EXPECT_EQ(seenKeys, std::vector<std::string>{"x-custom-ID"});
  // The request is changed in place, so the caller's object shows the new name after the call as
  // well.
  EXPECT_EQ(r.Header.Get("x-custom-ID"), "from-client");
  std::vector<std::string> responseKeys;
  for (const auto& f : w.HeaderMap.Fields()) {
    responseKeys.emplace_back(f.Key);
  }
  EXPECT_EQ(responseKeys, (std::vector<std::string>{"Content-Type", "x-custom-ID"}));
  EXPECT_EQ(w.HeaderMap.Get("x-custom-ID"), "from-backend");
}

}  // namespace
}  // namespace quorvessa::middleware
