// korvane/server: the proxy server, the engine's top object. It takes the providers' dynamic
// configurations, builds one handler tree per entry point on its reload routine (internal
// routes, entry-point chain, swappable router, frontend chains, backend chains) and swaps each
// entry point's router in with one atomic store, while the entry points' listeners stay open.
// The node executor of a data node builds it, may replace BuildBalancerMiddlewares with a
// builder composed from the exported hooks below, and runs it.
//
// The record's fields carry the names of the engine's design. Apart from
// BuildBalancerMiddlewares they are the server's own state: only the server's operations (of
// this room) read and write them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "druvel/roundrobin/balancer.h"
#include "korvane/configuration/configuration.h"
#include "korvane/healthcheck/healthcheck.h"
#include "korvane/middlewares/chain.h"
#include "korvane/middlewares/errorpages/error_pages.h"
#include "korvane/middlewares/handler_switcher.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "korvane/provider/provider.h"
#include "korvane/rules/rules.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/safe.h"
#include "korvane/server/server_entrypoint_tls.h"
#include "korvane/tls/certificate_store.h"
#include "korvane/types/dynamic.h"
#include "mux/mux.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/waitgroup.h"
#include "platform/http/buffer_pool.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/http/transport.h"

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

// The connections taken over from an entry point's HTTP server (websockets, cleartext HTTP/2 and
// other upgrades): changed under the write lock, counted under the read lock. No other lock is
// taken while it is held.
struct hijackConnectionTracker {
  std::unordered_set<http::ConnPtr> conns;
  std::shared_mutex lock;

  void AddHijackedConnection(const http::ConnPtr& conn);
  void RemoveHijackedConnection(const http::ConnPtr& conn);
  // Returns once no taken-over connection is left (looking again every 500 ms), or the context's
  // error when it ends first.
  base::Status Shutdown(const base::Context& ctx);
  // Closes and forgets every tracked connection.
  void Close();

 private:
  // How many are tracked: the closed report of every ordinary connection skips the lock.
  std::atomic<size_t> count_{0};
};

// A running entry point. Its certificate side (certs, onDemandListener, tlsALPNGetter, inherited)
// is what every TLS handshake consults; the reload fills it and httpRouter, the entry-point
// set-up the HTTP server, the listener and the tracker.
struct serverEntryPoint : CertificateChoice {
  // The standard HTTP server; its cleartext-HTTP/2 wrapper (korvane/h2c) is a view over it made
  // when serving. Null until the set-up succeeded.
  std::unique_ptr<http::Server> httpServer;
  http::ListenerPtr listener;
  // The current router, swapped by every reload.
  std::shared_ptr<middlewares::HandlerSwitcher> httpRouter;
  // Null until the set-up succeeded.
  std::shared_ptr<server::hijackConnectionTracker> hijackConnectionTracker;

  // Graceful shutdown within the context's deadline, the HTTP server and the taken-over
  // connections in parallel; what is still open at the deadline is closed. Parts that were
  // never set up are skipped.
  void Shutdown(const base::Context& ctx);
};

using serverEntryPointMap = std::map<std::string, std::shared_ptr<serverEntryPoint>>;

// The reload's backend handler cache: entry point + provider + frontend hash -> the frontend's
// whole chain, and entry point + provider + backend name -> that backend's first backend chain.
using handlerCache = std::map<std::string, http::HandlerPtr, std::less<>>;
// A step run after all frontends of a reload are built, given its handler cache.
using handlerPostConfig = std::function<base::Status(const handlerCache& backendsHandlers)>;
// Changes a backend's response before it goes back to the client.
using modifyResponse = std::function<base::Status(http::Response& res)>;
// Entry point + provider + frontend hash -> the backend's health check.
using healthCheckSet = std::map<std::string, std::shared_ptr<healthcheck::BackendConfig>>;

// What a backend-chain builder returns: the chain and, when the backend is checked, its health
// check (filed and started by the reload).
struct BalancerChain {
  http::HandlerPtr handler;
  std::shared_ptr<healthcheck::BackendConfig> healthCheck;  // null: not checked
};

// Waits out one throttle interval; false when `stop` fired first.
using throttleWaitFunc = std::function<bool(base::Duration interval, const base::Chan<bool>& stop)>;
bool waitThrottleInterval(base::Duration interval, const base::Chan<bool>& stop);

// An entry point's HTTP server and its listener, prepared but not yet serving.
struct preparedServer {
  std::unique_ptr<http::Server> server;
  http::ListenerPtr listener;
};

// The three time-outs of every entry point's HTTP server.
struct serverTimeouts {
  base::Duration readTimeout{0};
  base::Duration writeTimeout{0};
  base::Duration idleTimeout{0};
};

