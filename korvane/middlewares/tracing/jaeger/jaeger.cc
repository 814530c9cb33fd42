/*
 * Starts a Jaeger tracer from the settings and installs it as the global one, with an adapter that
 * carries the tracer's messages into the program's log. The closer goes back to the caller
 * together with the tracer.
 */
#include "korvane/middlewares/tracing/jaeger/jaeger.h"

#include "korvane/log/log.h"

namespace korvane::middlewares::tracing::jaeger {

void jaegerLogger::Error(std::string_view msg) const {
  log::Errorf("Tracing jaeger error: %s", msg);
}

void jaegerLogger::Infof(std::string_view format, logging::Args args) const {
  const log::Logger& l = log::Current();
  // Tested first, so with debug level off the format and its arguments are not handed to the log
  // at all.
  if (l.IsLevelEnabled(logging::Level::kDebug)) {
    l.Log(logging::Level::kDebug, logging::Style::kPrintf, format, args);
  }
}

base::Result<clients::tracer::Started> Setup(const Config& c, const std::string& serviceName) {
  auto started = clients::jaeger::NewTracer(clients::jaeger::Configuration{
      .ServiceName = serviceName,
      .Sampler = {.Type = c.SamplingType,
                  .Param = c.SamplingParam,
                  .SamplingServerURL = c.SamplingServerURL},
      .Reporter = {.LocalAgentHostPort = c.LocalAgentHostPort, .LogSpans = true},
      .Headers = {.TraceContextHeaderName = c.TraceContextHeaderName},
      .Log = std::make_shared<jaegerLogger>(),
  });
  // Returning here leaves the global tracer as it was; the error is both logged and passed to the
  // caller.
  if (!started) {
    log::Warnf("Could not initialize jaeger tracer: %s", started.error());
    return std::unexpected(started.error());
  }
  clients::tracer::InstallGlobal(started->Tracer);
  log::Debug("Jaeger tracer configured");
  return clients::tracer::Started{clients::tracer::Global(), started->Closer};
}

}  // namespace korvane::middlewares::tracing::jaeger
