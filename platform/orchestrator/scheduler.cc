/*
 * Spreads tasks over nodes by keeping two counts: tasks per node, and tasks per node and service.
 * One pass builds a Scheduler from the plan's nodes, counts the tasks that already hold a node,
 * then places the waiting ones one by one. Every placement raises the same counts, so each choice
 * takes the earlier ones into account. Counting has to be finished before the first placement, or
 * nodes would look emptier than they are.
 */
#include "platform/orchestrator/scheduler.h"

#include <algorithm>
#include <tuple>

#include "platform/orchestrator/reconciler_internal.h"

namespace qvorch {

bool Schedulable(const v1::Node& node) {
  return node.spec().membership() == v1::NodeSpec::ACCEPTED &&
         node.status().state() == v1::NodeStatus::READY &&
         node.spec().availability() == v1::NodeSpec::ACTIVE;
}

Scheduler::Scheduler(std::span<const v1::Node* const> nodes) {
  nodes_.reserve(nodes.size());
  for (const v1::Node* n : nodes) {
    nodes_.push_back(Load{n});
  }
  // Both the binary search in Count and the lowest-ID tie-break in Place rest on this order.
  std::sort(nodes_.begin(), nodes_.end(),
            [](const Load& a, const Load& b) { return a.node->meta().id() < b.node->meta().id(); });
}

void Scheduler::Count(const v1::Task& task) {
  if (task.node_id().empty() || task.desired_state() > v1::RUNNING) {
    return;
  }
  auto it = std::lower_bound(
      nodes_.begin(), nodes_.end(), task.node_id(),
      [](const Load& l, const std::string& id) { return l.node->meta().id() < id; });
  // A task on a node the scheduler was not given adds to no count.
  if (it == nodes_.end() || it->node->meta().id() != task.node_id()) {
    return;
  }
  it->total++;
  perService_[{task.node_id(), task.service_id()}]++;
}

const v1::Node* Scheduler::Place(std::string_view serviceID,
                                 std::span<const Constraint> constraints) {
  Load* best = nullptr;
  int bestOfService = 0;
  for (Load& l : nodes_) {
    if (!Schedulable(*l.node) || !MatchesAll(constraints, *l.node)) {
      continue;
    }
    auto it = perService_.find(std::make_pair(l.node->meta().id(), std::string(serviceID)));
    int ofService = it == perService_.end() ? 0 : it->second;
    // Nodes come by ID, so the first of equals is the lowest.
    if (best == nullptr || ofService < bestOfService ||
        (ofService == bestOfService && l.total < best->total)) {
      best = &l;
      bestOfService = ofService;
    }
  }
  if (best == nullptr) {
    return nullptr;
  }
  // Place counts its own choice, so a caller must not pass the placed task to Count as well.
  best->total++;
  perService_[{best->node->meta().id(), std::string(serviceID)}]++;
  return best->node;
}

}  // namespace qvorch

namespace qvorch::reconcile {

void ScheduleTasks(Plan& plan) {
  std::vector<const v1::Node*> nodes;
  nodes.reserve(plan.nodes.size());
  for (const auto& [id, n] : plan.nodes) {
    nodes.push_back(&n);
  }
  Scheduler scheduler(nodes);
  std::vector<v1::Task*> pending;
  for (auto& [id, t] : plan.tasks) {
    // A current task without a node is placed if its state is PENDING or earlier, and otherwise
    // left alone. The rest go to Count, which drops those that have no node or are meant to stop.
    if (Current(t) && t.node_id().empty()) {
      if (t.status().state() <= v1::PENDING) {
        pending.push_back(&t);
      }
    } else {
      scheduler.Count(t);
    }
  }
  // Slot by slot, so that a service's tasks spread the same way every time.
  std::sort(pending.begin(), pending.end(), [](const v1::Task* a, const v1::Task* b) {
    // The references avoid copying strings at each comparison; the task ID makes the order total
    // when service and slot are equal.
    return std::make_tuple(std::cref(a->service_id()), a->slot(), std::cref(a->meta().id())) <
           std::make_tuple(std::cref(b->service_id()), b->slot(), std::cref(b->meta().id()));
  });
  for (v1::Task* t : pending) {
    auto service = plan.services.find(t->service_id());
    // Tasks of a service that is gone, or of a global one, get no node here.
    if (service == plan.services.end() || service->second.spec().has_global()) {
      continue;
    }
    const Placement placement = PlacementOf(t->spec());
    // A placement that is not valid ends like one no node satisfies: the task waits with the same
    // message.
    const v1::Node* node =
        placement.valid ? scheduler.Place(t->service_id(), placement.constraints) : nullptr;
    v1::TaskStatus& st = *t->mutable_status();
    if (node != nullptr) {
      t->set_node_id(node->meta().id());
      st.set_state(v1::ASSIGNED);
      st.clear_message();
      *st.mutable_timestamp() = ToTimestamp(plan.now);
    } else if (st.message() != kNoSuitableNode) {
      st.set_state(v1::PENDING);
      st.set_message(std::string(kNoSuitableNode));
    } else {
      // The task already carries the message, so it is not written again on each pass that finds
      // no node.
      continue;
    }
    plan.Write(v1::TASKS, t->meta().id(), plan.NewGroup());
  }
}

}  // namespace qvorch::reconcile
