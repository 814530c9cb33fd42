// Settings of the Jaeger tracing back-end.
#pragma once

#include <string>

#include "platform/reflect/reflect.h"

namespace korvane::middlewares::tracing::jaeger {

struct Config {
  std::string SamplingServerURL;
  std::string SamplingType;
  double SamplingParam = 0;
  std::string LocalAgentHostPort;
  std::string TraceContextHeaderName;
  bool operator==(const Config&) const = default;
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
