// The cluster's metrics: on one control node, MetricsController gathers every data node's proxy
// metrics at a fixed period, merges the series of all nodes and stores the summary as the
// config "quorvessa-metrics-config", which the cluster dashboard reads; on every data node,
// MetricsDatanodeController serves the process's metrics registry on GET "/metrics".
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/api/core/cluster_client.h"
#include "pkg/exec/controller.h"
#include "pkg/types/configuration.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/clients/prometheus/parse.h"

namespace http {
class Client;
class Server;
}  // namespace http
namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace quorvessa::exec {

// What a cycle needs of the cluster: the data nodes, and the store of the summary.
class MetricsCluster {
 public:
  virtual ~MetricsCluster() = default;
  // The nodes of the worker role, in listing order.
  virtual base::Result<std::vector<v1::Node>> listDataNodes() = 0;
  // Replaces the config "quorvessa-metrics-config" (no labels) by one holding `data`.
  virtual base::Status storeMetrics(std::string data) = 0;
};

// The calls over the cluster client.
std::shared_ptr<MetricsCluster> NewMetricsCluster(std::shared_ptr<core::ClusterClient> client);

// One node's series of a cycle, by series key.
using NodeMetrics = std::unordered_map<std::string, types::CollectedMetric>;

// The per-node results of one cycle.
class collectedMetrics {
 public:
  // Empties the list, with room for `nodes` maps.
  void init(size_t nodes);
  void add(NodeMetrics metrics);
  std::vector<NodeMetrics> get() const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<NodeMetrics> metrics_;
};

// The series key: the family name, then "-name_value" for each label in ascending byte order of
// label name (the labels must be sorted already).
std::string seriesKey(std::string_view family, const reflect::List<types::LabelPair>& labels);

// One series of a scrape as a summary entry, its labels sorted by name, with its key. Counters
// and gauges give their value, histograms their sample count and sum; other types fail with
// "metric type %q not yet supported".
base::Result<std::pair<std::string, types::CollectedMetric>> computeCollectedMetric(
    std::string_view family, clients::prometheus::FamilyType type,
    const clients::prometheus::ScrapedMetric& metric);

// Whether the series of that key is summed over the nodes: every one but the configuration
// reload values and the backend servers' state, which are taken from one node.
bool isAggregated(std::string_view key);

// Merges the nodes' maps, in list order: summed series add up and average Sum over Count once
// Count exceeds 1; each backend family falls on one entry without labels.
std::vector<types::CollectedMetric> aggregate(const std::vector<NodeMetrics>& nodes);

class MetricsController final : public NoopController {
 public:
  static constexpr base::Duration kDefaultPeriod = std::chrono::seconds(30);
  static constexpr base::Duration kDefaultCycleTimeout = std::chrono::seconds(25);
  // The accepted answers, the protocol-buffer stream first.
  static constexpr std::string_view kAccept =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3";

  MetricsController(v1::Task task, std::shared_ptr<MetricsCluster> cluster,
                    const qvorch::exec::ConfigGetter* configGetter);
  // Stops the cycles still running.
  ~MetricsController() override;

  // Reads the configuration, builds the HTTP client and runs the first cycle under back-off;
  // always succeeds (problems are logged).
  base::Status Start(const base::Context& ctx) override;
  // A cycle every period until the context ends; fails at once without a successful
  // initialisation.
  base::Status Wait(const base::Context& ctx) override;

  // Reads the metrics address from the task's config and makes the cycles' pool.
  base::Status initMetricController();
  // One cycle: every reachable data node's metrics, merged and stored. Ends without storing
  // when `ctx` ends first, or when no node delivered anything.
  base::Status computeMetrics(const base::Context& ctx);

  base::Duration period{kDefaultPeriod};
  base::Duration cycleTimeout{kDefaultCycleTimeout};
  // How long the first cycle is tried again.
  base::Duration firstCycleRetryTime{kDefaultCycleTimeout};
  // The metrics port as ":port", appended to each node's addresses.
  std::string prometheusAddress;

  struct Shared;

 private:
  // TCP dial, keep-alive and TLS handshake 10 s, idle connections 20 s, a request 120 s, no
  // proxy.
  static std::shared_ptr<http::Client> newClient();

  const v1::Task task_;
  const qvorch::exec::ConfigGetter* configGetter_;
  bool initialized_ = false;
  // What the cycles' routines use; they hold it, so that it outlives a cycle that ends late.
  std::shared_ptr<Shared> shared_;
};

class MetricsDatanodeController final : public NoopController {
 public:
  static constexpr base::Duration kShutdownTimeout = std::chrono::seconds(10);

  MetricsDatanodeController(v1::Task task, const qvorch::exec::ConfigGetter* configGetter);
  ~MetricsDatanodeController() override;

  // Reads the configuration; always succeeds (problems are logged).
  base::Status Prepare(const base::Context& ctx) override;
  // Starts serving GET "/metrics" on the metrics address in the background; without a
  // metrics address no server starts.
  base::Status Start(const base::Context& ctx) override;
  // Until the context ends, then shuts the server down; fails with "server is not started"
  // when Start made none.
  base::Status Wait(const base::Context& ctx) override;

  types::BootstrapAPIConfiguration configAPI;
  std::shared_ptr<http::Server> server;

 private:
  const v1::Task task_;
  const qvorch::exec::ConfigGetter* configGetter_;
  bool configured_ = false;
};

}  // namespace quorvessa::exec
