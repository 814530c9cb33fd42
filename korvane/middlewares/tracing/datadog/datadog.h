// The Datadog tracing back-end: its settings and the set-up that starts a tracer reporting to
// the Datadog agent, installed as the process-wide current tracer.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/clients/tracer/tracer.h"
#include "platform/reflect/reflect.h"

namespace korvane::middlewares::tracing::datadog {

struct Config {
  std::string LocalAgentHostPort;
  std::string GlobalTag;
  bool Debug = false;
  bool PrioritySampling = false;
  std::string TraceIDHeaderName;
  std::string ParentIDHeaderName;
  std::string SamplingPriorityHeaderName;
  std::string BagagePrefixHeaderName;  // spelled with one g
  bool operator==(const Config&) const = default;

  // The section of the default configuration, also given to a chosen back-end without one:
  // the agent on the local host.
  static Config Default();

  // Starts the tracer for `serviceName` and makes it the process-wide current tracer. Never
  // fails; there is no closer.
  base::Result<clients::tracer::Started> Setup(const std::string& serviceName) const;
};
REFLECT(
    Config, "datadog.Config",
    REFLECT_FIELD(LocalAgentHostPort)
        .Description("Set datadog-agent's host:port that the reporter will used. Defaults to "
                     "localhost:8126"),
    REFLECT_FIELD(GlobalTag).Description("Key:Value tag to be set on all the spans.").Export(),
    REFLECT_FIELD(Debug).Description("Enable DataDog debug.").Export(),
    REFLECT_FIELD(PrioritySampling)
        .Description("Enable priority sampling. When using distributed tracing, this option "
                     "must be enabled in order to get all the parts of a distributed trace "
                     "sampled."),
    REFLECT_FIELD(TraceIDHeaderName)
        .Description("Specifies the header name that will be used to store the trace ID.")
        .Export(),
    REFLECT_FIELD(ParentIDHeaderName)
        .Description("Specifies the header name that will be used to store the parent ID.")
        .Export(),
    REFLECT_FIELD(SamplingPriorityHeaderName)
        .Description("Specifies the header name that will be used to store the sampling priority.")
        .Export(),
    REFLECT_FIELD(BagagePrefixHeaderName)
        .Description("specifies the header name prefix that will be used to store baggage "
                     "items in a map.")
        .Export());

}  // namespace korvane::middlewares::tracing::datadog
