// The Zipkin tracing back-end: the set-up that starts a tracer from its settings, posting to the
// Zipkin collector, installed as the process-wide current tracer.
#pragma once

#include <string>

#include "korvane/configuration/tracing/tracing.h"
#include "platform/base/error.h"
#include "platform/clients/tracer/tracer.h"

namespace korvane::middlewares::tracing::zipkin {

// The settings live with the configuration; this room starts a tracer from them.
using Config = configuration::tracing::zipkin::Config;

// Starts the tracer for `serviceName` and makes it the process-wide current tracer; the closer
// is the collector.
base::Result<clients::tracer::Started> Setup(const Config& c, const std::string& serviceName);

}  // namespace korvane::middlewares::tracing::zipkin
