// Trace-context headers from arbitrary bytes ("Name: value" lines) through the extraction of
// each back-end's tracer: never a crash, and a context read back from the headers it was
// written to names the same trace and span.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "korvane/middlewares/tracing/span.h"
#include "platform/base/strings.h"
#include "platform/clients/ddtrace/ddtrace.h"
#include "platform/clients/jaeger/jaeger.h"
#include "platform/clients/zipkin/zipkin.h"

namespace {

namespace tracing = korvane::middlewares::tracing;

class SilentLogger final : public clients::jaeger::Logger {
 public:
  void Error(std::string_view) const override {}
  void Infof(std::string_view, logging::Args) const override {}
};

// The tracers are never given a span to report: nothing is sent.
const std::vector<std::shared_ptr<opentracing::Tracer>>& Tracers() {
  static const auto tracers = [] {
    std::vector<std::shared_ptr<opentracing::Tracer>> t;
    t.push_back(clients::jaeger::NewTracer(
                    clients::jaeger::Configuration{
                        .ServiceName = "fuzz",
                        .Sampler = {.Type = "const", .Param = 1},
                        .Reporter = {.LocalAgentHostPort = "127.0.0.1:9"},
                        .Headers = {.TraceContextHeaderName = "uber-trace-id"},
                        .Log = std::make_shared<SilentLogger>()})
                    ->Tracer);
    auto collector = *clients::zipkin::HTTPCollector::New("http://127.0.0.1:9/api/v2/spans");
    t.push_back(*clients::zipkin::NewTracer(
        clients::zipkin::NewRecorder(collector, false, "0.0.0.0:0", "fuzz"), {}));
    t.push_back(clients::ddtrace::NewTracer(clients::ddtrace::Options{.ServiceName = "fuzz"}));
    return t;
  }();
  return tracers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Header h;
  for (const std::string& line : base::strings::Split(in, "\n")) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      h.Add(std::string_view(line).substr(0, colon),
            base::strings::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  tracing::HTTPHeadersCarrier carrier(h);
  for (const auto& t : Tracers()) {
    auto got = t->Extract(carrier);
    if (!got || *got == nullptr) {
      continue;
    }
    http::Header out;
    tracing::HTTPHeadersCarrier written(out);
    if (!t->Inject(**got, written)) {
      std::abort();
    }
    auto back = t->Extract(written);
    const opentracing::SpanContext& first = **got;
    // Baggage or a debug id alone names no span to read back.
    if (dynamic_cast<const clients::tracer::SpanContext&>(first).Data().Valid()) {
      if (!back || *back == nullptr || (*back)->ToTraceID() != first.ToTraceID() ||
          (*back)->ToSpanID() != first.ToSpanID()) {
        std::abort();
      }
    }
  }
  return 0;
}
