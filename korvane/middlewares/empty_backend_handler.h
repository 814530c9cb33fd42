// The guard in front of a backend's load balancer: a backend without servers answers 503
// "Service Unavailable" itself instead of handing the request to an empty pool.
#pragma once

#include <memory>

#include "druvel/roundrobin/balancer.h"

namespace korvane::middlewares {

class EmptyBackendHandler final : public http::Handler {
 public:
  explicit EmptyBackendHandler(druvel::roundrobin::BalancerHandlerPtr next)
      : next(std::move(next)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  const druvel::roundrobin::BalancerHandlerPtr next;
};

}  // namespace korvane::middlewares
