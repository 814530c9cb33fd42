#include "korvane/middlewares/tracing/zipkin/zipkin.h"

#include "korvane/log/log.h"
#include "platform/clients/zipkin/zipkin.h"

namespace korvane::middlewares::tracing::zipkin {

Config Config::Default() {
  return Config{.HTTPEndpoint = "http://localhost:9411/api/v1/spans", .ID128Bit = true};
}

base::Result<clients::tracer::Started> Config::Setup(const std::string& serviceName) const {
  auto collector = clients::zipkin::HTTPCollector::New(
      HTTPEndpoint, clients::zipkin::CollectorOptions{.OnError = [](const base::Error& err) {
        log::Errorf("Tracing zipkin error: %s", err);
      }});
  if (!collector) {
    return std::unexpected(collector.error());
  }
  auto recorder = clients::zipkin::NewRecorder(*collector, Debug, "0.0.0.0:0", serviceName);
  auto tracer = clients::zipkin::NewTracer(
      recorder,
      clients::zipkin::TracerOptions{
          .ClientServerSameSpan = SameSpan, .TraceID128Bit = ID128Bit, .DebugMode = Debug});
  if (!tracer) {
    (void)(*collector)->Close();
    return std::unexpected(tracer.error());
  }
  clients::tracer::InstallGlobal(*tracer);
  log::Debug("Zipkin tracer configured");
  return clients::tracer::Started{*tracer, *collector};
}

}  // namespace korvane::middlewares::tracing::zipkin
