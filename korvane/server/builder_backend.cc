// The backend side of a frontend's handler tree: the forwarder and its transport, the load
// balancer over the backend's servers, the backend's protective layers and its health check.
#include <algorithm>

#include "druvel/buffer/buffer.h"
#include "druvel/connlimit/connlimit.h"
#include "druvel/ratelimit/tokenlimiter.h"
#include "druvel/roundrobin/rebalancer.h"
#include "druvel/roundrobin/round_robin.h"
#include "druvel/utils/source.h"
#include "korvane/log/log.h"
#include "korvane/metrics/metrics.h"
#include "korvane/middlewares/accesslog/logdata.h"
#include "korvane/middlewares/circuit_breaker.h"
#include "korvane/middlewares/empty_backend_handler.h"
#include "korvane/middlewares/metrics.h"
#include "korvane/middlewares/pipelining/pipelining.h"
#include "korvane/middlewares/retry.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "korvane/server/builder.h"
#include "korvane/server/cookie/cookie.h"
#include "korvane/server/header.h"
#include "platform/base/panic.h"
#include "platform/base/strings.h"

namespace korvane::server {

namespace {

// Turns a backend's configuration into the handlers its requests cross, working from the inside
// out. buildForwarder makes the innermost handler, which sends requests over a transport from
// getRoundTripper. buildBalancerMiddlewares gives such a handler to BuildLoadBalancer, puts a
// guard for an empty backend in front of the balancer, and then wraps the result in the layers of
// a BackendLayers list, one after another. A layer that is not configured returns a null handler
// and is skipped, while a layer that returns an error ends the build. The health check, if there
// is one, holds the same balancer object as the handler chain, so both work on one set of servers.
constexpr std::string_view kKorvane = "Korvane";

}  // namespace

// The order is from the inside out, because buildBalancerMiddlewares wraps the handler in list
// order: the rate limit sits next to the empty-backend guard and the circuit breaker is outermost.
// Moving an entry changes behaviour. With retry outside the two limits, each attempt passes
// through them again, and the circuit breaker sees the outcome only after the retries are done.
BackendLayers DefaultBackendLayers() {
  BackendLayers layers;
  layers.push_back({
      .name = "rate limit",
      .build = [](const BackendLayerInput& in,
                  const http::HandlerPtr& next) -> base::Result<http::HandlerPtr> {
        const auto& rateLimit = in.frontend.RateLimit;
        // A null handler is how a layer says that it does not apply; it is not an error, and the
        // caller goes on with the handler it already had. A rate limit with no rates counts as not
        // configured.
        if (!rateLimit || rateLimit->RateSet.empty()) {
          return http::HandlerPtr();
        }
        auto rateLimiter = buildRateLimiter(next, *rateLimit);
        if (!rateLimiter) {
          return base::Errorf("error creating rate limiter: %v", rateLimiter.error());
        }
        return rateLimiter;
      },
      .span = "Rate limit",
      .accessLogLabel = "rate limit for %s",
  });
  // No span is set here, so this layer is named in the access log but gets no tracing wrapper of
  // its own.
  layers.push_back({
      .name = "connection limit",
      .build = [](const BackendLayerInput& in,
                  const http::HandlerPtr& next) -> base::Result<http::HandlerPtr> {
        const auto& maxConn = in.backend.MaxConn;
        // An amount of 0 means that no limit is wanted, not that every connection is refused.
        if (!maxConn || maxConn->Amount == 0) {
          return http::HandlerPtr();
        }
        // buildMaxConn says "Creating load-balancer connection limit" once the extractor is made.
        return buildMaxConn(next, *maxConn);
      },
      .accessLogLabel = "connection limit for %s",
  });
  layers.push_back({
      .name = "retry",
      .build = [](const BackendLayerInput& in,
                  const http::HandlerPtr& next) -> base::Result<http::HandlerPtr> {
        // Unlike the other layers, this one is switched on by the global configuration, so it
        // applies to all backends or to none.
        const auto& retry = in.builder.GetGlobalConfiguration().Retry;
        if (!retry) {
          return http::HandlerPtr();
        }
        // Serves as the number of attempts when the retry settings give none; see
        // BuildRetryMiddleware.
        int countServers = static_cast<int>(in.backend.Servers.size());
        return in.builder.BuildRetryMiddleware(next, *retry, countServers, in.frontend.Backend);
      },
      .span = "Retry",
  });
  // Has neither a span nor an access log label, so the built handler goes into the chain without
  // any extra wrapper.
  layers.push_back({
      .name = "buffering",
      .build = [](const BackendLayerInput& in,
                  const http::HandlerPtr& next) -> base::Result<http::HandlerPtr> {
        if (!in.backend.Buffering) {
          return http::HandlerPtr();
        }
        auto buffered = buildBufferingMiddleware(next, *in.backend.Buffering);
        if (!buffered) {
          return base::Errorf("error setting up buffering middleware: %s", buffered.error());
        }
        return buffered;
      },
  });
  layers.push_back({
      .name = "circuit breaker",
      .build = [](const BackendLayerInput& in,
                  const http::HandlerPtr& next) -> base::Result<http::HandlerPtr> {
        if (!in.backend.CircuitBreaker) {
          return http::HandlerPtr();
        }
        // The one expression is used twice below: as the breaker's own expression and to make the
        // options it is created with.
        const std::string& expression = in.backend.CircuitBreaker->Expression;
        log::Debugf("Creating circuit breaker %s", expression);
        auto circuitBreaker = middlewares::NewCircuitBreaker(
            next, expression, {middlewares::NewCircuitBreakerOptions(expression)});
        if (!circuitBreaker) {
          return base::Errorf("error creating circuit breaker: %v", circuitBreaker.error());
        }
        // The breaker comes back as its own pointer type, so it is converted to the general
        // handler pointer that all layers return.
        return http::HandlerPtr(std::move(*circuitBreaker));
      },
      .span = "Circuit breaker",
  });
  return layers;
}

// Swaps only the factory. The layer keeps its place in the list, its name, its span and its access
// log label, so the new handler is wrapped and reported just as the old one was. If two layers
// shared a name, only the first would be changed.
void ReplaceBackendLayer(BackendLayers& layers, std::string_view name, BackendLayerFactory build) {
  auto it = std::ranges::find(layers, name, &BackendLayer::name);
  if (it == layers.end()) {
    // A caller's mistake, not the configuration's: the names are the code's own.
    throw base::Panic(base::Sprintf("no backend layer named %q", name));
  }
  it->build = std::move(build);
}

// Gives the order in which a request meets the layers, which is the reverse of the list, so the
// walk starts at the end. The default list begins with the circuit breaker and its span, then
// buffering, then retry. It describes the list alone: a layer appears even if a given backend's
// configuration would leave it out, and a label such as "rate limit for %s" is printed with its %s
// unfilled.
std::string DescribeBackendLayers(const BackendLayers& layers) {
  std::string out;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    out += it->name;
    std::vector<std::string> around;
    if (!it->span.empty()) {
      around.push_back(base::Sprintf("span %q", it->span));
    }
    if (!it->accessLogLabel.empty()) {
      around.push_back(base::Sprintf("access log %q", it->accessLogLabel));
    }
    if (!around.empty()) {
      out += " (" + base::strings::Join(around, ", ") + ")";
    }
    out += " > ";
  }
  // These two are not in the list, since buildBalancerMiddlewares always puts them innermost; keep
  // this text in step with that method.
  return out + "empty-backend guard > load balancer";
}

