// korvane/server builder: the handler trees of the proxy server, built from the providers'
// dynamic configurations and the server's settings alone. It reads no running entry point and
// starts nothing: the lifecycle builds with it at every reload and swaps the result in, the
// control plane's proxy task composes its backend chain from the exported hooks below, and tests
// call it as a function.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "druvel/roundrobin/balancer.h"
#include "korvane/configuration/configuration.h"
#include "korvane/healthcheck/healthcheck.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/errorpages/error_pages.h"
#include "korvane/middlewares/handler_switcher.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "korvane/rules/rules.h"
#include "korvane/server/server_entrypoint_tls.h"
#include "korvane/tls/certificate_store.h"
#include "korvane/types/dynamic.h"
#include "mux/mux.h"
#include "platform/base/error.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/handler.h"

namespace korvane::metrics {
class Registry;
}  // namespace korvane::metrics
namespace korvane::middlewares::accesslog {
class LogHandler;
}  // namespace korvane::middlewares::accesslog
namespace korvane::middlewares {
class StatsRecorder;
}  // namespace korvane::middlewares
namespace korvane::cluster {
class Leadership;
}  // namespace korvane::cluster

namespace korvane::server {

// What the caller gives per entry point.
struct EntryPoint {
  // Adds the entry point's internal routes; null: none.
  std::shared_ptr<types::InternalRouter> InternalRouter;
  configuration::EntryPoint Configuration;
  CertificateGetter OnDemandListener;  // empty: no on-demand certificates
  CertificateGetter TLSALPNGetter;     // empty: no ACME TLS-ALPN-01 answers
  // Null: the entry point gets a store of its own. A given store is shared with every
  // generation the reload builds, so what a build writes into it takes effect at once.
  std::shared_ptr<tls::CertificateStore> CertificateStore;
};

// One entry point's handler tree as a build makes it: the switcher over the router of its
// frontends, and the certificate side (store with the build's dynamic certificates, getters).
struct EntryPointTree : CertificateChoice {
  std::shared_ptr<middlewares::HandlerSwitcher> httpRouter;
};
using EntryPointTrees = std::map<std::string, std::shared_ptr<EntryPointTree>>;

// The reload's backend handler cache: entry point + provider + frontend hash -> the frontend's
// whole chain, and entry point + provider + backend name -> that backend's first backend chain.
using handlerCache = std::map<std::string, http::HandlerPtr, std::less<>>;
// A step run after all frontends of a reload are built, given its handler cache.
using handlerPostConfig = std::function<base::Status(const handlerCache& backendsHandlers)>;
// Changes a backend's response before it goes back to the client.
using modifyResponse = std::function<base::Status(http::Response& res)>;
// Entry point + provider + frontend hash -> the backend's health check.
using healthCheckSet = std::map<std::string, std::shared_ptr<healthcheck::BackendConfig>>;

// What a build gives: every entry point's tree, and the health checks of its backends, which
// the caller starts when it puts the trees in force.
struct HandlerTrees {
  EntryPointTrees entryPoints;
  healthCheckSet healthChecks;
};

// What a backend-chain builder returns: the chain and, when the backend is checked, its health
// check (filed and started by the reload).
struct BalancerChain {
  http::HandlerPtr handler;
  std::shared_ptr<healthcheck::BackendConfig> healthCheck;  // null: not checked
};

class Builder;
using BuildBalancerMiddlewaresFunc = std::function<base::Result<BalancerChain>(
    const Builder& builder, const std::string& frontendName, const types::Frontend& frontend,
    const types::Backend& backend, http::HandlerPtr forwarder)>;

// The frontend chain of one frontend on one entry point, as the reload wires it.
struct frontendMiddlewares {
  std::vector<middlewares::ChainedHandlerPtr> handlers;  // outermost first
  modifyResponse responseModifier;                       // empty: none
  handlerPostConfig postConfig;                          // empty: none
};

// Everything a build reads besides the dynamic configurations: the static configuration, the
// entry points' inputs, and the services made from the static configuration once.
struct BuilderSettings {
  configuration::GlobalConfiguration globalConfiguration;
  std::map<std::string, EntryPoint> entryPoints;
  std::shared_ptr<middlewares::accesslog::LogHandler> accessLoggerMiddleware;  // null: off
  std::shared_ptr<middlewares::tracing::Tracing> tracingMiddleware;            // null: none
  // Never null: without metrics back-ends an empty fan-out, which records nothing.
  std::shared_ptr<metrics::Registry> metricsRegistry;
  std::shared_ptr<cluster::Leadership> leadership;  // only with a Cluster section
  // The request statistics recorder that every entry point with API statistics feeds (the API
  // section's own, which its routes read); null without them.
  std::shared_ptr<middlewares::StatsRecorder> statsRecorder;
  http::RoundTripperPtr defaultForwardingRoundTripper;
  http::BufferPoolPtr bufferPool;
  // Builds a backend's chain; the engine's own builder unless replaced before the server starts.
  BuildBalancerMiddlewaresFunc BuildBalancerMiddlewares;
};

// The settings of a static configuration with nothing set up yet: no tracing, access log or
// metrics back-ends, the default backend transport (a failure to attach HTTP/2 to it is logged
// "failed to create HTTP transport: %v"), the engine's backend-chain builder, and the API
// section's statistics collector and recorder, made when unset.
BuilderSettings NewBuilderSettings(configuration::GlobalConfiguration globalConfiguration,
                                   std::map<std::string, EntryPoint> entryPoints);

// The trees of `configurations`: a complete new tree per entry point, its routes sorted, its
// store holding the providers' certificates for it.
HandlerTrees BuildHandlerTrees(const types::Configurations& configurations,
                               const BuilderSettings& settings);

// The builder's steps over one set of settings, which it reads and never changes. The settings
// must outlive it.
class Builder {
 public:
  explicit Builder(const BuilderSettings& settings) : settings_(settings) {}

