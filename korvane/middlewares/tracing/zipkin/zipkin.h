// Settings of the Zipkin tracing back-end.
#pragma once

#include <string>

#include "platform/reflect/reflect.h"

namespace korvane::middlewares::tracing::zipkin {

struct Config {
  std::string HTTPEndpoint;
  bool SameSpan = false;
  bool ID128Bit = false;
  bool Debug = false;
  bool operator==(const Config&) const = default;
};
REFLECT(Config, "zipkin.Config",
        REFLECT_FIELD(HTTPEndpoint).Description("HTTP Endpoint to report traces to."),
        REFLECT_FIELD(SameSpan).Description("Use ZipKin SameSpan RPC style traces.").Export(),
        REFLECT_FIELD(ID128Bit).Description("Use ZipKin 128 bit root span IDs.").Export(),
        REFLECT_FIELD(Debug).Description("Enable Zipkin debug.").Export());

}  // namespace korvane::middlewares::tracing::zipkin
