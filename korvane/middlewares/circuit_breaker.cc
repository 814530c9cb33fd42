/*
 * Builds the breaker around a handler, and separately the option that makes a tripped breaker log
 * the block and answer 503. NewCircuitBreaker passes on just the options it is given, so a caller
 * who wants that answer puts the result of NewCircuitBreakerOptions among them.
 */
#include "korvane/middlewares/circuit_breaker.h"

#include "korvane/middlewares/request_state.h"
#include "korvane/middlewares/tracing/span.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares {

namespace {

class Fallback final : public http::Handler {
 public:
  explicit Fallback(std::string_view expression) : expression_(expression) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    tracing::LogEventf(r, "blocked by circuit-breaker (%q)", expression_);
    return WriteStatusText(w, http::StatusServiceUnavailable);
  }

 private:
  // An owned copy, because the handler is shared and may outlive the text it was built from.
  std::string expression_;
};

}  // namespace

base::Result<std::shared_ptr<CircuitBreaker>> NewCircuitBreaker(
    http::HandlerPtr next, std::string_view expression,
    const std::vector<druvel::cbreaker::CircuitBreakerOption>& options) {
  auto cb = druvel::cbreaker::CircuitBreaker::New(std::move(next), expression, options);
  if (!cb) {
    return cb.error();
  }
  return std::make_shared<CircuitBreaker>(std::move(*cb));
}

druvel::cbreaker::CircuitBreakerOption NewCircuitBreakerOptions(std::string_view expression) {
  return druvel::cbreaker::Fallback(std::make_shared<Fallback>(expression));
}

}  // namespace korvane::middlewares
