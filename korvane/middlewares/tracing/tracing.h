// Tracing: started from the tracing section of the static configuration, the holder of the
// active tracer (Jaeger, Zipkin or Datadog). The proxy server sets it up once at start and,
// when it is enabled, builds the tracing middlewares into its chains: one entry-point
// middleware per entry point, a forwarder middleware in front of each forwarder, and span
// wrappers around the middlewares of the frontend and backend chains. The span functions below
// let any middleware tag, log on or mark as failed the current span of a request; without one
// they do nothing.
#pragma once

#include <opentracing/tracer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/configuration/tracing/tracing.h"
#include "korvane/middlewares/tracing/datadog/datadog.h"
#include "korvane/middlewares/tracing/jaeger/jaeger.h"
#include "korvane/middlewares/tracing/zipkin/zipkin.h"
#include "platform/clients/tracer/tracer.h"

namespace http {
class Handler;
}

namespace korvane::middlewares {
class ChainedHandler;
using ChainedHandlerPtr = std::shared_ptr<ChainedHandler>;
}  // namespace korvane::middlewares

namespace korvane::middlewares::tracing {

using HTTPHandlerPtr = std::shared_ptr<http::Handler>;

// The tracing section (korvane/configuration/tracing) with the tracer it starts. A record made
// from the configuration's section is a copy of its settings without a tracer until Setup.
struct Tracing : configuration::tracing::Settings {
  Tracing() = default;
  explicit Tracing(Settings settings) : Settings(std::move(settings)) {}

  // Set by Setup; never read from or written to a configuration.
  std::shared_ptr<opentracing::Tracer> tracer;
  std::shared_ptr<clients::tracer::Closer> closer;

  // The settings only: the tracer a record holds is not configuration.
  bool operator==(const Tracing& o) const {
    return static_cast<const Settings&>(*this) == static_cast<const Settings&>(o);
  }

  // Starts the back-end `Backend` names with its section; an unknown name or a failed start
  // is logged as a warning and leaves the record without a tracer.
  void Setup();
  bool IsEnabled() const { return tracer != nullptr; }
  // On the record's tracer (a tracer that records nothing when it holds none).
  std::unique_ptr<opentracing::Span> StartSpan(
      std::string_view operationName, const opentracing::StartSpanOptions& options = {}) const;
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::HTTPHeadersWriter& carrier) const;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& carrier) const;
  // Flushes and stops the back-end; a failure is logged as a warning.
  void Close();

  // The middlewares, built on a snapshot of this record (it is read-only once set up).
  // Logs "Added entrypoint tracing middleware" at debug level.
  ChainedHandlerPtr NewEntryPoint(const std::string& entryPoint) const;
  // The forward span's name is worked out here, once. Logs "Added outgoing tracing middleware
  // %s" with the frontend's name at debug level.
  ChainedHandlerPtr NewForwarderMiddleware(const std::string& frontend,
                                           const std::string& backend) const;
  // A span named `name` around `handler`; the handler itself when tracing is off.
  ChainedHandlerPtr NewChainHandlerWrapper(std::string name, ChainedHandlerPtr handler,
                                           bool clientSpanKind) const;
  HTTPHandlerPtr NewHTTPHandlerWrapper(std::string name, HTTPHandlerPtr handler,
                                       bool clientSpanKind) const;
};
// The same for a record that may be absent (no tracing section): the wrapped handler itself
// when `t` is null, holds no tracer, or the handler is null.
ChainedHandlerPtr NewChainHandlerWrapper(const Tracing* t, std::string name,
                                         ChainedHandlerPtr handler, bool clientSpanKind);
HTTPHandlerPtr NewHTTPHandlerWrapper(const Tracing* t, std::string name, HTTPHandlerPtr handler,
                                     bool clientSpanKind);

// --- span names ---

// "Entrypoint <entry point> <host>" and "forward <frontend>/<backend>", shortened to
// `spanNameLimit` bytes (0 or less: no limit) with the parts cut and a hash of the whole name
// appended.
std::string EntryPointSpanName(std::string_view entryPoint, std::string_view host,
                               int32_t spanNameLimit);
std::string ForwardSpanName(std::string_view frontend, std::string_view backend,
                            int32_t spanNameLimit);
// The first 8 hex digits of the SHA-256 of `name`.
std::string computeHash(std::string_view name);

}  // namespace korvane::middlewares::tracing
