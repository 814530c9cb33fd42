// Chained handlers: middlewares written as (writer, request, next), which decide themselves
// whether and how the next handler runs. The proxy's entry-point and frontend chains are built
// from them; Bind turns one into a plain handler in front of its next.
#pragma once

#include <memory>
#include <utility>

#include "platform/http/handler.h"

namespace http {

class ChainedHandler {
 public:
  virtual ~ChainedHandler() = default;
  // `next` may be null: a chained handler without one does its own work only.
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r, Handler* next) = 0;
};

using ChainedHandlerPtr = std::shared_ptr<ChainedHandler>;

// `h` with `next` as its next handler. Passes the call on without a coroutine of its own.
class BoundHandler final : public Handler {
 public:
  BoundHandler(ChainedHandlerPtr h, HandlerPtr next) : h_(std::move(h)), next_(std::move(next)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    return h_->ServeHTTP(w, r, next_.get());
  }
  const ChainedHandlerPtr& Chained() const { return h_; }
  const HandlerPtr& Next() const { return next_; }

 private:
  ChainedHandlerPtr h_;
  HandlerPtr next_;
};

inline HandlerPtr Bind(ChainedHandlerPtr h, HandlerPtr next) {
  return std::make_shared<BoundHandler>(std::move(h), std::move(next));
}

}  // namespace http
