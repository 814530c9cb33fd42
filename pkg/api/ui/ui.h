// The cluster dashboard's JSON routes, served on every control node by the cluster API task:
// the node map (GET /api/cluster), the summary of the data nodes' proxy metrics that the
// metrics task stores (GET /api/cluster/metrics) and the edition's version (GET /api/version).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/action/action.h"
#include "pkg/types/configuration.h"
#include "platform/base/error.h"
#include "platform/reflect/containers.h"
#include "platform/reflect/reflect.h"

namespace mux {
class Router;
}
namespace quorvessa::core {
struct Quorvessa;
}

namespace quorvessa::api::ui {

// One node of the node map.
struct apiNode {
  std::string ID;
  std::string Name;
  std::string State;
  std::string Type;
  bool IsLeader = false;
  std::string IP;
  std::string CreatedAt;
  bool operator==(const apiNode&) const = default;
};
REFLECT(apiNode, "ui.apiNode", REFLECT_FIELD(ID), REFLECT_FIELD(Name), REFLECT_FIELD(State),
        REFLECT_FIELD(Type), REFLECT_FIELD(IsLeader), REFLECT_FIELD(IP), REFLECT_FIELD(CreatedAt));

// The metrics summary.
struct Metric {
  std::string Time;
  int64_t ConfigReloads = 0;
  int64_t ServerUp = 0;
  int64_t TotalRequestBackend = 0;
  int64_t TotalRequestEntrypoint = 0;
  reflect::Map<int64_t> TotalStatusCodeCount = reflect::Map<int64_t>::Empty();
  double AverageResponseTimeSec = 0;
  bool operator==(const Metric&) const = default;
};
REFLECT(Metric, "ui.Metric", REFLECT_FIELD(Time).Json("time"),
        REFLECT_FIELD(ConfigReloads).Json("config_reloads"),
        REFLECT_FIELD(ServerUp).Json("server_up"),
        REFLECT_FIELD(TotalRequestBackend).Json("total_request_backend"),
        REFLECT_FIELD(TotalRequestEntrypoint).Json("total_request_entrypoint"),
        REFLECT_FIELD(TotalStatusCodeCount).Json("total_status_code_count"),
        REFLECT_FIELD(AverageResponseTimeSec).Json("average_response_time_sec"));

struct Handler {
  std::shared_ptr<core::Quorvessa> cluster;  // its client reads the metrics config
  action::ListNodes listNodes;
  bool exposeMetrics = false;

  // Adds, each for GET and an exact path: "/api/cluster", "/api/cluster/metrics" (only with
  // exposeMetrics) and the edition's "/api/version". The routes share a copy of this record.
  void AddRoutes(mux::Router& router) const;
};

// The summary of the stored records (a JSON array of CollectedMetric) at the current time.
base::Result<Metric> parseMetrics(std::string_view data);
// The sum of the counts of the records of the family, each truncated toward zero first.
int64_t getCountValue(std::string_view familyName, const std::vector<types::CollectedMetric>& m);
// The average of the family's first record; 0 without one.
double getAverageValue(std::string_view familyName, const std::vector<types::CollectedMetric>& m);
// The entry points' answers by their "code" label (the empty text without one); the records of
// one code add up, each count truncated toward zero.
reflect::Map<int64_t> getTotalStatusCount(const std::vector<types::CollectedMetric>& m);
// The value of the first label of that name (a label without a name is named by the empty
// text); the empty text without one.
std::string getLabelByName(std::string_view name, const std::vector<types::LabelPair>& labels);

}  // namespace quorvessa::api::ui
