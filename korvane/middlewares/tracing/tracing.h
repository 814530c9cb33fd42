// The tracing section of the static configuration; once set up it also holds the active tracer
// (the set-up and the span functions come beside).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/middlewares/tracing/datadog/datadog.h"
#include "korvane/middlewares/tracing/jaeger/jaeger.h"
#include "korvane/middlewares/tracing/zipkin/zipkin.h"
#include "platform/reflect/reflect.h"

namespace korvane::middlewares::tracing {

struct Tracing {
  std::string Backend;
  std::string ServiceName;
  int32_t SpanNameLimit = 0;
  std::optional<jaeger::Config> Jaeger;
  std::optional<zipkin::Config> Zipkin;
  std::optional<datadog::Config> DataDog;
  bool operator==(const Tracing&) const = default;
};
REFLECT(Tracing, "tracing.Tracing",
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

}  // namespace korvane::middlewares::tracing