  // --- exported hooks, for a replacement BuildBalancerMiddlewares ---
  // The balancer over the backend's servers, forwarding to `forwarder`.
  base::Result<std::shared_ptr<druvel::roundrobin::BalancerHandler>> BuildLoadBalancer(
      const std::string& frontendName, const std::string& backendName,
      const types::Backend& backend, http::HandlerPtr forwarder) const;
  const configuration::GlobalConfiguration& GetGlobalConfiguration() const {
    return settings_.globalConfiguration;
  }
  // The shared transport, for health checks.
  http::RoundTripperPtr GetDefaultForwardingRoundTripper() const {
    return settings_.defaultForwardingRoundTripper;
  }
  // With the access log on, `handler` inside the recorders (frontendName, "Korvane").
  http::HandlerPtr WrapHTTPHandlerWithAccessLog(http::HandlerPtr handler,
                                                const std::string& frontendName) const;
  // The tracing settings; null without a tracing section.
  std::shared_ptr<middlewares::tracing::Tracing> GetTracingMiddleware() const {
    return settings_.tracingMiddleware;
  }
  http::HandlerPtr BuildRetryMiddleware(http::HandlerPtr handler, const configuration::Retry& retry,
                                        int countServers, const std::string& backendName) const;

  // --- the trees ---
  // The trees of a build from `configurations` (BuildHandlerTrees).
  HandlerTrees loadConfig(const types::Configurations& configurations) const;
  // One new tree per input, with a switcher over the default router and its certificate store
  // prepared (strict SNI, default and static certificates); also the trees of the start-up.
  EntryPointTrees buildServerEntryPoints() const;
  std::shared_ptr<mux::Router> buildDefaultHTTPRouter() const;
  // Wires one frontend on all its entry points; the returned steps run after all frontends.
  base::Result<std::vector<handlerPostConfig>> loadFrontendConfig(
      const std::string& providerName, const std::string& frontendName,
      const types::Configuration& config, EntryPointTrees& entryPoints,
      handlerCache& backendsHandlers, healthCheckSet& backendsHealthCheck) const;
  // Entry point -> (domain list -> certificate) from the providers' TLS lists.
  tls::EntryPointCertificates loadHTTPSConfiguration(
      const types::Configurations& configurations,
      const configuration::DefaultEntryPoints& defaultEntryPoints) const;

  // --- middleware chains ---
  // The entry-point chain, built once when the entry point is set up; it ends in the switcher.
  base::Result<std::vector<middlewares::ChainedHandlerPtr>> buildServerEntryPointMiddlewares(
      const std::string& serverEntryPointName) const;
  base::Result<frontendMiddlewares> buildMiddlewares(
      const std::string& frontendName, const types::Frontend& frontend,
      const reflect::Map<std::optional<types::Backend>>& backends,
      const std::string& entryPointName, const configuration::EntryPoint& entryPoint,
      const std::string& providerName) const;
  base::Result<middlewares::ChainedHandlerPtr> buildBasicAuthMiddleware(
      const std::vector<std::string>& users) const;
  // Entry-point name -> redirect handler, for every entry point that redirects elsewhere.
  base::Result<std::map<std::string, middlewares::ChainedHandlerPtr>> buildEntryPointRedirect()
      const;
  base::Result<middlewares::ChainedHandlerPtr> buildRedirectHandler(
      const std::string& srcEntryPointName, const types::Redirect& opt) const;

  // --- backend chain ---
  // The engine's backend-chain builder, the default of BuildBalancerMiddlewares.
  static base::Result<BalancerChain> buildBalancerMiddlewares(const Builder& b,
                                                              const std::string& frontendName,
                                                              const types::Frontend& frontend,
                                                              const types::Backend& backend,
                                                              http::HandlerPtr forwarder);
  base::Status configureLBServers(druvel::roundrobin::BalancerHandler& lb,
                                  const types::Backend& backend,
                                  const std::string& backendName) const;
  base::Result<http::HandlerPtr> buildForwarder(const std::string& entryPointName,
                                                const configuration::EntryPoint& entryPoint,
                                                const std::string& frontendName,
                                                const types::Frontend& frontend,
                                                modifyResponse responseModifier,
                                                const types::Backend& backend) const;
  base::Result<http::RoundTripperPtr> getRoundTripper(
      const std::string& entryPointName, bool passTLSCert,
      const std::optional<tls::TLS>& tlsOption) const;