// Builds the balancer first, then the optional health check, then the layers around the guard. The
// result carries the outermost handler together with the health check, whose pointer stays null
// when none is configured. On an error nothing of the partly built chain is returned.
base::Result<BalancerChain> Builder::buildBalancerMiddlewares(const std::string& frontendName,
                                                              const types::Frontend& frontend,
                                                              const types::Backend& backend,
                                                              http::HandlerPtr forwarder,
                                                              const BackendLayers& layers) const {
  const std::string& backendName = frontend.Backend;
  auto lb = BuildLoadBalancer(frontendName, backendName, backend, std::move(forwarder));
  if (!lb) {
    return lb.error();
  }

  BalancerChain chain;
  // No value means that there is nothing to check, which is a normal case. The balancer pointer is
  // copied here because the guard below needs it as well.
  if (auto hcOpts = buildHealthCheckOptions(*lb, backendName, backend.HealthCheck,
                                            settings_.globalConfiguration.HealthCheck)) {
    log::Debugf("Setting up backend health check %s", hcOpts->String());
    // buildHealthCheckOptions does not set a transport, so it has to be filled in before the
    // options are moved into the backend config.
    hcOpts->Transport = settings_.defaultForwardingRoundTripper;
    chain.healthCheck = std::make_shared<healthcheck::BackendConfig>(
        healthcheck::NewBackendConfig(std::move(*hcOpts), backendName));
  }

  // The guard shares the balancer and stands directly in front of it, inside all the layers, so
  // what it answers for an empty backend still passes back through retry, limits and circuit
  // breaker.
  http::HandlerPtr handler = std::make_shared<middlewares::EmptyBackendHandler>(*lb);
  // Null when tracing is absent or disabled; it is handed to the span wrapper as it is.
  const middlewares::tracing::Tracing* tracing = tracingOn();
  const BackendLayerInput in{*this, frontendName, frontend, backend};
  for (const BackendLayer& layer : layers) {
    auto built = layer.build(in, handler);
    if (!built) {
      return built.error();
    }
    // The layer is not configured. Skipping here also leaves out its span and access log
    // recorders, which would otherwise report a layer that does not exist.
    if (*built == nullptr) {
      continue;
    }
    // From here on this handler is the one the next layer wraps, so the last layer built ends up
    // outermost.
    handler = std::move(*built);
    if (!layer.span.empty()) {
      handler = middlewares::tracing::NewHTTPHandlerWrapper(tracing, layer.span, std::move(handler),
                                                            false);
    }
    if (!layer.accessLogLabel.empty()) {
      // The label is used as a format and needs exactly one %s: "rate limit for %s" with a
      // frontend named web is logged as "rate limit for web". The recorders go outside the span
      // wrapper, and the backend is recorded as the proxy itself, not as the configured backend.
      handler = withRecorders(std::move(handler), base::Sprintf(layer.accessLogLabel, frontendName),
                              std::string(kKorvane));
    }
  }

  chain.handler = std::move(handler);
  return chain;
}