class Server;
using BuildBalancerMiddlewaresFunc = std::function<base::Result<BalancerChain>(
    Server& server, const std::string& frontendName, const types::Frontend& frontend,
    const types::Backend& backend, http::HandlerPtr forwarder)>;

// The frontend chain of one frontend on one entry point, as the reload wires it.
struct frontendMiddlewares {
  std::vector<middlewares::ChainedHandlerPtr> handlers;  // outermost first
  modifyResponse responseModifier;                       // empty: none
  handlerPostConfig postConfig;                          // empty: none
};

class Server {
 public:
  // The record in its created state: channels, an empty configuration holder, the buffer and
  // routine pools and the default backend transport (a failure to attach HTTP/2 to it is logged
  // "failed to create HTTP transport: %v"). The services set up from the static configuration
  // (tracing, metrics back-ends, access log, key-value leadership) are added by the server's
  // construction on top of this.
  Server(configuration::GlobalConfiguration globalConfiguration,
         std::shared_ptr<provider::Provider> provider,
         std::map<std::string, EntryPoint> entryPoints);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- the record ---
  serverEntryPointMap serverEntryPoints;
  base::Chan<types::ConfigMessage> configurationChan{100};
  base::Chan<types::ConfigMessage> configurationValidatedChan{100};
  base::Chan<int> signals{1};
  base::Chan<bool> stopChan{1};
  std::shared_ptr<safe::Safe<types::Configurations>> currentConfigurations;
  std::map<std::string, base::Chan<types::ConfigMessage>> providerConfigUpdateMap;
  configuration::GlobalConfiguration globalConfiguration;
  std::shared_ptr<middlewares::accesslog::LogHandler> accessLoggerMiddleware;  // null: off
  std::shared_ptr<middlewares::tracing::Tracing> tracingMiddleware;            // null: none
  // Shared with the provider's routine, which may still use it while the server goes.
  std::shared_ptr<safe::Pool> routinesPool;
  std::shared_ptr<cluster::Leadership> leadership;  // only with a Cluster section
  http::RoundTripperPtr defaultForwardingRoundTripper;
  // Never null: without metrics back-ends an empty fan-out, which records nothing.
  std::shared_ptr<metrics::Registry> metricsRegistry;
  std::shared_ptr<provider::Provider> provider;
  std::vector<std::function<void(const types::Configuration&)>> configurationListeners;
  std::map<std::string, EntryPoint> entryPoints;
  http::BufferPoolPtr bufferPool;
  // Builds a backend's chain; the engine's own builder unless replaced before the server starts.
  BuildBalancerMiddlewaresFunc BuildBalancerMiddlewares;

  // --- lifecycle: NewServer, then Start (or StartWithContext), Stop, Close ---
  // Opens every entry point (all listeners are bound when it returns), then starts the intake
  // and reload loops, the provider and the signal loop. A failing entry point is reported at
  // the fatal level ("Error preparing server: ..."); the ones before it keep serving and the
  // rest of the start is abandoned.
  void Start();
  // Starts a routine that, once `ctx` ends, waits the request-accept grace time, then runs Stop
  // and Close; then Start. The server must not be destroyed before that routine has finished.
  void StartWithContext(const base::Context& ctx);
  // Blocks until Stop has finished; at once after Close.
  void Wait();
  // Shuts every entry point down gracefully and in parallel, each within the grace time-out,
  // then puts true into stopChan. A Start under way is finished first; a Start that comes
  // after it opens nothing.
  void Stop();
  // Releases everything else: push metrics, the routine pool with every loop and provider
  // routine, the channels, then waits for the provider's Provide; the access log last. A Close
  // that takes longer than closeWatchdogTimeout ends the process.
  void Close();
  // `listener` runs after every reload with the message's configuration.
  void AddListener(std::function<void(const types::Configuration&)> listener);

  // --- entry-point servers ---
  // Sets up and starts every entry point, in map order; false when one failed (reported at the
  // fatal level), the ones before it serving.
  bool startHTTPServers();
  // Prepares one entry point and installs its tracker; false when it failed (reported at the
  // fatal level).
  bool setupServerEntryPoint(const std::string& newServerEntryPointName,
                             const std::shared_ptr<serverEntryPoint>& newServerEntryPoint);
  base::Result<preparedServer> prepareServer(
      const std::string& entryPointName, const configuration::EntryPoint& entryPoint,
      const std::shared_ptr<serverEntryPoint>& serverEntryPoint,
      const std::vector<middlewares::ChainedHandlerPtr>& serverMiddlewares);
  // Serves until the entry point's server is shut down; run on a routine of its own.
  void startServer(const std::shared_ptr<serverEntryPoint>& serverEntryPoint);