  // --- the entry point's handler, for its HTTP server ---
  // The entry point's internal router: strict slash unless KeepTrailingSlash, no path cleaning,
  // the input's internal routes.
  std::shared_ptr<mux::Router> buildInternalRouter(const std::string& entryPointName) const;
  // What the entry point's HTTP server serves: the internal router, whose not-found handler is
  // the entry-point chain ending in `httpRouter`; a request that matches an internal route never
  // passes the entry-point chain.
  http::HandlerPtr buildEntryPointHandler(
      const std::string& entryPointName, http::HandlerPtr httpRouter,
      const std::vector<middlewares::ChainedHandlerPtr>& serverMiddlewares) const;

 private:
  // With the access log on, a chained handler inside the recorders (F, B); else unchanged.
  middlewares::ChainedHandlerPtr withChainRecorders(middlewares::ChainedHandlerPtr handler,
                                                    const std::string& frontend,
                                                    const std::string& backend) const;
  http::HandlerPtr withRecorders(http::HandlerPtr handler, const std::string& frontend,
                                 const std::string& backend) const;
  // Tracing settings that hold a tracer, or null.
  const middlewares::tracing::Tracing* tracingOn() const;
  bool metricsEnabled() const;

  const BuilderSettings& settings_;
};

// The reads and parses of an entry point's own default certificate: "failed to get cert file
// content: %v", "failed to get key file content: %v", "failed to load X509 key pair: %v".
base::Result<http::CertificatePtr> buildDefaultCertificate(
    const tls::Certificate& defaultCertificate);
// The frontend names of one configuration in ascending byte order.
std::vector<std::string> sortedFrontendNamesForConfig(const types::Configuration& configuration);
// Appends the frontend's route to the entry point's router (named after the frontend, before
// any rule is parsed) and adds every rule's matchers to it. Its priority: the frontend's when
// above 0, else the sum of the rules' lengths in bytes.
base::Result<types::ServerRoute> buildServerRoute(
    EntryPointTree& entryPoint, const std::string& frontendName, const types::Frontend& frontend,
    std::shared_ptr<rules::CNAMEFlattener> hostResolver);
// The route's path modifiers around `handler`; the request meets, from outside in: prefix strip
// by pattern, prefix strip, prefix add, path replace by pattern, path replace.
http::HandlerPtr buildMatcherMiddlewares(const types::ServerRoute& serverRoute,
                                         http::HandlerPtr handler);

// The error pages of a frontend (an error page on the frontend's own backend or on a missing
// backend is logged and left out) and the step that connects them to their backends.
base::Result<std::vector<std::shared_ptr<middlewares::errorpages::Handler>>>
buildErrorPagesMiddleware(const std::string& frontendName, const types::Frontend& frontend,
                          const reflect::Map<std::optional<types::Backend>>& backends,
                          const std::string& entryPointName, const std::string& providerName);
handlerPostConfig errorPagesPostConfig(
    std::vector<std::shared_ptr<middlewares::errorpages::Handler>> epHandlers);
// The white list of `whiteList` when it has ranges, else of the deprecated list, else none. Its
// X-Forwarded-For entries count only for peers that the entry point's forwarded-header
// settings trust.
base::Result<middlewares::ChainedHandlerPtr> buildIPWhiteLister(
    const std::optional<types::WhiteList>& whiteList, const std::vector<std::string>& wlRange,
    const configuration::EntryPoint& entryPoint);

// The default backend transport of a static configuration.
base::Result<std::shared_ptr<http::Transport>> createHTTPTransport(
    const configuration::GlobalConfiguration& globalConfiguration);
// The certificates of every readable entry ("Error while read RootCAs" for the others).
std::shared_ptr<const http::CertPool> createRootCACertPool(const tls::FilesOrContents& rootCAs);
// The entry point's certificates as client certificates, its client CA as the roots checking
// the backend; "no TLS provided" without TLS settings.
base::Result<http::TLSClientConfig> createClientTLSConfig(const std::string& entryPointName,
                                                          const std::optional<tls::TLS>& tlsOption);
base::Result<http::HandlerPtr> buildRateLimiter(http::HandlerPtr handler,
                                                const types::RateLimit& rlConfig);
base::Result<http::HandlerPtr> buildBufferingMiddleware(http::HandlerPtr handler,
                                                        const types::Buffering& config);
base::Result<http::HandlerPtr> buildMaxConn(http::HandlerPtr lb, const types::MaxConn& maxConns);
// None unless the backend checks a path and the static configuration has a HealthCheck section.
std::optional<healthcheck::Options> buildHealthCheckOptions(
    std::shared_ptr<druvel::roundrobin::BalancerHandler> lb, const std::string& backend,
    const std::optional<types::HealthCheck>& hc,
    const std::optional<configuration::HealthCheckConfig>& hcConfig);

}  // namespace korvane::server