// Creates the balancer that the configured method asks for and fills it with the backend's
// servers. The forwarder is wrapped in access log recorders first, so requests that reach it are
// recorded under the frontend's and the backend's own names.
base::Result<std::shared_ptr<druvel::roundrobin::BalancerHandler>> Builder::BuildLoadBalancer(
    const std::string& frontendName, const std::string& backendName, const types::Backend& backend,
    http::HandlerPtr forwarder) const {
  namespace rr = druvel::roundrobin;
  http::HandlerPtr next = withRecorders(std::move(forwarder), frontendName, backendName);

  // A plain round robin is needed in both cases: Drr puts a rebalancer around it, and Wrr uses it
  // directly unless sessions are sticky.
  auto rrLB = rr::RoundRobin::New(next);
  if (!rrLB) {
    return rrLB.error();
  }

  // Stays null without stickiness, and the branches below test it for that. The cookie name is
  // derived from the configured name and the backend's name.
  std::shared_ptr<const rr::StickySession> sticky;
  std::string cookieName;
  if (backend.LoadBalancer && backend.LoadBalancer->Stickiness) {
    cookieName = cookie::GetName(backend.LoadBalancer->Stickiness->CookieName, backendName);
    sticky = rr::NewStickySession(cookieName);
  }

  auto [lbMethod, methodErr] = types::NewLoadBalancerMethod(backend.LoadBalancer);
  // Despite its name, methodErr is a status that is false on failure, so this is the branch for a
  // method that could not be loaded.
  if (!methodErr) {
    return base::Errorf("error loading load balancer method '%+v' for frontend %s: %v",
                        backend.LoadBalancer, frontendName, methodErr.error());
  }

  std::shared_ptr<rr::BalancerHandler> lb;
  switch (lbMethod) {
    case types::LoadBalancerMethod::Drr: {
      log::Debug("Creating load-balancer drr");
      std::vector<rr::RebalancerOption> options;
      if (sticky) {
        log::Debugf("Sticky session with cookie %v", cookieName);
        // Stickiness goes to the rebalancer, which is the balancer that requests meet, and not to
        // the round robin inside it.
        options.push_back(rr::RebalancerStickySession(sticky));
      }
      auto rebalancer = rr::NewRebalancer(*rrLB, options);
      if (!rebalancer) {
        return rebalancer.error();
      }
      lb = std::move(*rebalancer);
      break;
    }
    case types::LoadBalancerMethod::Wrr: {
      log::Debug("Creating load-balancer wrr");
      if (sticky) {
        log::Debugf("Sticky session with cookie %v", cookieName);
        // The sticky option is given at construction, so a second round robin is made over the
        // same handler and takes the place of the first. No servers have been added yet, so none
        // are lost.
        auto stickyLB = rr::RoundRobin::New(next, {rr::EnableStickySession(sticky)});
        if (!stickyLB) {
          return stickyLB.error();
        }
        rrLB = std::move(stickyLB);
      }
      lb = *rrLB;
      break;
    }
    default:
      // Reached when the method was loaded without error but has no balancer here. The lookup uses
      // the enum value as an index, so the name table must follow the order of the enum.
      return base::Errorf("invalid load-balancing method %q",
                          types::kLoadBalancerMethodNames.at(static_cast<size_t>(lbMethod)));
  }

  // Servers are added only now, through the final balancer, so that a rebalancer or a sticky
  // replacement learns of them. Adding them to the first round robin would lose them when it is
  // replaced.
  if (auto st = configureLBServers(*lb, backend, backendName); !st) {
    return base::Errorf("error configuring load balancer for frontend %s: %v", frontendName,
                        st.error());
  }
  return lb;
}

