// Chained handlers: middlewares that receive the next step with each call (writer, request,
// next), so that one instance can stand in any chain. A chain is an ordered list of them, the
// first the outermost, ending in a plain handler; building one links them once, and a link
// passes the call on without a coroutine frame of its own.
#pragma once

#include <memory>
#include <type_traits>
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

// What a middleware's call carries besides the writer and the request: nothing over a plain
// handler, the chain's next step over a chained one. Either is copied freely (into a callback
// too); the next step outlives the call.
struct NoNext {};
template <class Base>
using NextOf = std::conditional_t<std::is_same_v<Base, ChainedHandler>, http::Handler*, NoNext>;

// Calls the wrapped handler of either shape, passing the chain's next step on.
inline http::Task<void> CallNext(http::Handler& h, http::ResponseWriter& w, http::Request& r,
                                 NoNext) {
  return h.ServeHTTP(w, r);
}
inline http::Task<void> CallNext(ChainedHandler& h, http::ResponseWriter& w, http::Request& r,
                                 http::Handler* next) {
  return h.ServeHTTP(w, r, *next);
}

// A middleware written once for both shapes: over a plain handler (`Base` http::Handler) or over
// a chained one (`Base` ChainedHandler). `Step` defines
//   http::Task<void> serve(http::ResponseWriter&, http::Request&, NextOf<Base> next)
// and reaches what it wraps through CallNext. The step's source file instantiates it for both
// shapes; a request crosses one virtual call into the step's own code.
template <class Step, class Base>
class EitherShape;

template <class Step>
class EitherShape<Step, http::Handler> : public http::Handler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return static_cast<Step&>(*this).serve(w, r, NoNext{});
  }
};

template <class Step>
class EitherShape<Step, ChainedHandler> : public ChainedHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    return static_cast<Step&>(*this).serve(w, r, &next);
  }
};

// The handler that runs `handlers` in order around `final`. No element may be null.
http::HandlerPtr NewChain(const std::vector<ChainedHandlerPtr>& handlers, http::HandlerPtr final);

}  // namespace korvane::middlewares
