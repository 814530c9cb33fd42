// Settings of the Service Fabric provider. It has no default section: Init applies its defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"
#include "varsk/parse/duration.h"

namespace korvane_extra_service_fabric {

struct Provider : korvane::provider::BaseProvider {
  std::string ClusterManagementURL;
  std::string APIVersion;
  varsk::parse::Duration RefreshSeconds;
  std::optional<korvane::types::ClientTLS> TLS;
  std::string AppInsightsClientName;
  std::string AppInsightsKey;
  int32_t AppInsightsBatchSize = 0;
  varsk::parse::Duration AppInsightsInterval;
  bool operator==(const Provider&) const = default;

  // The defaults Init applies: an empty APIVersion becomes "3.0", a zero or negative
  // RefreshSeconds 10 s; with both Application Insights settings given, a zero batch size
  // becomes 10 and a zero interval 5 s.
  void ApplyDefaults();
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
