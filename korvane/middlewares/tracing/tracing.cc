#include "korvane/middlewares/tracing/tracing.h"

#include <opentracing/noop.h>

#include "korvane/log/log.h"
#include "korvane/middlewares/tracing/middlewares.h"
#include "platform/base/hash.h"

namespace korvane::middlewares::tracing {

namespace {

// The fixed characters of a shortened name: "Entrypoint ", two blanks and the hash; "forward ",
// two slashes and the hash.
constexpr int kEntryPointStatic = 21;
constexpr int kForwardStatic = 18;

const opentracing::Tracer& Noop() {
  static const std::shared_ptr<opentracing::Tracer> noop = opentracing::MakeNoopTracer();
  return *noop;
}

// A part of at most `budget` bytes stays whole; a longer one is cut and marked with "...". The
// cut counts bytes and may fall inside a character.
std::string Cut(std::string_view part, int budget) {
  if (static_cast<int>(part.size()) <= budget) {
    return std::string(part);
  }
  const int keep = budget > 3 ? budget - 3 : std::max(budget, 0);
  return std::string(part.substr(0, keep)) + "...";
}

// `name` when it fits `limit`, else the two parts cut to their budgets with the hash of `name`;
// `format` joins the two parts and the hash.
std::string Limit(std::string name, std::string_view a, std::string_view b, int32_t limit,
                  int fixed, std::string_view format) {
  if (limit <= 0 || static_cast<int64_t>(name.size()) <= limit) {
    return name;
  }
  int l = limit;
  if (l < fixed) {
    log::Warnf(
        "SpanNameLimit is set to be less than required static number of characters, defaulting "
        "to %d + 3",
        fixed);
    l = fixed + 3;
  }
  const int budget = (l - fixed) / 2;
  return base::Sprintf(format, Cut(a, budget), Cut(b, budget), computeHash(name));
}

}  // namespace

void Tracing::Setup() {
  tracer = nullptr;
  closer = nullptr;
  auto start = [&](const auto& section, auto setup) -> base::Result<clients::tracer::Started> {
    if (!section) {
      return base::Errorf("no %s settings", Backend);
    }
    return setup(*section, ServiceName);
  };
  base::Result<clients::tracer::Started> started;
  if (Backend == "jaeger") {
    started = start(Jaeger, jaeger::Setup);
  } else if (Backend == "zipkin") {
    started = start(Zipkin, zipkin::Setup);
  } else if (Backend == "datadog") {
    started = start(DataDog, datadog::Setup);
  } else {
    log::Warnf("Unknown tracer %q", Backend);
    return;
  }
  if (!started) {
    log::Warnf("Could not initialize %s tracing: %v", Backend, started.error());
    return;
  }
  tracer = started->Tracer;
  closer = started->Closer;
}

std::unique_ptr<opentracing::Span> Tracing::StartSpan(
    std::string_view operationName, const opentracing::StartSpanOptions& options) const {
  const opentracing::Tracer& t = tracer ? *tracer : Noop();
  return t.StartSpanWithOptions(
      opentracing::string_view(operationName.data(), operationName.size()), options);
}

opentracing::expected<void> Tracing::Inject(const opentracing::SpanContext& sc,
                                            const opentracing::HTTPHeadersWriter& carrier) const {
  return (tracer ? *tracer : Noop()).Inject(sc, carrier);
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Tracing::Extract(
    const opentracing::HTTPHeadersReader& carrier) const {
  return (tracer ? *tracer : Noop()).Extract(carrier);
}

void Tracing::Close() {
  if (closer == nullptr) {
    return;
  }
  if (auto st = closer->Close(); !st) {
    log::Warn(st.error().Message());
  }
}

ChainedHandlerPtr Tracing::NewEntryPoint(const std::string& entryPoint) const {
  log::Debug("Added entrypoint tracing middleware");
  return std::make_shared<entryPointMiddleware>(entryPoint, std::make_shared<const Tracing>(*this));
}

ChainedHandlerPtr Tracing::NewForwarderMiddleware(const std::string& frontend,
                                                  const std::string& backend) const {
  log::Debugf("Added outgoing tracing middleware %s", frontend);
  return std::make_shared<forwarderMiddleware>(frontend, backend,
                                               ForwardSpanName(frontend, backend, SpanNameLimit),
                                               std::make_shared<const Tracing>(*this));
}

ChainedHandlerPtr Tracing::NewChainHandlerWrapper(std::string name, ChainedHandlerPtr handler,
                                                  bool clientSpanKind) const {
  return tracing::NewChainHandlerWrapper(this, std::move(name), std::move(handler), clientSpanKind);
}

HTTPHandlerPtr Tracing::NewHTTPHandlerWrapper(std::string name, HTTPHandlerPtr handler,
                                              bool clientSpanKind) const {
  return tracing::NewHTTPHandlerWrapper(this, std::move(name), std::move(handler), clientSpanKind);
}

ChainedHandlerPtr NewChainHandlerWrapper(const Tracing* t, std::string name,
                                         ChainedHandlerPtr handler, bool clientSpanKind) {
  if (t == nullptr || !t->IsEnabled() || handler == nullptr) {
    return handler;
  }
  return std::make_shared<ChainHandlerWrapper>(std::move(name), std::move(handler), clientSpanKind);
}

HTTPHandlerPtr NewHTTPHandlerWrapper(const Tracing* t, std::string name, HTTPHandlerPtr handler,
                                     bool clientSpanKind) {
  if (t == nullptr || !t->IsEnabled() || handler == nullptr) {
    return handler;
  }
  return std::make_shared<HTTPHandlerWrapper>(std::move(name), std::move(handler), clientSpanKind);
}

std::string computeHash(std::string_view name) { return base::Sha256Hex(name).substr(0, 8); }

std::string EntryPointSpanName(std::string_view entryPoint, std::string_view host,
                               int32_t spanNameLimit) {
  return Limit(base::Sprintf("Entrypoint %s %s", entryPoint, host), entryPoint, host, spanNameLimit,
               kEntryPointStatic, "Entrypoint %s %s %s");
}

std::string ForwardSpanName(std::string_view frontend, std::string_view backend,
                            int32_t spanNameLimit) {
  return Limit(base::Sprintf("forward %s/%s", frontend, backend), frontend, backend, spanNameLimit,
               kForwardStatic, "forward %s/%s/%s");
}

}  // namespace korvane::middlewares::tracing