// Stops at the first server whose URL does not parse or that the balancer refuses, and the error
// then fails the whole backend. A backend without servers succeeds and leaves the balancer empty,
// which is the case the guard in front of it is there for.
base::Status Builder::configureLBServers(druvel::roundrobin::BalancerHandler& lb,
                                         const types::Backend& backend,
                                         const std::string& backendName) const {
  for (const auto& [name, srv] : backend.Servers) {
    auto u = http::Parse(srv.URL);
    if (!u) {
      return base::Errorf("error parsing server URL %s: %v", srv.URL, u.error());
    }
    log::Debugf("Creating server %s at %s with weight %d", name, u->String(), srv.Weight);
    if (auto st = lb.UpsertServer(*u, {druvel::roundrobin::Weight(srv.Weight)}); !st) {
      return base::Errorf("error adding server %s to load balancer: %v", srv.URL, st.error());
    }
    // Marks the server as up from the start. The label is the URL as configured, not the parsed
    // form that was logged, so other code must use the same text to reach this series.
    settings_.metricsRegistry->BackendServerUpGauge()
        ->With({"backend", backendName, "url", srv.URL})
        ->Set(1);
  }
  return base::Status();
}

// Chooses the transport, the header rewriter and the flush interval, creates the forwarder from
// them, and then wraps it with tracing if that is on and with pipelining in every case. An error
// in any of the settings is returned with the frontend's name in it.
base::Result<http::HandlerPtr> Builder::buildForwarder(const std::string& entryPointName,
                                                       const configuration::EntryPoint& entryPoint,
                                                       const std::string& frontendName,
                                                       const types::Frontend& frontend,
                                                       modifyResponse responseModifier,
                                                       const types::Backend& backend) const {
  namespace fwd = druvel::forward;
  auto roundTripper = getRoundTripper(entryPointName, frontend.PassTLSCert, entryPoint.TLS);
  if (!roundTripper) {
    return base::Errorf("failed to create RoundTripper for frontend %s: %v", frontendName,
                        roundTripper.error());
  }

  // Without settings (the effective configuration always has them) nobody is trusted.
  std::shared_ptr<const fwd::ReqRewriter> rewriter;
  if (entryPoint.ForwardedHeaders) {
    auto r = NewHeaderRewriter(entryPoint.ForwardedHeaders->TrustedIPs,
                               entryPoint.ForwardedHeaders->Insecure);
    if (!r) {
      return base::Errorf("error creating rewriter for frontend %s: %v", frontendName, r.error());
    }
    rewriter = std::move(*r);
  } else {
    rewriter = std::make_shared<const headerRewriter>(fwd::Hostname(), false, nullptr);
  }

  // Zero is what the forwarder gets when the backend has no response forwarding settings. If the
  // settings exist, their interval must parse: a bad value fails the build here, whereas a bad
  // health check interval is only logged.
  base::Duration flushInterval{0};
  if (backend.ResponseForwarding) {
    varsk::parse::Duration d;
    if (auto st = d.Set(backend.ResponseForwarding->FlushInterval); !st) {
      return base::Errorf("error creating flush interval for frontend %s: %v", frontendName,
                          st.error());
    }
    flushInterval = d.Std();
  }

  // The response modifier may be empty, which is what a frontend gets when it has neither security
  // nor custom headers. The buffer pool comes from the settings and is shared by all forwarders
  // built here.
  auto fwdr = fwd::Forwarder::New({
      fwd::Stream(true),
      fwd::PassHostHeader(frontend.PassHostHeader),
      fwd::RoundTripper(std::move(*roundTripper)),
      fwd::Rewriter(std::move(rewriter)),
      fwd::ResponseModifier(std::move(responseModifier)),
      fwd::BufferPool(settings_.bufferPool),
      fwd::StreamingFlushInterval(flushInterval),
      // The server never sees the end of a connection it handed over: the entry point's tracker
      // of hijacked connections learns it from here.
      fwd::WebsocketConnectionClosedHook([](const http::Request&, const http::ConnPtr& conn) {
        if (conn) {
          conn->ReportClosed();
        }
      }),
  });
  if (!fwdr) {
    return base::Errorf("error creating forwarder for frontend %s: %v", frontendName, fwdr.error());
  }

  http::HandlerPtr handler = std::move(*fwdr);
  // The tracing middleware is chained directly in front of the forwarder, inside pipelining and
  // below the balancer, so it runs for each request the balancer passes on, retries included.
  if (const auto* tracing = tracingOn()) {
    handler = middlewares::NewChain(
        {tracing->NewForwarderMiddleware(frontendName, frontend.Backend)}, std::move(handler));
  }
  return middlewares::pipelining::NewPipelining(std::move(handler));
}

