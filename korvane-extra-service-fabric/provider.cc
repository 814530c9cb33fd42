#include "korvane-extra-service-fabric/provider.h"

namespace korvane_extra_service_fabric {

void Provider::ApplyDefaults() {
  using namespace std::chrono_literals;
  if (APIVersion.empty()) {
    APIVersion = "3.0";
  }
  if (RefreshSeconds.Nanoseconds() <= 0) {
    RefreshSeconds = 10s;
  }
  if (!AppInsightsClientName.empty() && !AppInsightsKey.empty()) {
    if (AppInsightsBatchSize == 0) {
      AppInsightsBatchSize = 10;
    }
    if (AppInsightsInterval.Nanoseconds() == 0) {
      AppInsightsInterval = 5s;
    }
  }
}

}  // namespace korvane_extra_service_fabric
