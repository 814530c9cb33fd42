// The services' side of a pass: a task per slot of a replicated service and per eligible node
// of a global one; the restart supervisor, which replaces a task that ended as its policy
// says; the moves away from nodes that are down, removed or drained; the tasks of removed
// services. Whatever retires a task and replaces it does both in one group of writes, so
// that no reader ever sees the slot empty.
#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/reconciler_internal.h"
#include "platform/orchestrator/scheduler.h"

namespace qvorch::reconcile {

namespace {

v1::Task NewTask(const Plan& plan, const v1::Service& service, uint64_t slot,
                 const std::string& nodeID) {
  v1::Task t;
  const std::string id = NewID();
  t.mutable_meta()->set_id(id);
  // The store stamps it again; the steps after this one compare it already.
  *t.mutable_meta()->mutable_created_at() = ToTimestamp(plan.now);
  t.set_service_id(service.meta().id());
  t.set_slot(slot);
  t.set_node_id(nodeID);
  *t.mutable_spec() = service.spec().task();
  t.set_spec_version(service.spec_version());
  t.mutable_annotations()->set_name(base::Sprintf("%s.%s.%s", service.spec().annotations().name(),
                                                  nodeID.empty() ? std::to_string(slot) : nodeID,
                                                  id));
  *t.mutable_service_annotations() = service.spec().annotations();
  t.set_desired_state(v1::RUNNING);
  // Global tasks are made for their node; the others wait for the scheduler.
  t.mutable_status()->set_state(nodeID.empty() ? v1::PENDING : v1::ASSIGNED);
  *t.mutable_status()->mutable_timestamp() = ToTimestamp(plan.now);
  return t;
}

bool Restarts(v1::RestartPolicy::Condition condition, v1::TaskState state) {
  switch (condition) {
    case v1::RestartPolicy::ANY:
      return true;
    case v1::RestartPolicy::ON_FAILURE:
      return state == v1::FAILED || state == v1::REJECTED;
    default:
      return false;
  }
}

base::Duration RestartDelay(const Plan& plan, const v1::TaskSpec& spec) {
  if (!spec.restart().has_delay_ns()) {
    return plan.tuning.DefaultRestartDelay;
  }
  return base::Duration(std::max<int64_t>(0, spec.restart().delay_ns()));
}

// Keeps the newest current task of a slot; the others (left by a race) are retired.
v1::Task* OneCurrent(Plan& plan, std::vector<v1::Task*>& tasks) {
  std::sort(tasks.begin(), tasks.end(), Newer);
  for (size_t i = 1; i < tasks.size(); i++) {
    Retire(plan, *tasks[i], plan.NewGroup());
  }
  return tasks.front();
}

class ServicePass {
 public:
  ServicePass(Plan& plan, v1::Service& service)
      : plan_(plan), service_(service), global_(service.spec().has_global()) {}

  void Run(const std::vector<std::string>& ids) {
    if (global_) {
      Global(ids);
    } else {
      Replicated(ids);
    }
    RollOut(plan_, service_, std::move(outdated_));
  }

 private:
  void Replicated(const std::vector<std::string>& ids) {
    const int64_t replicas = service_.spec().has_replicated()
                                 ? std::max<int64_t>(0, service_.spec().replicated().replicas())
                                 : 0;
    std::map<uint64_t, std::vector<v1::Task*>> bySlot;
    for (const auto& id : ids) {
      v1::Task& t = plan_.tasks.at(id);
      if (Current(t)) {
        bySlot[t.slot()].push_back(&t);
      }
    }
    for (auto& [slot, tasks] : bySlot) {
      v1::Task& t = *OneCurrent(plan_, tasks);
      if (slot == 0 || slot > static_cast<uint64_t>(replicas)) {
        // Scaled down: gone for good once stopped.
        t.set_desired_state(v1::REMOVE);
        plan_.Write(v1::TASKS, t.meta().id(), plan_.NewGroup());
        continue;
      }
      Supervise(t);
    }
    for (uint64_t slot = 1; slot <= static_cast<uint64_t>(replicas); slot++) {
      if (!bySlot.contains(slot)) {
        plan_.CreateTask(NewTask(plan_, service_, slot, ""), plan_.NewGroup());
      }
    }
  }

  void Global(const std::vector<std::string>& ids) {
    std::map<std::string, std::vector<v1::Task*>> byNode;
    for (const auto& id : ids) {
      v1::Task& t = plan_.tasks.at(id);
      if (Current(t)) {
        byNode[t.node_id()].push_back(&t);
      }
    }
    for (auto& [node, tasks] : byNode) {
      Supervise(*OneCurrent(plan_, tasks));
    }
    const Placement placement = PlacementOf(service_.spec().task());
    for (const auto& [id, node] : plan_.nodes) {
      if (!byNode.contains(id) && Schedulable(node) && placement.valid &&
          MatchesAll(placement.constraints, node)) {
        plan_.CreateTask(NewTask(plan_, service_, 0, id), plan_.NewGroup());
      }
    }
  }

