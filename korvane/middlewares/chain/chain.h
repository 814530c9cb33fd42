// Chained handlers: middlewares that receive the next step with each call (writer, request,
// next), so that one instance can stand in any chain. A chain is an ordered list of them, the
// first the outermost, ending in a plain handler; building one links them once, and a link
// passes the call on without a coroutine frame of its own.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/core/handler.h"

namespace korvane::middlewares {

class ChainedHandler {
 public:
  virtual ~ChainedHandler() = default;
  virtual http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                     http::Handler& next) = 0;
};

using ChainedHandlerPtr = std::shared_ptr<ChainedHandler>;

// The handler that runs `handlers` in order around `final`. No element may be null.
http::HandlerPtr NewChain(const std::vector<ChainedHandlerPtr>& handlers, http::HandlerPtr final);

}  // namespace korvane::middlewares
