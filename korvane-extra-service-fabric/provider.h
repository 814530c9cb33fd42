// The Service Fabric provider: polls a cluster's management REST API every RefreshSeconds, walks
// its applications, services, partitions and replicas or instances, and sends the configuration
// rendered from them with the provider's own template. It can also forward the process's log to
// Application Insights.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "varsk/parse/duration.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace korvane_extra_service_fabric {

class sfClient;
struct ServiceItemExtended;

// What a running provider reads from outside its settings, replaceable by tests.
struct Hooks {
  korvane::provider::LoopClock* Clock = nullptr;  // the system's clock when unset
};

struct Provider : korvane::provider::BaseProvider {
  std::string ClusterManagementURL;
  std::string APIVersion;
  varsk::parse::Duration RefreshSeconds;
  std::optional<korvane::types::ClientTLS> TLS;
  std::string AppInsightsClientName;
  std::string AppInsightsKey;
  int32_t AppInsightsBatchSize = 0;
  varsk::parse::Duration AppInsightsInterval;
  // The cluster client Init makes.
  std::shared_ptr<sfClient> client;
  bool operator==(const Provider&) const = default;

  // The defaults Init applies: an empty APIVersion becomes "3.0", a zero or negative
  // RefreshSeconds 10 s; with both Application Insights settings given, a zero batch size
  // becomes 10 and a zero interval 5 s.
  void ApplyDefaults();

  // The constraints, the defaults, the cluster client (an empty ClusterManagementURL or unusable
  // TLS settings fail) and, with a client name and a key, the Application Insights log sink.
  base::Status Init(const korvane::types::Constraints& constraints);
  // Starts the poll routine in `pool` and returns at once.
  base::Status Provide(base::Chan<korvane::types::ConfigMessage> configurationChan,
                       korvane::safe::Pool& pool) const;
  // The poll routine: a poll every RefreshSeconds (the first one period after the start), under
  // the job back-off after a failed one, until `ctx` ends.
  void run(const base::Context& ctx,
           const base::Chan<korvane::types::ConfigMessage>& configurationChan,
           const Hooks& hooks) const;

  base::Result<korvane::types::Configuration> getConfiguration(const base::Context& ctx) const;
  // The built-in template, or the file at Filename, rendered over `services`.
  base::Result<korvane::types::Configuration> buildConfiguration(
      const std::vector<ServiceItemExtended>& services) const;
};
REFLECT(
    Provider, "servicefabric.Provider",
    REFLECT_EMBED(korvane::provider::BaseProvider).Squash().Export(),
    REFLECT_FIELD(ClusterManagementURL).Description("Service Fabric API endpoint"),
    REFLECT_FIELD(APIVersion).Description("Service Fabric API version").Export(),
    REFLECT_FIELD(RefreshSeconds).Description("Polling interval (in seconds)").Export(),
    REFLECT_FIELD(TLS).Description("Enable TLS support").Export(),
    REFLECT_FIELD(AppInsightsClientName)
        .Description("The client name, Identifies the cloud instance"),
    REFLECT_FIELD(AppInsightsKey)
        .Description("Application Insights Instrumentation Key")
        .Credential(),
    REFLECT_FIELD(AppInsightsBatchSize).Description("Number of trace lines per batch, optional"),
    REFLECT_FIELD(AppInsightsInterval)
        .Description("The interval for sending data to Application Insights, optional"));

}  // namespace korvane_extra_service_fabric

BASE_TYPE_NAME(korvane_extra_service_fabric::Provider, "*servicefabric.Provider");