  // --- provider intake ---
  void startProvider();
  void listenProviders(const base::Chan<bool>& stop);
  void preLoadConfiguration(const types::ConfigMessage& configMsg);
  void defaultConfigurationValues(types::Configuration* configuration) const;
  void configureFrontends(reflect::Map<std::optional<types::Frontend>>& frontends) const;
  // The names that are entry points of the server and those that are not, in input order.
  std::pair<std::vector<std::string>, std::vector<std::string>> filterEntryPoints(
      const std::vector<std::string>& entryPoints) const;
  void throttleProviderConfigReload(base::Duration throttle,
                                    base::Chan<types::ConfigMessage> publish,
                                    base::Chan<types::ConfigMessage> in,
                                    const base::Chan<bool>& stop);
  void listenConfigurations(const base::Chan<bool>& stop);
  void listenSignals(const base::Chan<bool>& stop);

  // Worker threads of each entry point's HTTP server, set before Start; 0 shares the process's
  // workers (one per core).
  int EntryPointWorkers = 0;
  // How a throttle waits out its interval; tests drive it by hand.
  throttleWaitFunc throttleWait = waitThrottleInterval;
  // How long Close may take before the watchdog ends the process.
  base::Duration closeWatchdogTimeout = std::chrono::seconds(10);

  // --- exported hooks, for a replacement BuildBalancerMiddlewares ---
  // The balancer over the backend's servers, forwarding to `forwarder`.
  base::Result<std::shared_ptr<druvel::roundrobin::BalancerHandler>> BuildLoadBalancer(
      const std::string& frontendName, const std::string& backendName,
      const types::Backend& backend, http::HandlerPtr forwarder);
  // A copy: changing it changes nothing in the server.
  configuration::GlobalConfiguration GetGlobalConfiguration() const { return globalConfiguration; }
  // The shared transport, for health checks.
  http::RoundTripperPtr GetDefaultForwardingRoundTripper() const {
    return defaultForwardingRoundTripper;
  }
  // With the access log on, `handler` inside the recorders (frontendName, "Korvane").
  http::HandlerPtr WrapHTTPHandlerWithAccessLog(http::HandlerPtr handler,
                                                const std::string& frontendName) const;
  // The tracing settings; null without a tracing section.
  std::shared_ptr<middlewares::tracing::Tracing> GetTracingMiddleware() const {
    return tracingMiddleware;
  }
  http::HandlerPtr BuildRetryMiddleware(http::HandlerPtr handler, const configuration::Retry& retry,
                                        int countServers, const std::string& backendName) const;

  // --- reload (called on the reload routine, one at a time) ---
  // Merges the message into the configurations in force, builds every entry point's new tree
  // and swaps it in, then replaces the configurations and calls the listeners.
  void loadConfiguration(const types::ConfigMessage& configMsg);
  // The new entry points of a build from `configurations`.
  serverEntryPointMap loadConfig(const types::Configurations& configurations,
                                 const configuration::GlobalConfiguration& globalConfiguration);
  // One new entry point per input, with a switcher over the default router and its certificate
  // store prepared (strict SNI, default and static certificates); also the entry points of the
  // start-up.
  serverEntryPointMap buildServerEntryPoints();
  std::shared_ptr<mux::Router> buildDefaultHTTPRouter() const;
  // Wires one frontend on all its entry points; the returned steps run after all frontends.
  base::Result<std::vector<handlerPostConfig>> loadFrontendConfig(
      const std::string& providerName, const std::string& frontendName,
      const types::Configuration& config, serverEntryPointMap& entryPoints,
      handlerCache& backendsHandlers, healthCheckSet& backendsHealthCheck);
  // Entry point -> (domain list -> certificate) from the providers' TLS lists.
  tls::EntryPointCertificates loadHTTPSConfiguration(
      const types::Configurations& configurations,
      const configuration::DefaultEntryPoints& defaultEntryPoints);
  void postLoadConfiguration();

  // --- middleware chains ---
  // The entry-point chain, built once when the entry point is set up; it ends in the switcher.
  base::Result<std::vector<middlewares::ChainedHandlerPtr>> buildServerEntryPointMiddlewares(
      const std::string& serverEntryPointName, const serverEntryPoint& entryPoint);
  base::Result<frontendMiddlewares> buildMiddlewares(
      const std::string& frontendName, const types::Frontend& frontend,
      const reflect::Map<std::optional<types::Backend>>& backends,
      const std::string& entryPointName, const configuration::EntryPoint& entryPoint,
      const std::string& providerName);
  base::Result<middlewares::ChainedHandlerPtr> buildBasicAuthMiddleware(
      const std::vector<std::string>& users) const;
  // Entry-point name -> redirect handler, for every entry point that redirects elsewhere.
  base::Result<std::map<std::string, middlewares::ChainedHandlerPtr>> buildEntryPointRedirect();
  base::Result<middlewares::ChainedHandlerPtr> buildRedirectHandler(
      const std::string& srcEntryPointName, const types::Redirect& opt);

