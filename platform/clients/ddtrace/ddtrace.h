// A tracer that reports to a Datadog agent: finished spans are grouped by trace and sent as
// msgpack to the agent's trace intake ("PUT /v0.4/traces") every flush interval; span contexts
// travel in the x-datadog-trace-id, x-datadog-parent-id and x-datadog-sampling-priority headers
// (decimal ids) with "ot-baggage-" baggage, or under the names given. With priority sampling,
// each trace's priority follows the sampling rates the agent answers with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/tracer/tracer.h"

namespace clients::ddtrace {

// Header names; an empty one takes its default.
struct PropagatorConfig {
  std::string TraceHeader;     // "x-datadog-trace-id"
  std::string ParentHeader;    // "x-datadog-parent-id"
  std::string PriorityHeader;  // "x-datadog-sampling-priority"
  std::string BaggagePrefix;   // "ot-baggage-"
};

struct Options {
  // "host:port"; empty: "localhost:8126".
  std::string AgentAddr;
  std::string ServiceName;
  // Set on every span, before the span's own tags.
  std::vector<std::pair<std::string, std::string>> GlobalTags;
  // Describe each delivery through DebugLog.
  bool Debug = false;
  PropagatorConfig Propagator;
  bool PrioritySampling = false;
  base::Duration FlushInterval = std::chrono::seconds(2);
  // Called on the sending thread.
  std::function<void(const std::string&)> DebugLog;
  std::function<void(const base::Error&)> OnError;
};

// Never fails; closing the tracer sends what is pending.
std::shared_ptr<opentracing::Tracer> NewTracer(Options o);

}  // namespace clients::ddtrace
