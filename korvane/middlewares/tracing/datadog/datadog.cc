#include "korvane/middlewares/tracing/datadog/datadog.h"

#include "korvane/log/log.h"
#include "platform/clients/ddtrace/ddtrace.h"

namespace korvane::middlewares::tracing::datadog {

Config Config::Default() { return Config{.LocalAgentHostPort = "localhost:8126"}; }

base::Result<clients::tracer::Started> Config::Setup(const std::string& serviceName) const {
  // "key:value" at the first colon; without one the whole text is the key.
  const size_t colon = GlobalTag.find(':');
  std::string key = GlobalTag.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : GlobalTag.substr(colon + 1);
  auto tracer = clients::ddtrace::NewTracer(clients::ddtrace::Options{
      .AgentAddr = LocalAgentHostPort,
      .ServiceName = serviceName,
      .GlobalTags = {{std::move(key), std::move(value)}},
      .Debug = Debug,
      .Propagator = {.TraceHeader = TraceIDHeaderName,
                     .ParentHeader = ParentIDHeaderName,
                     .PriorityHeader = SamplingPriorityHeaderName,
                     .BaggagePrefix = BagagePrefixHeaderName},
      .PrioritySampling = PrioritySampling,
      .DebugLog = [](const std::string& line) { log::Debug(line); },
      .OnError = [](const base::Error& err) { log::Errorf("Tracing datadog error: %s", err); },
  });
  clients::tracer::InstallGlobal(tracer);
  log::Debug("DataDog tracer configured");
  return clients::tracer::Started{tracer, nullptr};
}

}  // namespace korvane::middlewares::tracing::datadog
