// The Prometheus back-end: the twelve metrics as families of the process-wide Prometheus
// registry, scraped at GET "/metrics". Unlike the push back-ends it forgets the series of entry
// points, backends and backend servers that have left the dynamic configuration; the proxy
// server hands it each new configuration through OnConfigurationUpdate.
#pragma once

#include <map>
#include <set>
#include <string>

#include "korvane/metrics/metrics.h"
#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"

namespace korvane::metrics {

// Builds a registry over new families and registers the process-wide collector state with the
// Prometheus registry (once: later calls find it registered and only log at debug level). Null
// when the registration fails for another reason ("Unable to register Korvane to Prometheus: %v").
RegistryPtr RegisterPrometheus(const types::Prometheus& config);

// Replaces the snapshot that decides which series are outdated.
void OnConfigurationUpdate(const types::Configurations& configurations);

// Adds GET "/metrics", the exposition of the process-wide Prometheus registry.
class PrometheusHandler final : public types::InternalRouter {
 public:
  void AddRoutes(mux::Router& router) override;
};

// The entry points and backends of the current configuration.
struct dynamicConfig {
  std::set<std::string, std::less<>> entrypoints;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> backends;
};

// The series id: the family name, ":", then every label name and value of the series sorted
// together and joined with "|" (korvane_backend_retries_total:backend|web).
std::string buildMetricID(std::string_view family,
                          const std::vector<std::pair<std::string, std::string>>& labels);
// Whether a series with these labels belongs to something that left the configuration.
bool isOutdated(const std::vector<std::pair<std::string, std::string>>& labels,
                const dynamicConfig& config);

// Puts the collector state back to its start, as at program start: no families described, an
// empty snapshot, no series, not registered with the Prometheus registry. For tests.
void resetPrometheusState();

}  // namespace korvane::metrics
