// The tracing middlewares: the entry point's server span, the forwarder's client span whose
// context the backend receives, and span wrappers around other middlewares. Built through the
// operations of Tracing; tracing.h is the room's door.
#pragma once

#include <memory>
#include <string>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "platform/http/core/handler.h"

namespace korvane::middlewares::tracing {

// Opens the request's server span, continuing a trace whose context the client sent.
class entryPointMiddleware final : public ChainedHandler {
 public:
  entryPointMiddleware(std::string entryPoint, std::shared_ptr<const Tracing> tracing)
      : entryPoint_(std::move(entryPoint)), tracing_(std::move(tracing)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

 private:
  const std::string entryPoint_;
  std::shared_ptr<const Tracing> tracing_;
};

// Opens the client span of the call to the backend and passes its context on in the request's
// headers.
class forwarderMiddleware final : public ChainedHandler {
 public:
  forwarderMiddleware(std::string frontend, std::string backend, std::string opName,
                      std::shared_ptr<const Tracing> tracing)
      : frontend_(std::move(frontend)),
        backend_(std::move(backend)),
        opName_(std::move(opName)),
        tracing_(std::move(tracing)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

 private:
  const std::string frontend_;
  const std::string backend_;
  const std::string opName_;
  std::shared_ptr<const Tracing> tracing_;
};

// A span named `name` around a handler of either shape.
template <class Base>
class HandlerWrapperStep : public EitherShape<HandlerWrapperStep<Base>, Base> {
 public:
  HandlerWrapperStep(std::string name, std::shared_ptr<Base> next, bool clientSpanKind)
      : name_(std::move(name)), next_(std::move(next)), clientSpanKind_(clientSpanKind) {}
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r, NextOf<Base> next);

 private:
  const std::string name_;
  std::shared_ptr<Base> next_;
  const bool clientSpanKind_;
};

struct ChainHandlerWrapper final : HandlerWrapperStep<ChainedHandler> {
  using HandlerWrapperStep::HandlerWrapperStep;
};
struct HTTPHandlerWrapper final : HandlerWrapperStep<http::Handler> {
  using HandlerWrapperStep::HandlerWrapperStep;
};

}  // namespace korvane::middlewares::tracing