// Frontends that do not pass a TLS certificate share the one default transport. For the others
// each call makes a new transport with its own TLS configuration, so the shared one is never
// altered for a single frontend.
base::Result<http::RoundTripperPtr> Builder::getRoundTripper(
    const std::string& entryPointName, bool passTLSCert,
    const std::optional<tls::TLS>& tlsOption) const {
  const configuration::GlobalConfiguration& globalConfiguration = settings_.globalConfiguration;
  if (!passTLSCert) {
    return settings_.defaultForwardingRoundTripper;
  }
  auto tlsConfig = createClientTLSConfig(entryPointName, tlsOption);
  if (!tlsConfig) {
    return base::Errorf("failed to create TLSClientConfig: %v", tlsConfig.error());
  }
  // Has to be copied here because SetTLSConfig below replaces the TLS configuration that
  // createHTTPTransport made from the global settings.
  tlsConfig->InsecureSkipVerify = globalConfiguration.InsecureSkipVerify;

  auto transport = createHTTPTransport(globalConfiguration);
  if (!transport) {
    return base::Errorf("failed to create HTTP transport: %v", transport.error());
  }
  // Replaces the HTTP/2 offer too: such a frontend speaks HTTP/1.1 to its backends over TLS.
  if (auto st = (*transport)->SetTLSConfig(std::move(*tlsConfig)); !st) {
    return base::Errorf("failed to create HTTP transport: %v", st.error());
  }
  return http::RoundTripperPtr(std::move(*transport));
}