  // --- backend chain ---
  // The engine's backend-chain builder, the default of BuildBalancerMiddlewares.
  static base::Result<BalancerChain> buildBalancerMiddlewares(Server& s,
                                                              const std::string& frontendName,
                                                              const types::Frontend& frontend,
                                                              const types::Backend& backend,
                                                              http::HandlerPtr forwarder);
  base::Status configureLBServers(druvel::roundrobin::BalancerHandler& lb,
                                  const types::Backend& backend, const std::string& backendName);
  base::Result<http::HandlerPtr> buildForwarder(const std::string& entryPointName,
                                                const configuration::EntryPoint& entryPoint,
                                                const std::string& frontendName,
                                                const types::Frontend& frontend,
                                                modifyResponse responseModifier,
                                                const types::Backend& backend);
  base::Result<http::RoundTripperPtr> getRoundTripper(const std::string& entryPointName,
                                                      bool passTLSCert,
                                                      const std::optional<tls::TLS>& tlsOption);

  // --- the entry point's handler, for its HTTP server ---
  // The entry point's internal router: strict slash unless KeepTrailingSlash, no path cleaning,
  // the input's internal routes.
  std::shared_ptr<mux::Router> buildInternalRouter(const std::string& entryPointName);
  // What the entry point's HTTP server serves: the internal router, whose not-found handler is
  // the entry-point chain ending in the switcher; a request that matches an internal route never
  // passes the entry-point chain.
  http::HandlerPtr buildEntryPointHandler(
      const std::string& entryPointName, const serverEntryPoint& entryPoint,
      const std::vector<middlewares::ChainedHandlerPtr>& serverMiddlewares);

  // The request statistics recorder that every entry point with API statistics feeds; made by
  // the first entry-point chain that needs it.
  std::shared_ptr<middlewares::StatsRecorder> statsRecorder;

 private:
  // Per provider, the configuration of the newest message that entered its throttle: a
  // message equal to it is dropped before the throttle.
  std::map<std::string, std::shared_ptr<const types::Configuration>> lastThrottled_;
  base::WaitGroup servingRoutines_;  // one per entry point that serves
  // Start and Stop one at a time: a stop (an ended context, a signal) may come while the entry
  // points are still being opened.
  std::mutex lifecycleMutex_;
  bool stopped_ = false;             // under lifecycleMutex_
  base::WaitGroup stopSequence_;     // the routine of StartWithContext
  base::WaitGroup providerRoutine_;  // the provider's Provide

  // With the access log on, a chained handler inside the recorders (F, B); else unchanged.
  middlewares::ChainedHandlerPtr withChainRecorders(middlewares::ChainedHandlerPtr handler,
                                                    const std::string& frontend,
                                                    const std::string& backend) const;
  http::HandlerPtr withRecorders(http::HandlerPtr handler, const std::string& frontend,
                                 const std::string& backend) const;
  // Tracing settings that hold a tracer, or null.
  const middlewares::tracing::Tracing* tracingOn() const;
  bool metricsEnabled() const;
};

// NewServer in its full form: the record of the constructor, then SIGUSR1 delivered to
// `signals`, the API's live configurations, tracing, the metrics back-ends (Prometheus,
// Datadog, StatsD, InfluxDB, each when configured), the access log. Never fails: a part that
// cannot be set up is logged and left out.
std::unique_ptr<Server> NewServer(configuration::GlobalConfiguration globalConfiguration,
                                  std::shared_ptr<provider::Provider> provider,
                                  std::map<std::string, EntryPoint> entryPoints);

// Runs `fn` on a protected routine of its own counted by `wg` (on the calling thread when no
// thread can be made).
void goCounted(base::WaitGroup& wg, std::function<void()> fn);

// Read and write time-outs from RespondingTimeouts (none without it); the idle time-out from the
// deprecated top-level IdleTimeout when positive (with a warning), else from RespondingTimeouts
// (zero: none), else 180 s.
serverTimeouts buildServerTimeouts(const configuration::GlobalConfiguration& globalConfig);
// The PROXY protocol in front of `listener`, for the peers of TrustedIPs (all with Insecure).
base::Result<http::ListenerPtr> buildProxyProtocolListener(
    const configuration::EntryPoint& entryPoint, http::ListenerPtr listener);
// The defaults of every backend's balancer: an invalid method becomes "wrr" (keeping its
// stickiness), the deprecated Sticky becomes a Stickiness with the cookie "_KORVANE_BACKEND".
void configureBackends(reflect::Map<std::optional<types::Backend>>& backends);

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
    serverEntryPoint& entryPoint, const std::string& frontendName, const types::Frontend& frontend,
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
