// The cluster metrics on a loopback cluster: one control node and one data node,
// quorvessa-testnode processes. The data node's proxy counts requests in its metrics registry,
// its metrics task serves them, and the control node's metrics task, at a shortened period,
// stores their summary as the metrics config.
#include <gtest/gtest.h>

#include <set>

#include "pkg/api/core/quorvessa.h"
#include "pkg/types/configuration.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/httptest/httptest.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;

// The requests of the entry point "http" that the stored summary counts; -1 without one.
double CountedRequests(const std::string& json) {
  reflect::List<quorvessa::types::CollectedMetric> doc;
  if (!reflect::UnmarshalJSON(json, doc)) {
    return -1;
  }
  double n = 0;
  for (const auto& m : doc) {
    if (m.FamilyName != "korvane_entrypoint_requests_total") {
      continue;
    }
    for (const auto& l : m.Labels) {
      if (l.Name == "entrypoint" && l.Value == "http") {
        n += m.Count;
      }
    }
  }
  return n;
}

TEST(ClusterMetrics, TheSummaryCountsTheDataNodesRequestsWithinTwoCycles) {
  char tmpl[] = "/tmp/qv-metrics-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  LoopbackCluster cluster;
  ASSERT_OK(cluster.Start(dir, {"--hostname=localhost", "--serve"}, {"--metrics-period-ms=500"}));
  quorvessa::core::Quorvessa& q = *cluster.facade;

  const int metricsPort = httptest::FreePort();
  auto api = q.CreateAPIConfig(base::Sprintf(R"({"Address":":%d","Metrics":{"Address":":%d"}})",
                                             httptest::FreePort(), metricsPort));
  ASSERT_OK(api);
  ASSERT_OK(q.CreateMetricsDatanodeService(*api));
  ASSERT_OK(q.CreateMetricsService(*api));
  // The server's task references the API config, whose metrics section switches the proxy's
  // Prometheus back-end on. Its entry point is on a free port rather than the default ":80",
  // which other programs of the machine may hold.
  const int httpPort = httptest::FreePort();
  ASSERT_OK(cluster.DeployServer(base::Sprintf(
      R"({"DefaultEntryPoints":["http"],"EntryPoints":{"http":{"Address":":%d"}}})", httpPort)))
      << cluster.worker->Stdout() << cluster.worker->Log();
  ASSERT_TRUE(Within([&] { return Get(metricsPort, "/metrics").status == 200; }))
      << cluster.worker->Log();

  const int requests = 25;
  for (int i = 0; i < requests; ++i) {
    ASSERT_EQ(Get(httpPort, "/", "app.test").status, 404);
  }
  // Every cycle replaces the config: its identifiers tell the cycles apart.
  std::string before;
  if (auto c = q.GetMetricsConfig(); c && *c) {
    before = (**c).meta().id();
  }
  std::set<std::string> cycles;
  double counted = -1;
  EXPECT_TRUE(Within(
      [&] {
        auto c = q.GetMetricsConfig();
        if (!c || !*c || (**c).meta().id() == before) {
          return false;
        }
        cycles.insert((**c).meta().id());
        counted = CountedRequests((**c).spec().data());
        return counted == requests;
      },
      60s))
      << "counted " << counted << "; the control node's log:\n"
      << cluster.manager->Log();
  EXPECT_LE(cycles.size(), 2u);
  cluster.Stop();
}

}  // namespace
}  // namespace test::cluster
