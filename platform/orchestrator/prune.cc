// What the store keeps of tasks that ended: a few per slot, for listings and for the roll-out
// to see which task failed, and nothing of those meant to go (a removed service, a scaled-down
// slot) once their node has stopped them or cannot any more.
#include <algorithm>
#include <tuple>

#include "platform/orchestrator/reconciler_internal.h"

namespace qvorch::reconcile {

void PruneTasks(Plan& plan) {
  std::vector<std::string> doomed;
  // By service, slot, and node for the tasks of global services (slot 0).
  std::map<std::tuple<std::string, uint64_t, std::string>, std::vector<const v1::Task*>> history;
  for (const auto& [id, t] : plan.tasks) {
    if (t.desired_state() == v1::REMOVE) {
      auto node = plan.nodes.find(t.node_id());
      const bool unreachable = t.node_id().empty() || node == plan.nodes.end() ||
                               node->second.status().state() == v1::NodeStatus::DOWN;
      if (unreachable || Ended(t.status().state())) {
        doomed.push_back(id);
      }
      continue;
    }
    if (!Current(t) && Ended(t.status().state())) {
      history[{t.service_id(), t.slot(), t.slot() == 0 ? t.node_id() : std::string()}].push_back(
          &t);
    }
  }
  const size_t keep = static_cast<size_t>(std::max(0, plan.tuning.TaskHistory));
  for (auto& [slot, tasks] : history) {
    if (tasks.size() <= keep) {
      continue;
    }
    std::sort(tasks.begin(), tasks.end(), Newer);
    for (size_t i = keep; i < tasks.size(); i++) {
      doomed.push_back(tasks[i]->meta().id());
    }
  }
  for (const auto& id : doomed) {
    plan.DeleteTask(id, plan.NewGroup());
  }
}

}  // namespace qvorch::reconcile
