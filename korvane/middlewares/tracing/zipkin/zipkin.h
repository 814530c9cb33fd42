// The Zipkin tracing back-end: its settings and the set-up that starts a tracer posting to the
// Zipkin collector, installed as the process-wide current tracer.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/clients/tracer/tracer.h"
#include "platform/reflect/reflect.h"

namespace korvane::middlewares::tracing::zipkin {

struct Config {
  std::string HTTPEndpoint;
  bool SameSpan = false;
  bool ID128Bit = false;
  bool Debug = false;
  bool operator==(const Config&) const = default;

  // The section of the default configuration, also given to a chosen back-end without one:
  // the collector on the local host, 128-bit trace identifiers.
  static Config Default();

  // Starts the tracer for `serviceName` and makes it the process-wide current tracer; the
  // closer is the collector.
  base::Result<clients::tracer::Started> Setup(const std::string& serviceName) const;
};
REFLECT(Config, "zipkin.Config",
        REFLECT_FIELD(HTTPEndpoint).Description("HTTP Endpoint to report traces to."),
        REFLECT_FIELD(SameSpan).Description("Use ZipKin SameSpan RPC style traces.").Export(),
        REFLECT_FIELD(ID128Bit).Description("Use ZipKin 128 bit root span IDs.").Export(),
        REFLECT_FIELD(Debug).Description("Enable Zipkin debug.").Export());

}  // namespace korvane::middlewares::tracing::zipkin
