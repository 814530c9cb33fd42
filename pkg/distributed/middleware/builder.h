// The backend chain of a data node's frontends: the engine's layers in the engine's order, with
// the cluster-wide rate limit in place of the node's own, and an outermost layer that restores
// the configured spelling of header names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvane/server/builder.h"
#include "pkg/distributed/ratelimit/ratelimit.h"

namespace quorvessa::middleware {

struct Builder {
  // The data node's one rate-limit server, shared by every rate-limit layer built here.
  std::shared_ptr<ratelimit::Server> RatelimitServer;

  // The engine's layers with the cluster-wide rate limit in place of the node's own and the
  // header-case layer outermost, for the server's settings.
  korvane::server::BackendLayers Layers() const;

  // The chain of these layers, as the server builds it.
  base::Result<korvane::server::BalancerChain> BuildBalancerMiddlewares(
      const korvane::server::Builder& builder, const std::string& frontendName,
      const korvane::types::Frontend& frontend, const korvane::types::Backend& backend,
      http::HandlerPtr forwarder) const;
};

// Sends the configured names under their configured spelling, in the request to the backend and
// in the response to the client. Only names whose spelling differs from the canonical one are
// kept (configured -> canonical).
class forceCaseMiddleware final : public http::Handler {
 public:
  forceCaseMiddleware(http::HandlerPtr next,
                      std::vector<std::pair<std::string, std::string>> headers)
      : next(std::move(next)), headers(std::move(headers)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  const http::HandlerPtr next;
  const std::vector<std::pair<std::string, std::string>> headers;
};

http::HandlerPtr newForceCaseMiddleware(http::HandlerPtr next,
                                        const std::vector<std::string>& names);

}  // namespace quorvessa::middleware
