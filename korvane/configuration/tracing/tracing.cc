/*
 * Supplies the default settings of each tracing back-end, all pointing at the local host; fields
 * not named here keep their struct's initialisers, so the datadog header names stay empty.
 */
#include "korvane/configuration/tracing/tracing.h"

namespace korvane::configuration::tracing {

jaeger::Config jaeger::Config::Default() {
  // Designated initialisers must follow the order of the fields' declaration.
  return Config{.SamplingServerURL = "http://localhost:5778/sampling",
                .SamplingType = "const",
                .SamplingParam = 1.0,
                .LocalAgentHostPort = "127.0.0.1:6831",
                .TraceContextHeaderName = "uber-trace-id"};
}

zipkin::Config zipkin::Config::Default() {
  return Config{.HTTPEndpoint = "http://localhost:9411/api/v1/spans", .ID128Bit = true};
}

datadog::Config datadog::Config::Default() {
  return Config{.LocalAgentHostPort = "localhost:8126"};
}

}  // namespace korvane::configuration::tracing
