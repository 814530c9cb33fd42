#include "pkg/distributed/middleware/builder.h"

#include <utility>

#include "korvane/log/log.h"
#include "korvane/middlewares/circuit_breaker.h"
#include "korvane/middlewares/empty_backend_handler.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "pkg/distributed/middleware/ratelimit.h"
#include "platform/base/fmt.h"

namespace quorvessa::middleware {

namespace {

namespace log = korvane::log;
namespace server = korvane::server;
namespace tracing = korvane::middlewares::tracing;
using Renames = std::vector<std::pair<std::string, std::string>>;

// Moves the values stored under the canonical spelling to the configured one; a header that is
// absent stays absent.
void restoreCase(http::Header& h, const Renames& renames) {
  for (const auto& [configured, canonical] : renames) {
    std::vector<std::string_view> views = h.Values(canonical);
    if (views.empty()) {
      continue;
    }
    std::vector<std::string> values(views.begin(), views.end());
    h.Del(canonical);
    for (const std::string& v : values) {
      h.AddRaw(configured, v);
    }
  }
}

// Renames the response's headers when the status line is written; everything else passes on.
class forceCaseResponseWriter final : public http::ResponseWriter {
 public:
  forceCaseResponseWriter(http::ResponseWriter& w, const Renames& headers)
      : w_(w), headers_(headers) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int statusCode) override {
    restoreCase(w_.Header(), headers_);
    w_.WriteHeader(statusCode);
  }
  http::Task<base::Result<size_t>> Write(std::string_view data) override { return w_.Write(data); }
  http::Flusher* AsFlusher() override { return w_.AsFlusher(); }
  http::Hijacker* AsHijacker() override { return w_.AsHijacker(); }
  http::CloseNotifier* AsCloseNotifier() override { return w_.AsCloseNotifier(); }
  http::Aborter* AsAborter() override { return w_.AsAborter(); }
  http::RoomWaiter* AsRoomWaiter() override { return w_.AsRoomWaiter(); }
  std::string_view TypeName() const override { return w_.TypeName(); }

 private:
  http::ResponseWriter& w_;
  const Renames& headers_;
};

base::Result<http::HandlerPtr> buildRateLimiter(http::HandlerPtr handler,
                                                const korvane::types::RateLimit& rateLimit,
                                                const std::string& frontendName,
                                                std::shared_ptr<ratelimit::Server> server) {
  auto extractFunc = druvel::utils::NewExtractor(rateLimit.ExtractorFunc);
  if (!extractFunc) {
    return base::Errorf("error creating rate limiter: %v", extractFunc.error());
  }
  log::Debug("Creating load-balancer rate limiter");
  return http::HandlerPtr(std::make_shared<Ratelimit>(std::move(handler), frontendName,
                                                      std::move(*extractFunc), std::move(server)));
}

}  // namespace

http::Task<void> forceCaseMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  restoreCase(r.Header, headers);
  forceCaseResponseWriter fw(w, headers);
  co_await next->ServeHTTP(fw, r);
}

http::HandlerPtr newForceCaseMiddleware(http::HandlerPtr next,
                                        const std::vector<std::string>& names) {
  Renames headers;
  for (const std::string& name : names) {
    std::string canonical = http::CanonicalHeaderKey(name);
    if (canonical != name) {
      headers.emplace_back(name, std::move(canonical));
    }
  }
  return std::make_shared<forceCaseMiddleware>(std::move(next), std::move(headers));
}