// Builds the TLS settings for talking to a backend from those of the entry point. The two kinds of
// input are treated differently: a certificate pair that does not load is skipped, but a CA file
// that cannot be read or parsed is an error. An entry point without TLS is an error too.
base::Result<http::TLSClientConfig> createClientTLSConfig(
    const std::string& entryPointName, const std::optional<tls::TLS>& tlsOption) {
  if (!tlsOption) {
    return base::Error("no TLS provided");
  }
  http::TLSClientConfig config;
  // The entry point's certificates become the client certificates shown to the backend; a pair
  // that does not load is left out, as the entry point's own TLS set-up leaves it out.
  for (const tls::Certificate& c : tlsOption->Certificates) {
    auto certPEM = c.CertFile.Read();
    auto keyPEM = c.KeyFile.Read();
    // FromPEM is called only to check that the two halves form a usable pair; its result is
    // dropped, and the PEM text itself is what gets stored.
    if (!certPEM || !keyPEM || !http::Certificate::FromPEM(*certPEM, *keyPEM)) {
      log::Debugf("Certificate %s of entry point %s left out of the client certificates",
                  c.getTruncatedCertificateName(), entryPointName);
      continue;
    }
    config.Certificates.push_back({std::move(*certPEM), std::move(*keyPEM)});
  }

  tls::ClientCA clientCA = effectiveClientCA(*tlsOption, "client TLS");
  // The entry point's client CA files become the roots against which the backend's certificate is
  // checked. Without such files RootCAs is left unset.
  if (!clientCA.Files.empty()) {
    auto pool = std::make_shared<http::CertPool>();
    for (const tls::FileOrContent& caFile : clientCA.Files) {
      auto data = caFile.Read();
      if (!data) {
        return data.error();
      }
      if (!pool->AppendCertsFromPEM(*data)) {
        return base::Errorf("invalid certificate(s) in %s", caFile);
      }
    }
    config.RootCAs = std::move(pool);
  }
  return config;
}

