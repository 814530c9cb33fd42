// The circuit breaker at the outer end of a backend's chain: the forwarding library's breaker
// with a fallback that answers 503 "Service Unavailable" while it is tripped.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "druvel/cbreaker/cbreaker.h"
#include "platform/http/core/handler.h"

namespace korvane::middlewares {

class CircuitBreaker final : public http::Handler {
 public:
  explicit CircuitBreaker(std::shared_ptr<druvel::cbreaker::CircuitBreaker> cb)
      : circuitBreaker(std::move(cb)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return circuitBreaker->ServeHTTP(w, r);
  }
  const std::shared_ptr<druvel::cbreaker::CircuitBreaker> circuitBreaker;
};

// The breaker in front of `next`; the expression's parse error as it is.
base::Result<std::shared_ptr<CircuitBreaker>> NewCircuitBreaker(
    http::HandlerPtr next, std::string_view expression,
    const std::vector<druvel::cbreaker::CircuitBreakerOption>& options);

// The option that installs the fallback answer for a breaker with this expression.
druvel::cbreaker::CircuitBreakerOption NewCircuitBreakerOptions(std::string_view expression);

}  // namespace korvane::middlewares
