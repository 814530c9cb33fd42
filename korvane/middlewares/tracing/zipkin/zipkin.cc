/*
 * Builds a collector, a recorder on top of it and a tracer on top of that, each taking the one
 * before. The tracer becomes the process-wide one only after both steps that can fail have
 * succeeded, so an error leaves the current tracer in place.
 */
#include "korvane/middlewares/tracing/zipkin/zipkin.h"

#include "korvane/log/log.h"
#include "platform/clients/zipkin/zipkin.h"

namespace korvane::middlewares::tracing::zipkin {

base::Result<clients::tracer::Started> Setup(const Config& c, const std::string& serviceName) {
  auto collector = clients::zipkin::HTTPCollector::New(
      c.HTTPEndpoint, clients::zipkin::CollectorOptions{.OnError = [](const base::Error& err) {
        log::Errorf("Tracing zipkin error: %s", err);
      }});
  if (!collector) {
    return std::unexpected(collector.error());
  }
  auto recorder = clients::zipkin::NewRecorder(*collector, c.Debug, "0.0.0.0:0", serviceName);
  auto tracer = clients::zipkin::NewTracer(
      recorder,
      clients::zipkin::TracerOptions{
          .ClientServerSameSpan = c.SameSpan, .TraceID128Bit = c.ID128Bit, .DebugMode = c.Debug});
  // The caller gets only the error and no collector to close, so it is closed here.
  if (!tracer) {
    (void)(*collector)->Close();
    return std::unexpected(tracer.error());
  }
  clients::tracer::InstallGlobal(*tracer);
  log::Debug("Zipkin tracer configured");
  return clients::tracer::Started{*tracer, *collector};
}

}  // namespace korvane::middlewares::tracing::zipkin
