// The Jaeger tracing back-end: its settings and the set-up that starts a tracer reporting to
// the Jaeger agent, installed as the process-wide current tracer.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/clients/jaeger/jaeger.h"
#include "platform/reflect/reflect.h"

namespace korvane::middlewares::tracing::jaeger {

struct Config {
  std::string SamplingServerURL;
  std::string SamplingType;
  double SamplingParam = 0;
  std::string LocalAgentHostPort;
  std::string TraceContextHeaderName;
  bool operator==(const Config&) const = default;

  // The section of the default configuration, also given to a chosen back-end without one:
  // every trace sampled, reported to the agent on the local host.
  static Config Default();

  // Starts the tracer for `serviceName` and makes it the process-wide current tracer. A
  // failure is logged ("Could not initialize jaeger tracer: %s") and returned.
  base::Result<clients::tracer::Started> Setup(const std::string& serviceName) const;
};

// What the tracer reports through: errors at error level, its per-span lines at debug level.
struct jaegerLogger final : clients::jaeger::Logger {
  void Error(std::string_view msg) const override;
  void Infof(std::string_view format, logging::Args args) const override;
};
REFLECT(Config, "jaeger.Config",
        REFLECT_FIELD(SamplingServerURL).Description("set the sampling server url."),
        REFLECT_FIELD(SamplingType).Description("set the sampling type.").Export(),
        REFLECT_FIELD(SamplingParam).Description("set the sampling parameter.").Export(),
        REFLECT_FIELD(LocalAgentHostPort)
            .Description("set jaeger-agent's host:port that the reporter will used."),
        REFLECT_FIELD(TraceContextHeaderName)
            .Description("set the header to use for the trace-id.")
            .Export());

}  // namespace korvane::middlewares::tracing::jaeger
