/*
 * Runs the periodic clean-up as a loop of passes over a narrow view of the cluster client. Start
 * decodes the two periods and resets the counts, and Wait refuses to run before it. A pass judges
 * the nodes first, then the tasks and the services those tasks belonged to. A failed step is
 * logged, not returned, so the next tick tries again from fresh listings. What carries over
 * between passes is the count of bad sightings of control nodes.
 */
#include "pkg/exec/cleanup.h"

#include <set>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;

namespace {

class clientCleanup final : public CleanupCluster {
 public:
  explicit clientCleanup(std::shared_ptr<core::ClusterClient> c) : c_(std::move(c)) {}
  base::Result<std::vector<v1::Node>> listNodes() override {
    return c_->listNodes({}, "", std::nullopt);
  }
  void removeNodes(const std::vector<std::string>& ids) override { c_->removeNodes(ids); }
  base::Result<std::vector<v1::Task>> listTasks() override { return c_->listTasks(); }
  base::Status removeTaskByID(const std::string& id) override { return c_->removeTaskByID(id); }
  base::Result<core::ServiceIDAndVersion> getServiceIDAndVersion(const std::string& name) override {
    return c_->getServiceIDAndVersion(name);
  }
  base::Status removeServiceByID(const std::string& id) override {
    return c_->removeServiceByID(id);
  }

 private:
  std::shared_ptr<core::ClusterClient> c_;
};

// The payload as the bootstrap writes it: both periods in integer nanoseconds.
struct cleanupPayload {
  int64_t CleanupPeriod = 0;
  int64_t GracePeriod = 0;
  bool operator==(const cleanupPayload&) const = default;
};
// The field names serve as the JSON keys, so renaming a field changes which payloads decode.
REFLECT(cleanupPayload, "core.CleanupParameters", REFLECT_FIELD(CleanupPeriod),
        REFLECT_FIELD(GracePeriod));

}  // namespace

// The proxy's service and the data nodes' metrics first, under the names their errors have
// always had; then every other service that stands for the cluster's life. A service that is
// only briefly without a task (its task ended, the replacement not yet made) must not be taken
// for one left empty: the distributed features of the data nodes, for one, are made only at
// bootstrap and would never come back.
const std::vector<StandingService> kStandingServices = {
    {core::kServerServiceName, "server"},
    {core::kMetricsDatanodeServiceName, "datanode"},
    {core::kCleanupServiceName, "cleanup"},
    {core::kDynamicConfigServiceName, "dynamic config"},
    {core::kDistributedFeaturesServiceName, "distributed features"},
    {core::kDistributedFeaturesDataNodeServiceName, "datanode distributed features"},
    {core::kAPIServiceName, "API"},
    {core::kMetricsServiceName, "metrics"},
    {core::kConfigMessageCleanerServiceName, "config message cleaner"},
    {core::kBackendProviderServiceName, "backend provider"},
    {"quorvessa-quorvessactlapi-net-service", "control API net"},
    {"quorvessa-quorvessactlapi-unix-service", "control API unix"},
    {"quorvessa-autodiscovery-service", "autodiscovery"},
};

std::shared_ptr<CleanupCluster> NewCleanupCluster(std::shared_ptr<core::ClusterClient> client) {
  return std::make_shared<clientCleanup>(std::move(client));
}

// The clock serves to work out how long a node has been down; the ticker in Wait is not driven by
// it, so a fake clock does not make passes happen.
CleanUpController::CleanUpController(v1::Task task, std::shared_ptr<CleanupCluster> cluster,
                                     std::shared_ptr<base::Clock> clock)
    : task_(std::move(task)),
      cluster_(std::move(cluster)),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

base::Status CleanUpController::Start(const base::Context&) {
  cleanupPayload p;
  if (auto st = reflect::UnmarshalJSON(task_.spec().runtime().payload().value(), p); !st) {
    log::Errorf(
        "Unable to get cleanup period from user option, default value will be used (%v): %v",
        kDefaultPeriod.count(), st.error());
    // Replaces both values, so nothing half decoded from a bad payload survives.
    p = {kDefaultPeriod.count(), kDefaultGracePeriod.count()};
  }
  // A zero or negative period falls back to the default: 0 and -3 both give 5s, while 2000000000
  // gives 2s.
  period = p.CleanupPeriod > 0 ? base::Duration(p.CleanupPeriod) : kDefaultPeriod;
  // Taken as decoded, zero included: with 0 a data node last updated in the past goes in the first
  // pass that finds it down.
  gracePeriod = base::Duration(p.GracePeriod);
  log::Debugf("Cleanup will be executed every %s", period);
  // A new start begins every row of bad sightings again from nothing.
  unknownStatusNodes_.clear();
  init_ = true;
  return base::Ok();
}

// Being told to stop is the normal end, so it returns Ok and not the context's error.
base::Status CleanUpController::Wait(const base::Context& ctx) {
  if (!init_) {
    return base::NewError("cleanup manager is not initialized");
  }
  base::Ticker ticker(period);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ctx.Done(), [&](auto) { done = true; })
        .Recv(ticker.C(),
              [&](auto) {
                // A tick may be due when the task is told to stop: the stop wins.
                if (!ctx.Ended()) {
                  Pass(ctx);
                }
              })
        .Wait();
  }
  ticker.Stop();
  return base::Ok();
}

void CleanUpController::Pass() { Pass(base::Background()); }

