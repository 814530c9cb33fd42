// A tracer that reports to a Jaeger agent: spans go to the agent's UDP port as Thrift compact
// "emitBatch" calls, span contexts travel in the "uber-trace-id" header (with "uberctx-"
// baggage, "jaeger-debug-id" and "jaeger-baggage"), and traces are sampled by a const,
// probabilistic, rate-limiting or remote (sampling server over HTTP) sampler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/tracer/tracer.h"
#include "platform/logging/logger.h"

namespace clients::jaeger {

// What the tracer reports through: errors (failed sends, failed strategy fetches) and, when
// span logging is on, one line per reported span. Infof gets the format and its arguments
// unformatted, so that a logger below its level formats nothing.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view msg) const = 0;
  virtual void Infof(std::string_view format, logging::Args args) const = 0;

  template <class... A>
  void Info(std::string_view format, const A&... a) const {
    const base::fmt_internal::Arg erased[] = {base::fmt_internal::MakeArg(a)...,
                                              base::fmt_internal::Arg{}};
    Infof(format, logging::Args(erased, sizeof...(A)));
  }
};

struct SamplerConfig {
  // "const", "probabilistic", "ratelimiting", "remote" or empty (remote), in any case.
  std::string Type;
  double Param = 0;
  // Empty: "http://localhost:5778/sampling".
  std::string SamplingServerURL;
  base::Duration SamplingRefreshInterval = std::chrono::minutes(1);
};

struct ReporterConfig {
  // Empty: "127.0.0.1:6831".
  std::string LocalAgentHostPort;
  // Log "Reporting span <context>" through the logger for every span reported.
  bool LogSpans = false;
  size_t QueueSize = 100;
  base::Duration BufferFlushInterval = std::chrono::seconds(1);
};

// Header names; empty ones take the defaults.
struct HeadersConfig {
  std::string TraceContextHeaderName;    // "uber-trace-id"
  std::string JaegerDebugHeader;         // "jaeger-debug-id"
  std::string JaegerBaggageHeader;       // "jaeger-baggage"
  std::string TraceBaggageHeaderPrefix;  // "uberctx-"
};

struct Configuration {
  std::string ServiceName;
  SamplerConfig Sampler;
  ReporterConfig Reporter;
  HeadersConfig Headers;
  // Required.
  std::shared_ptr<const Logger> Log;
  // For the rate limiters; null: the real clock.
  std::shared_ptr<base::Clock> Clock;
};

// The closer stops the reporter (after sending what is queued) and the sampler's polling.
// Errors: "no service name provided", the sampler's ("Unknown sampler type %v", "Invalid Param
// for probabilistic sampler: %v. Expecting value between 0 and 1") and the agent address's.
base::Result<tracer::Started> NewTracer(const Configuration& c);

// The text form of a span context, as the trace-context header carries it:
// "{trace-id}:{span-id}:{parent-span-id}:{flags}" in hex.
std::string ContextString(const tracer::ContextData& c);

}  // namespace clients::jaeger
