// The tracing section of the static configuration: which back-end reports the spans and the
// settings of each back-end. The tracing middlewares (korvane/middlewares/tracing) start a tracer
// from these records; the records themselves hold settings only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/reflect/reflect.h"

namespace korvane::configuration::tracing {

namespace jaeger {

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

}  // namespace jaeger

namespace zipkin {

struct Config {
  std::string HTTPEndpoint;
  bool SameSpan = false;
  bool ID128Bit = false;
  bool Debug = false;
  bool operator==(const Config&) const = default;

  // The section of the default configuration, also given to a chosen back-end without one:
  // the collector on the local host, 128-bit trace identifiers.
  static Config Default();
};
REFLECT(Config, "zipkin.Config",
        REFLECT_FIELD(HTTPEndpoint).Description("HTTP Endpoint to report traces to."),
        REFLECT_FIELD(SameSpan).Description("Use ZipKin SameSpan RPC style traces.").Export(),
        REFLECT_FIELD(ID128Bit).Description("Use ZipKin 128 bit root span IDs.").Export(),
        REFLECT_FIELD(Debug).Description("Enable Zipkin debug.").Export());

}  // namespace zipkin

namespace datadog {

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

}  // namespace datadog

// The section itself. `Backend` names the back-end whose settings are used; the other two are
// dropped when the configuration is fixed up.
struct Settings {
  std::string Backend;
  std::string ServiceName;
  int32_t SpanNameLimit = 0;
  std::optional<jaeger::Config> Jaeger;
  std::optional<zipkin::Config> Zipkin;
  std::optional<datadog::Config> DataDog;
  bool operator==(const Settings&) const = default;
};
REFLECT(Settings, "tracing.Tracing",
        REFLECT_FIELD(Backend)
            .Description("Selects the tracking backend ('jaeger','zipkin', 'datadog').")
            .Export(),
        REFLECT_FIELD(ServiceName).Description("Set the name for this service").Export(),
        REFLECT_FIELD(SpanNameLimit)
            .Description("Set the maximum character limit for Span names (default 0 = no limit)")
            .Export(),
        REFLECT_FIELD(Jaeger).Description("Settings for jaeger"),
        REFLECT_FIELD(Zipkin).Description("Settings for zipkin"),
        REFLECT_FIELD(DataDog).Description("Settings for DataDog"));

}  // namespace korvane::configuration::tracing