// Makes a transport from fixed timeouts and the global configuration, with the proxy taken from
// the environment. Each call returns a separate transport, which the caller may change further, as
// getRoundTripper does.
base::Result<std::shared_ptr<http::Transport>> createHTTPTransport(
    const configuration::GlobalConfiguration& globalConfiguration) {
  http::TransportOptions options;
  options.Proxy = http::ProxyFromEnvironment();
  options.DialTimeout = std::chrono::seconds(30);
  options.KeepAlive = std::chrono::seconds(30);
  options.IdleConnTimeout = std::chrono::seconds(90);
  options.TLSHandshakeTimeout = std::chrono::seconds(10);
  options.ExpectContinueTimeout = std::chrono::seconds(1);
  options.MaxIdleConnsPerHost = globalConfiguration.MaxIdleConnsPerHost;
  // The settings replace both values together, so a DialTimeout from here takes the place of the
  // 30 seconds above. The other timeouts stay fixed.
  if (const auto& timeouts = globalConfiguration.ForwardingTimeouts) {
    options.DialTimeout = timeouts->DialTimeout.Std();
    options.ResponseHeaderTimeout = timeouts->ResponseHeaderTimeout.Std();
  }
  // Backend URLs of scheme "h2c" need no registration: the transport speaks HTTP/2 with prior
  // knowledge over plain TCP for them and sends the request with scheme "http".
  if (globalConfiguration.InsecureSkipVerify) {
    options.TLSClient = http::TLSClientConfig{.InsecureSkipVerify = true};
  }
  if (!globalConfiguration.RootCAs.empty()) {
    options.TLSClient =
        http::TLSClientConfig{.RootCAs = createRootCACertPool(globalConfiguration.RootCAs)};
  }
  auto transport = http::Transport::New(std::move(options));
  if (!transport) {
    return transport.error();
  }
  // HTTP/2 is set up on the finished transport, after the TLS options are in place. A failure here
  // gives up the transport.
  if (auto st = (*transport)->ConfigureHTTP2(); !st) {
    return st.error();
  }
  return transport;
}

// Reads as many root certificates as it can. A source that cannot be read is logged and skipped,
// unlike in createClientTLSConfig, where it ends the build. The result is never null, but the pool
// is empty if nothing could be read.
std::shared_ptr<const http::CertPool> createRootCACertPool(const tls::FilesOrContents& rootCAs) {
  auto roots = std::make_shared<http::CertPool>();
  for (const tls::FileOrContent& cert : rootCAs) {
    auto certContent = cert.Read();
    if (!certContent) {
      log::Error("Error while read RootCAs", certContent.error());
      continue;
    }
    roots->AppendCertsFromPEM(*certContent);
  }
  return roots;
}

// Wraps a handler so that failed requests are tried again, and tells the metrics and the access
// log about retries where these are in use. Neither listener is required, so the list may be
// empty.
http::HandlerPtr Builder::BuildRetryMiddleware(http::HandlerPtr handler,
                                               const configuration::Retry& retry, int countServers,
                                               const std::string& backendName) const {
  auto retryListeners = std::make_shared<middlewares::RetryListeners>();
  if (metricsEnabled()) {
    retryListeners->push_back(
        middlewares::NewMetricsRetryListener(*settings_.metricsRegistry, backendName));
  }
  if (settings_.accessLoggerMiddleware) {
    retryListeners->push_back(std::make_shared<middlewares::accesslog::SaveRetries>());
  }
  // One attempt per server unless the settings give a positive number. With 3 servers, Attempts of
  // 0 gives 3 and Attempts of 5 gives 5; a negative value counts as not set.
  int retryAttempts = countServers;
  if (retry.Attempts > 0) {
    retryAttempts = retry.Attempts;
  }
  log::Debugf("Creating retries max attempts %d", retryAttempts);
  // The middleware always makes the first attempt, so that a backend without servers reaches
  // the empty-backend guard and answers 503.
  return middlewares::NewRetry(retryAttempts, std::move(handler), std::move(retryListeners));
}

// The extractor decides from each request which source it is counted against, so an extractor
// function that is not known fails the build before any rates are read.
base::Result<http::HandlerPtr> buildRateLimiter(http::HandlerPtr handler,
                                                const types::RateLimit& rlConfig) {
  auto extractFunc = druvel::utils::NewExtractor(rlConfig.ExtractorFunc);
  if (!extractFunc) {
    return extractFunc.error();
  }
  log::Debug("Creating load-balancer rate limiter");
  druvel::ratelimit::RateSet rateSet;
  for (const auto& [name, rate] : rlConfig.RateSet) {
    // An entry may be present without a value, and is then passed over instead of failing the set.
    if (!rate) {
      continue;
    }
    if (auto st = rateSet.Add(rate->Period.Std(), rate->Average, rate->Burst); !st) {
      return st.error();
    }
  }
  auto limiter =
      druvel::ratelimit::TokenLimiter::New(std::move(handler), std::move(*extractFunc), rateSet);
  if (!limiter) {
    return limiter.error();
  }
  return http::HandlerPtr(std::move(*limiter));
}

