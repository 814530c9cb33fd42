// Middlewares in the chained form: each call receives the next step of its chain, so one
// middleware object can stand in many chains. Chain builds the handler that runs a list of them
// around a final handler, first element outermost.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/handler.h"

namespace http {

class ChainedHandler {
 public:
  virtual ~ChainedHandler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r, Handler& next) = 0;
};

using ChainedHandlerPtr = std::shared_ptr<ChainedHandler>;

namespace chain_internal {

// One step: hands the call to its middleware with the rest of the chain. It returns the
// middleware's coroutine itself, so it costs no frame of its own.
class Link final : public Handler {
 public:
  Link(ChainedHandlerPtr middleware, HandlerPtr next)
      : middleware_(std::move(middleware)), next_(std::move(next)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    return middleware_->ServeHTTP(w, r, *next_);
  }

 private:
  ChainedHandlerPtr middleware_;
  HandlerPtr next_;
};

}  // namespace chain_internal

inline HandlerPtr Chain(const std::vector<ChainedHandlerPtr>& middlewares, HandlerPtr final) {
  HandlerPtr h = std::move(final);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    h = std::make_shared<chain_internal::Link>(*it, std::move(h));
  }
  return h;
}

}  // namespace http
