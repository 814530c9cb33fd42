/*
 * Adapts the engine's backend layers for a data node by swapping the builder of the rate-limit
 * layer and adding a header-case layer at the outer end. On a request the header-case handler
 * renames headers first and then runs the rest of the chain with a wrapped response writer, which
 * renames the response's headers just before the status line goes out. The rate-limit layers built
 * here share one rate-limit server. A layer whose setting is absent or empty returns a null
 * handler and adds nothing to the chain.
 */
#include "pkg/distributed/middleware/builder.h"

#include <utility>

#include "korvane/log/log.h"
#include "pkg/distributed/middleware/ratelimit.h"
#include "platform/base/fmt.h"

namespace quorvessa::middleware {

namespace {

namespace log = korvane::log;
namespace server = korvane::server;
using Renames = std::vector<std::pair<std::string, std::string>>;

// Moves the values stored under the canonical spelling to the configured one; a header that is
// absent stays absent.
void restoreCase(http::Header& h, const Renames& renames) {
  for (const auto& [configured, canonical] : renames) {
    std::vector<std::string_view> views = h.Values(canonical);
    if (views.empty()) {
      continue;
    }
    // The views point into the header's own storage, which Del may release, so the values are
    // copied before the removal.
    std::vector<std::string> values(views.begin(), views.end());
    h.Del(canonical);
    for (const std::string& v : values) {
      // AddRaw keeps the spelling as configured. Values are added one by one in their old order,
      // so a header with several values keeps them all.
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
  // This is the last moment at which names can change: handlers further in may set headers until
  // now, and after the inner call they have been sent.
  void WriteHeader(int statusCode) override {
    restoreCase(w_.Header(), headers_);
    w_.WriteHeader(statusCode);
  }
  http::Task<base::Result<size_t>> Write(std::string_view data) override { return w_.Write(data); }
  // The optional interfaces are asked of the wrapped writer, so the wrapper offers what that
  // writer offers and hides nothing from the handlers inside.
  http::Flusher* AsFlusher() override { return w_.AsFlusher(); }
  http::Hijacker* AsHijacker() override { return w_.AsHijacker(); }
  http::CloseNotifier* AsCloseNotifier() override { return w_.AsCloseNotifier(); }
  http::Aborter* AsAborter() override { return w_.AsAborter(); }
  http::RoomWaiter* AsRoomWaiter() override { return w_.AsRoomWaiter(); }
  std::string_view TypeName() const override { return w_.TypeName(); }

 private:
  // Both references must outlive the wrapper. It lives in the frame of ServeHTTP, whose caller
  // holds the writer, and the list belongs to the middleware.
  http::ResponseWriter& w_;
  const Renames& headers_;
};

base::Result<http::HandlerPtr> buildRateLimiter(http::HandlerPtr handler,
                                                const korvane::types::RateLimit& rateLimit,
                                                const std::string& frontendName,
                                                std::shared_ptr<ratelimit::Server> server) {
  // A bad extractor setting fails the build of the chain, not the first request.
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
  // The wrapper sits in the coroutine's frame, so the next handler has to be awaited here;
  // returning its task unawaited would leave it with a dangling writer.
  forceCaseResponseWriter fw(w, headers);
  co_await next->ServeHTTP(fw, r);
}

http::HandlerPtr newForceCaseMiddleware(http::HandlerPtr next,
                                        const std::vector<std::string>& names) {
  Renames headers;
  for (const std::string& name : names) {
    std::string canonical = http::CanonicalHeaderKey(name);
    // For example, "x-custom-ID" has the canonical form "X-Custom-Id" and is kept as a pair, while
    // "Content-Type" equals its canonical form and needs no work per request.
    if (canonical != name) {
      headers.emplace_back(name, std::move(canonical));
    }
  }
  return std::make_shared<forceCaseMiddleware>(std::move(next), std::move(headers));
}

server::BackendLayers Builder::Layers() const {
  server::BackendLayers layers = server::DefaultBackendLayers();
  // The layer is found by its name, which must match the engine's, and it keeps its place in the
  // order. The lambda holds its own shared pointer to the server, so the layers may outlive this
  // Builder.
  server::ReplaceBackendLayer(layers, "rate limit",
                              [ratelimitServer = RatelimitServer](
                                  const server::BackendLayerInput& in,
                                  const http::HandlerPtr& next) -> base::Result<http::HandlerPtr> {
                                const auto& rateLimit = in.frontend.RateLimit;
                                if (!rateLimit || rateLimit->RateSet.empty()) {
                                  return http::HandlerPtr();
                                }
                                return buildRateLimiter(next, *rateLimit, in.frontendName,
                                                        ratelimitServer);
                              });
  // The last layer in the list is the outermost. The limiter and the engine's layers therefore see
  // request headers already renamed, and response headers are renamed after those layers have had
  // their turn.
  layers.push_back({
      .name = "header case",
      .build = [](const server::BackendLayerInput& in,
                  const http::HandlerPtr& next) -> base::Result<http::HandlerPtr> {
        const auto& headers = in.frontend.Headers;
        if (!headers || headers->ForceCase.empty()) {
          return http::HandlerPtr();
        }
        log::Debugf("Force Case Header middleware for headers %v", headers->ForceCase);
        return newForceCaseMiddleware(next, headers->ForceCase);
      },
  });
  return layers;
}

base::Result<server::BalancerChain> Builder::BuildBalancerMiddlewares(
    const server::Builder& s, const std::string& frontendName,
    const korvane::types::Frontend& frontend, const korvane::types::Backend& backend,
    http::HandlerPtr forwarder) const {
  return s.buildBalancerMiddlewares(frontendName, frontend, backend, std::move(forwarder),
                                    Layers());
}

}  // namespace quorvessa::middleware