// Passes the four size limits on unchanged, without checking them here; a combination that the
// buffer rejects comes back as an error.
base::Result<http::HandlerPtr> buildBufferingMiddleware(http::HandlerPtr handler,
                                                        const types::Buffering& config) {
  namespace buffer = druvel::buffer;
  log::Debugf(
      "Setting up buffering: request limits: %d (mem), %d (max), response limits: %d (mem), %d "
      "(max) with retry: '%s'",
      config.MemRequestBodyBytes, config.MaxRequestBodyBytes, config.MemResponseBodyBytes,
      config.MaxResponseBodyBytes, config.RetryExpression);
  auto b = buffer::Buffer::New(
      std::move(handler),
      {buffer::MemRequestBodyBytes(config.MemRequestBodyBytes),
       buffer::MaxRequestBodyBytes(config.MaxRequestBodyBytes),
       buffer::MemResponseBodyBytes(config.MemResponseBodyBytes),
       buffer::MaxResponseBodyBytes(config.MaxResponseBodyBytes),
       buffer::CondSetter(!config.RetryExpression.empty(), buffer::Retry(config.RetryExpression))});
  if (!b) {
    return b.error();
  }
  return http::HandlerPtr(std::move(*b));
}

// The limit is counted per source as found by the extractor function, not over the backend as a
// whole. Both failures carry the same prefix, so the layer's factory returns them without adding
// its own.
base::Result<http::HandlerPtr> buildMaxConn(http::HandlerPtr lb, const types::MaxConn& maxConns) {
  auto extractFunc = druvel::utils::NewExtractor(maxConns.ExtractorFunc);
  if (!extractFunc) {
    return base::Errorf("error creating connection limit: %v", extractFunc.error());
  }
  log::Debug("Creating load-balancer connection limit");
  auto limiter =
      druvel::connlimit::ConnLimiter::New(std::move(lb), std::move(*extractFunc), maxConns.Amount);
  if (!limiter) {
    return base::Errorf("error creating connection limit: %v", limiter.error());
  }
  return http::HandlerPtr(std::move(*limiter));
}

// Returns no value if the backend has no health check, if its path is empty, or if the global
// health check settings are missing. The caller must still set the transport.
std::optional<healthcheck::Options> buildHealthCheckOptions(
    std::shared_ptr<druvel::roundrobin::BalancerHandler> lb, const std::string& backend,
    const std::optional<types::HealthCheck>& hc,
    const std::optional<configuration::HealthCheckConfig>& hcConfig) {
  if (!hc || hc->Path.empty() || !hcConfig) {
    return std::nullopt;
  }
  // The global interval is the fallback, and a bad override is logged without disabling the check.
  // With 30 seconds set globally, an override that parses to 10 seconds gives 10, while one that
  // is zero, negative or unreadable leaves 30.
  base::Duration interval = hcConfig->Interval.Std();
  if (!hc->Interval.empty()) {
    varsk::parse::Duration intervalOverride;
    if (auto st = intervalOverride.Set(hc->Interval); !st) {
      log::Errorf("Illegal health check interval for backend '%s': %s", backend, st.error());
    } else if (intervalOverride.Std() <= base::Duration::zero()) {
      log::Errorf("Health check interval smaller than zero for backend '%s', backend", backend);
    } else {
      interval = intervalOverride.Std();
    }
  }
  healthcheck::Options options;
  options.Scheme = hc->Scheme;
  options.Path = hc->Path;
  options.Port = hc->Port;
  options.Interval = interval;
  options.LB = std::move(lb);
  options.Hostname = hc->Hostname;
  options.Headers.insert(hc->Headers.begin(), hc->Headers.end());
  return options;
}

}  // namespace korvane::server
