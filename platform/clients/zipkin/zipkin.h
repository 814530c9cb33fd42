// A tracer that reports to a Zipkin collector: spans are posted as JSON in batches (the v1
// form to an ".../api/v1/spans" endpoint, the v2 form to any other), and span contexts travel
// in the B3 headers (X-B3-TraceId with 64 or 128 bits, X-B3-SpanId, X-B3-ParentSpanId,
// X-B3-Sampled, X-B3-Flags) with "ot-baggage-" baggage. Built in three steps: a collector for
// the endpoint, a recorder that names the local service, a tracer over the recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/tracer/tracer.h"

namespace clients::zipkin {

// Where a span was recorded.
struct Endpoint {
  std::string ServiceName;
  std::string IPv4;
  std::string IPv6;
  uint16_t Port = 0;
};

struct CollectorOptions {
  size_t BatchSize = 100;
  // Spans waiting beyond this are dropped.
  size_t MaxBacklog = 1000;
  base::Duration BatchInterval = std::chrono::seconds(1);
  // Told of each batch that could not be delivered (called on the collector's thread).
  std::function<void(const base::Error&)> OnError;
};

class HTTPCollector : public tracer::Closer {
 public:
  // `url` must be an http or https URL.
  static base::Result<std::shared_ptr<HTTPCollector>> New(const std::string& url,
                                                          CollectorOptions o = {});
  // Queues a span recorded at `local`; never blocks.
  virtual void Collect(tracer::FinishedSpan span, std::shared_ptr<const Endpoint> local) = 0;
  // Sends what is queued and stops.
  base::Status Close() override = 0;
};

// The reporter the tracer hands finished spans to. `hostPort` is the local address recorded
// with the service name ("0.0.0.0:0"); with `debug` every span is sent flagged for debugging.
std::shared_ptr<tracer::Reporter> NewRecorder(std::shared_ptr<HTTPCollector> collector, bool debug,
                                              const std::string& hostPort,
                                              const std::string& serviceName);

struct TracerOptions {
  // A server span continuing a remote caller's span shares its id (one span, two sides).
  bool ClientServerSameSpan = false;
  // New traces get 128-bit ids.
  bool TraceID128Bit = false;
  // Every trace is sampled and flagged for debugging.
  bool DebugMode = false;
};

base::Result<std::shared_ptr<opentracing::Tracer>> NewTracer(
    std::shared_ptr<tracer::Reporter> recorder, TracerOptions o);

}  // namespace clients::zipkin