// The two steps are independent: a failed node listing does not keep the tasks from being cleaned.
// Errors that arrive once the context has ended are dropped without a log line, as a stop can
// itself make a call fail.
void CleanUpController::Pass(const base::Context& ctx) {
  // Each step is a call of the cluster, which waits as long as the store's limit when the
  // cluster has no leader: a stopping task makes no further call.
  if (auto st = removeGoneNodes(ctx); !st && !ctx.Ended()) {
    log::Warnf("Unable to clean the nodes list: %v", st.error());
  }
  if (ctx.Ended()) {
    return;
  }
  if (auto st = removeDownObjects(ctx); !st && !ctx.Ended()) {
    log::Debugf("Unable to clean up the cluster: %v", st.error());
  }
}

base::Status CleanUpController::removeGoneNodes(const base::Context& ctx) {
  auto nodes = cluster_->listNodes();
  if (!nodes) {
    return base::Errorf("unable to get the nodes list to remove shutdown nodes: %v", nodes.error());
  }
  // Read once, in whole seconds, so that one pass measures the nodes against the same instant.
  const int64_t now = base::Unix(clock_->Now());
  std::vector<std::string> gone;
  for (const v1::Node& n : *nodes) {
    const std::string& id = n.meta().id();
    const auto state = n.status().state();
    if (n.role() == v1::WORKER) {
      // Without an update time the age counts from the epoch, so a down data node with none is far
      // past a grace period of seconds.
      const int64_t updated = n.meta().has_updated_at() ? n.meta().updated_at().seconds() : 0;
      if (state == v1::NodeStatus::DOWN &&
          base::Duration(std::chrono::seconds(now - updated)) >= gracePeriod) {
        gone.push_back(id);
        log::Infof("Data Node %q removed from the cluster after being down for %s", id,
                   gracePeriod);
      }
      // Data nodes leave the loop here: an unknown one is neither counted nor removed until it is
      // reported down.
      continue;
    }
    // A control node that is down gets no grace period; its count goes too, so the same ID would
    // start afresh.
    if (state == v1::NodeStatus::DOWN) {
      gone.push_back(id);
      unknownStatusNodes_.erase(id);
    } else if (state == v1::NodeStatus::UNKNOWN ||
               (n.has_manager_status() &&
                n.manager_status().reachability() == v1::ManagerStatus::UNREACHABLE)) {
      auto it = unknownStatusNodes_.find(id);
      if (it == unknownStatusNodes_.end()) {
        // Passes 1 to 4 leave the count at 1, 2, 3 and 4. The fifth finds 4 before the increment,
        // so the test holds and the node goes.
        unknownStatusNodes_[id] = 1;
      } else if (it->second++ >= 4) {
        gone.push_back(id);
        unknownStatusNodes_.erase(it);
      }
    } else {
      // One good sighting breaks the row, and the next bad one counts as the first.
      unknownStatusNodes_.erase(id);
    }
  }
  if (!gone.empty() && !ctx.Ended()) {
    cluster_->removeNodes(gone);
  }
  return base::Ok();
}

// The order matters: remove finished tasks and note their services, strike out the standing
// services, then list the tasks again and strike out services that still have one. What remains is
// removed.
base::Status CleanUpController::removeDownObjects(const base::Context& ctx) {
  auto tasks = cluster_->listTasks();
  if (!tasks) {
    return base::Errorf("unable to get the down objects list: %v", tasks.error());
  }
  std::set<std::string> candidates;
  for (const v1::Task& t : *tasks) {
    // Relies on the order of the task states: those after RUNNING, such as SHUTDOWN, mean the task
    // is no longer wanted.
    if (t.desired_state() <= v1::RUNNING) {
      continue;
    }
    if (ctx.Ended()) {
      return *ctx.Err();
    }
    // Noted before the removal is tried: if that fails and the task is still there, the second
    // listing keeps its service.
    candidates.insert(t.service_id());
    if (auto st = cluster_->removeTaskByID(t.meta().id()); !st) {
      log::Debugf("Unable to remove object %q: %v", t.meta().id(), st.error());
    }
  }
  if (candidates.empty()) {
    return base::Ok();
  }
  for (const StandingService& standing : kStandingServices) {
    if (ctx.Ended()) {
      return *ctx.Err();
    }
    auto found = cluster_->getServiceIDAndVersion(std::string(standing.name));
    if (!found) {
      // Leaves before a service is removed: without this ID, a standing service among the
      // candidates could not be told from an abandoned one.
      return base::Errorf("unable to get the %s service ID: %v", standing.label, found.error());
    }
    candidates.erase(found->ID);
  }
  if (ctx.Ended()) {
    return *ctx.Err();
  }
  // The first listing is out of date by now: tasks were removed since, and new ones may have been
  // made for a candidate.
  auto now = cluster_->listTasks();
  if (!now) {
    return base::Errorf("unable to get the new objects list: %v", now.error());
  }
  for (const v1::Task& t : *now) {
    candidates.erase(t.service_id());
  }
  for (const std::string& id : candidates) {
    // A task may belong to no service, which leaves an empty ID here and nothing to remove.
    if (id.empty()) {
      continue;
    }
    if (ctx.Ended()) {
      return *ctx.Err();
    }
    if (auto st = cluster_->removeServiceByID(id); !st) {
      log::Debugf("Unable to remove object %q: %v", id, st.error());
    }
  }
  return base::Ok();
}

}  // namespace quorvessa::exec
