// The Jaeger tracing back-end: the set-up that starts a tracer from its settings, reporting to
// the Jaeger agent, installed as the process-wide current tracer.
#pragma once

#include <string>
#include <string_view>

#include "korvane/configuration/tracing/tracing.h"
#include "platform/base/error.h"
#include "platform/clients/jaeger/jaeger.h"

namespace korvane::middlewares::tracing::jaeger {

// The settings live with the configuration; this room starts a tracer from them.
using Config = configuration::tracing::jaeger::Config;

// Starts the tracer for `serviceName` and makes it the process-wide current tracer.
base::Result<clients::tracer::Started> Setup(const Config& c, const std::string& serviceName);

// What the tracer reports through: errors at error level, its per-span lines at debug level.
struct jaegerLogger final : clients::jaeger::Logger {
  void Error(std::string_view msg) const override;
  void Infof(std::string_view format, logging::Args args) const override;
};

}  // namespace korvane::middlewares::tracing::jaeger