base::Result<server::BalancerChain> Builder::BuildBalancerMiddlewares(
    const server::Builder& s, const std::string& frontendName,
    const korvane::types::Frontend& frontend, const korvane::types::Backend& backend,
    http::HandlerPtr forwarder) const {
  const std::string& backendName = frontend.Backend;
  auto lb = s.BuildLoadBalancer(frontendName, backendName, backend, std::move(forwarder));
  if (!lb) {
    return lb.error();
  }
  const korvane::configuration::GlobalConfiguration& globalConfiguration =
      s.GetGlobalConfiguration();

  server::BalancerChain chain;
  if (auto hcOpts = server::buildHealthCheckOptions(*lb, backendName, backend.HealthCheck,
                                                    globalConfiguration.HealthCheck)) {
    log::Debugf("Setting up backend health check %s", hcOpts->String());
    hcOpts->Transport = s.GetDefaultForwardingRoundTripper();
    chain.healthCheck = std::make_shared<korvane::healthcheck::BackendConfig>(
        korvane::healthcheck::NewBackendConfig(std::move(*hcOpts), backendName));
  }

  http::HandlerPtr handler = std::make_shared<korvane::middlewares::EmptyBackendHandler>(*lb);
  const std::shared_ptr<tracing::Tracing> tracingMiddleware = s.GetTracingMiddleware();
  const tracing::Tracing* tracer = tracingMiddleware.get();

  if (frontend.RateLimit && !frontend.RateLimit->RateSet.empty()) {
    auto rateLimiter =
        buildRateLimiter(std::move(handler), *frontend.RateLimit, frontendName, RatelimitServer);
    if (!rateLimiter) {
      return rateLimiter.error();
    }
    handler = tracing::NewHTTPHandlerWrapper(tracer, "Rate limit", std::move(*rateLimiter), false);
    handler = s.WrapHTTPHandlerWithAccessLog(std::move(handler),
                                             base::Sprintf("rate limit for %s", frontendName));
  }

  if (backend.MaxConn && backend.MaxConn->Amount != 0) {
    auto maxConn = server::buildMaxConn(std::move(handler), *backend.MaxConn);
    if (!maxConn) {
      return maxConn.error();
    }
    handler = s.WrapHTTPHandlerWithAccessLog(
        std::move(*maxConn), base::Sprintf("connection limit for %s", frontendName));
  }

  if (globalConfiguration.Retry) {
    int countServers = static_cast<int>(backend.Servers.size());
    handler = s.BuildRetryMiddleware(std::move(handler), *globalConfiguration.Retry, countServers,
                                     backendName);
    handler = tracing::NewHTTPHandlerWrapper(tracer, "Retry", std::move(handler), false);
  }

  if (backend.Buffering) {
    auto buffered = server::buildBufferingMiddleware(std::move(handler), *backend.Buffering);
    if (!buffered) {
      return base::Errorf("error setting up buffering middleware: %s", buffered.error());
    }
    handler = std::move(*buffered);
  }

  if (backend.CircuitBreaker) {
    const std::string& expression = backend.CircuitBreaker->Expression;
    log::Debugf("Creating circuit breaker %s", expression);
    auto circuitBreaker = korvane::middlewares::NewCircuitBreaker(
        std::move(handler), expression,
        {korvane::middlewares::NewCircuitBreakerOptions(expression)});
    if (!circuitBreaker) {
      return base::Errorf("error creating circuit breaker: %v", circuitBreaker.error());
    }
    handler = tracing::NewHTTPHandlerWrapper(tracer, "Circuit breaker", std::move(*circuitBreaker),
                                             false);
  }

  if (frontend.Headers && !frontend.Headers->ForceCase.empty()) {
    log::Debugf("Force Case Header middleware for headers %v", frontend.Headers->ForceCase);
    handler = newForceCaseMiddleware(std::move(handler), frontend.Headers->ForceCase);
  }

  chain.handler = std::move(handler);
  return chain;
}

server::BuildBalancerMiddlewaresFunc Builder::Bind() const {
  return [builder = *this](const server::Builder& s, const std::string& frontendName,
                           const korvane::types::Frontend& frontend,
                           const korvane::types::Backend& backend, http::HandlerPtr forwarder) {
    return builder.BuildBalancerMiddlewares(s, frontendName, frontend, backend,
                                            std::move(forwarder));
  };
}

}  // namespace quorvessa::middleware