  // What becomes of a slot's current task: kept, or retired (and replaced when it must run
  // elsewhere or again). A kept task that runs an older template waits for the roll-out.
  void Supervise(v1::Task& t) {
    const v1::TaskState state = t.status().state();
    const v1::Node* node = nullptr;
    if (!t.node_id().empty()) {
      auto it = plan_.nodes.find(t.node_id());
      if (it == plan_.nodes.end()) {
        // The node was removed: nothing will ever report on its task.
        int g = plan_.NewGroup();
        if (!global_ && !EndedOnItsOwn(state)) {
          CreateReplacement(plan_, service_, t, g);
        }
        plan_.DeleteTask(t.meta().id(), g);
        return;
      }
      node = &it->second;
    } else if (global_) {
      Retire(plan_, t, plan_.NewGroup());
      return;
    }
    if (node != nullptr && !global_ && !EndedOnItsOwn(state) &&
        node->status().state() == v1::NodeStatus::DOWN) {
      int g = plan_.NewGroup();
      Retire(plan_, t, g, /*orphaned=*/true);
      CreateReplacement(plan_, service_, t, g);
      return;
    }
    if (node != nullptr && (global_ || !EndedOnItsOwn(state)) &&
        !Keeps(*node, PlacementOf(t.spec()))) {
      int g = plan_.NewGroup();
      Retire(plan_, t, g);
      if (!global_) {
        CreateReplacement(plan_, service_, t, g);
      }
      return;
    }
    // Stopped although meant to run (its node stopped it): it runs again, whatever the policy.
    const bool stopped = state == v1::SHUTDOWN || state == v1::ORPHANED;
    if (stopped || EndedOnItsOwn(state)) {
      const uint64_t attempts = t.spec().restart().max_attempts();
      if (!stopped && (!Restarts(t.spec().restart().condition(), state) ||
                       (attempts > 0 && t.restarts() >= attempts))) {
        return;  // it ended and stays so, desired RUNNING
      }
      if (global_ && !Schedulable(*node)) {
        return;  // again once its node can take it
      }
      int g = plan_.NewGroup();
      Retire(plan_, t, g);
      v1::Task& r = CreateReplacement(plan_, service_, t, g);
      *r.mutable_not_before() = ToTimestamp(plan_.now + RestartDelay(plan_, r.spec()));
      // A restart its node forced is not one of the policy's; a new template starts afresh.
      r.set_restarts(stopped ? t.restarts() : t.restarts() + 1);
      if (r.spec_version() != t.spec_version()) {
        r.set_restarts(0);
      }
      return;
    }
    if (!UpToDate(t, service_)) {
      outdated_.push_back(t.meta().id());
    }
  }

  Plan& plan_;
  v1::Service& service_;
  const bool global_;
  std::vector<std::string> outdated_;
};

}  // namespace

Placement PlacementOf(const v1::TaskSpec& spec) {
  const auto& stored = spec.placement().constraints();
  const std::vector<std::string> texts(stored.begin(), stored.end());
  auto parsed = ParseConstraints(texts);
  if (!parsed) {
    Logf(LogLevel::kDebug, "reconciler: %v", parsed.error());
    return Placement{false, {}};
  }
  return Placement{true, std::move(*parsed)};
}

bool Keeps(const v1::Node& node, const Placement& placement) {
  return node.spec().membership() == v1::NodeSpec::ACCEPTED &&
         node.spec().availability() != v1::NodeSpec::DRAIN && placement.valid &&
         MatchesAll(placement.constraints, node);
}

void Retire(Plan& plan, v1::Task& task, int group, bool orphaned) {
  task.set_desired_state(v1::SHUTDOWN);
  v1::TaskStatus& st = *task.mutable_status();
  if (orphaned) {
    st.set_state(v1::ORPHANED);
    st.set_message("its node is down");
    *st.mutable_timestamp() = ToTimestamp(plan.now);
  } else if (task.node_id().empty() && !Ended(st.state())) {
    // Never placed: nothing will report its end.
    st.set_state(v1::SHUTDOWN);
    *st.mutable_timestamp() = ToTimestamp(plan.now);
  }
  plan.Write(v1::TASKS, task.meta().id(), group);
}

v1::Task& CreateReplacement(Plan& plan, const v1::Service& service, const v1::Task& old,
                            int group) {
  const bool global = service.spec().has_global();
  return plan.CreateTask(
      NewTask(plan, service, global ? 0 : old.slot(), global ? old.node_id() : std::string()),
      group);
}

void OrchestrateServices(Plan& plan) {
  std::map<std::string, std::vector<std::string>> byService;
  for (const auto& [id, t] : plan.tasks) {
    byService[t.service_id()].push_back(id);
  }
  for (const auto& [serviceID, ids] : byService) {
    if (plan.services.contains(serviceID)) {
      continue;
    }
    // The service was removed: its tasks stop on every node.
    int g = plan.NewGroup();
    for (const auto& id : ids) {
      v1::Task& t = plan.tasks.at(id);
      if (t.desired_state() < v1::REMOVE) {
        t.set_desired_state(v1::REMOVE);
        plan.Write(v1::TASKS, id, g);
      }
    }
  }
  static const std::vector<std::string> kNone;
  for (auto& [id, service] : plan.services) {
    auto it = byService.find(id);
    ServicePass(plan, service).Run(it == byService.end() ? kNone : it->second);
  }
}

}  // namespace qvorch::reconcile
