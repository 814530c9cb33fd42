#include "korvane-extra-service-fabric/provider.h"

#include <gtest/gtest.h>

namespace korvane_extra_service_fabric {
namespace {

using namespace std::chrono_literals;

TEST(ApplyDefaults, FillsWhatTheSectionLeftEmpty) {
  for (varsk::parse::Duration refresh : {varsk::parse::Duration(0s), varsk::parse::Duration(-3s)}) {
    Provider empty;
    empty.RefreshSeconds = refresh;
    empty.AppInsightsKey = "k";  // without a client name: no Application Insights defaults
    empty.ApplyDefaults();
    EXPECT_EQ(empty.APIVersion, "3.0");
    EXPECT_EQ(empty.RefreshSeconds.Nanoseconds(), varsk::parse::Duration(10s).Nanoseconds());
    EXPECT_EQ(empty.AppInsightsBatchSize, 0);
    EXPECT_EQ(empty.AppInsightsInterval.Nanoseconds(), 0);
  }

  Provider set;
  set.APIVersion = "6.0";
  set.RefreshSeconds = 30s;
  set.AppInsightsClientName = "edge";
  set.AppInsightsKey = "k";
  set.ApplyDefaults();
  EXPECT_EQ(set.APIVersion, "6.0");
  EXPECT_EQ(set.RefreshSeconds.Nanoseconds(), varsk::parse::Duration(30s).Nanoseconds());
  EXPECT_EQ(set.AppInsightsBatchSize, 10);
  EXPECT_EQ(set.AppInsightsInterval.Nanoseconds(), varsk::parse::Duration(5s).Nanoseconds());
}

}  // namespace
}  // namespace korvane_extra_service_fabric
