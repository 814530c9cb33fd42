/*
 * Turns the settings into a Datadog tracer whose debug lines and errors go to the program's own
 * log, then installs it as the global tracer and returns the same tracer to the caller. The one
 * global tag is cut out of a single text before the tracer's options are filled.
 */
#include "korvane/middlewares/tracing/datadog/datadog.h"

#include "korvane/log/log.h"
#include "platform/clients/ddtrace/ddtrace.h"

namespace korvane::middlewares::tracing::datadog {

base::Result<clients::tracer::Started> Setup(const Config& c, const std::string& serviceName) {
  // "key:value" at the first colon; without one the whole text is the key.
  const size_t colon = c.GlobalTag.find(':');
  // With no colon, `colon` is npos and substr(0, npos) keeps the whole text. "k:v:w" gives "k"
  // here and "v:w" below.
  std::string key = c.GlobalTag.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : c.GlobalTag.substr(colon + 1);
  auto tracer = clients::ddtrace::NewTracer(clients::ddtrace::Options{
      .AgentAddr = c.LocalAgentHostPort,
      .ServiceName = serviceName,
      .GlobalTags = {{std::move(key), std::move(value)}},
      .Debug = c.Debug,
      .Propagator = {.TraceHeader = c.TraceIDHeaderName,
                     .ParentHeader = c.ParentIDHeaderName,
                     .PriorityHeader = c.SamplingPriorityHeaderName,
                     .BaggagePrefix = c.BagagePrefixHeaderName},
      .PrioritySampling = c.PrioritySampling,
      .DebugLog = [](const std::string& line) { log::Debug(line); },
      .OnError = [](const base::Error& err) { log::Errorf("Tracing datadog error: %s", err); },
  });
  clients::tracer::InstallGlobal(tracer);
  log::Debug("DataDog tracer configured");
  return clients::tracer::Started{tracer, nullptr};
}

}  // namespace korvane::middlewares::tracing::datadog
