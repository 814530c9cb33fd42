#include "korvane/middlewares/tracing/jaeger/jaeger.h"

#include "korvane/log/log.h"

namespace korvane::middlewares::tracing::jaeger {

void jaegerLogger::Error(std::string_view msg) const {
  log::Errorf("Tracing jaeger error: %s", msg);
}

void jaegerLogger::Infof(std::string_view format, logging::Args args) const {
  const log::Logger& l = log::Current();
  if (l.IsLevelEnabled(logging::Level::kDebug)) {
    l.Log(logging::Level::kDebug, logging::Style::kPrintf, format, args);
  }
}

Config Config::Default() {
  return Config{.SamplingServerURL = "http://localhost:5778/sampling",
                .SamplingType = "const",
                .SamplingParam = 1.0,
                .LocalAgentHostPort = "127.0.0.1:6831",
                .TraceContextHeaderName = "uber-trace-id"};
}

base::Result<clients::tracer::Started> Config::Setup(const std::string& serviceName) const {
  auto started = clients::jaeger::NewTracer(clients::jaeger::Configuration{
      .ServiceName = serviceName,
      .Sampler = {.Type = SamplingType,
                  .Param = SamplingParam,
                  .SamplingServerURL = SamplingServerURL},
      .Reporter = {.LocalAgentHostPort = LocalAgentHostPort, .LogSpans = true},
      .Headers = {.TraceContextHeaderName = TraceContextHeaderName},
      .Log = std::make_shared<jaegerLogger>(),
  });
  if (!started) {
    log::Warnf("Could not initialize jaeger tracer: %s", started.error());
    return std::unexpected(started.error());
  }
  clients::tracer::InstallGlobal(started->Tracer);
  log::Debug("Jaeger tracer configured");
  return clients::tracer::Started{clients::tracer::Global(), started->Closer};
}

}  // namespace korvane::middlewares::tracing::jaeger
