// Between the reconciler's steps: the view of one pass and the writes it decides. Each step
// reads and edits the working copies; the writes are collected in groups that must commit
// together (a retired task and its replacement), and packed into store batches at the end.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/orchestrator/constraint.h"
#include "platform/orchestrator/liveness.h"
#include "platform/orchestrator/store.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch::reconcile {

class Plan {
 public:
  Plan(const Snapshot& snapshot, base::Time now, const Tuning& tuning, std::string self);

  const base::Time now;
  const Tuning& tuning;
  const std::string self;  // the leader's node

  // Working copies, edited in place; deleted objects leave them.
  std::map<std::string, v1::Node> nodes;
  std::map<std::string, v1::Service> services;
  std::map<std::string, v1::Task> tasks;

  // A new group of writes.
  int NewGroup();
  // Records that the working copy of an object is to be written with `group` (whose writes
  // then join those of the object's earlier group).
  void Write(v1::Table table, const std::string& id, int group);
  // Adds a task (its ID set) to be created with `group`.
  v1::Task& CreateTask(v1::Task task, int group);
  void DeleteTask(const std::string& id, int group);

  bool Empty() const { return edits_.empty(); }
  // The writes, whole groups per batch, about `maxOps` operations per batch.
  std::vector<v1::StoreBatch> Batches(int maxOps) const;

 private:
  struct Edit {
    v1::StoreOp::Action action = v1::StoreOp::UPDATE;
    int group = 0;
    int64_t version = 0;  // what a delete compares
    int order = 0;        // when first written, for a stable order
  };
  int Find(int group) const;

  std::map<std::pair<v1::Table, std::string>, Edit> edits_;
  mutable std::vector<int> parent_;  // groups joined: union-find
  int order_ = 0;
};

// Task states.
inline bool EndedOnItsOwn(v1::TaskState s) {
  return s == v1::COMPLETE || s == v1::FAILED || s == v1::REJECTED;
}
inline bool Ended(v1::TaskState s) { return s > v1::RUNNING; }
// A task its slot counts on: one meant to run (or to have run).
inline bool Current(const v1::Task& t) { return t.desired_state() <= v1::RUNNING; }
// Newest first: by creation, then by the last write.
bool Newer(const v1::Task* a, const v1::Task* b);

// A template's constraints. Constraints that do not parse admit no node (the control API
// refuses them, so only a record written around it holds such).
struct Placement {
  bool valid = true;
  std::vector<Constraint> constraints;
};
Placement PlacementOf(const v1::TaskSpec& spec);
// Whether a node keeps the tasks of a service it already runs: admitted, not drained, and its
// constraints hold. A paused, disconnected or down node keeps them.
bool Keeps(const v1::Node& node, const Placement& placement);

// A task's template is the service's current one.
bool UpToDate(const v1::Task& task, const v1::Service& service);

// The steps of a pass, in their order.
// Node records: the liveness verdicts, the leader flag, the demotion of a manager.
void JudgeNodes(Plan& plan, const Liveness& liveness);
// Slots of replicated services and nodes of global ones, restarts, moves away from down or
// drained nodes, the tasks of removed services, and the roll-outs.
void OrchestrateServices(Plan& plan);
// One service's roll-out, given its current tasks that run an older template.
void RollOut(Plan& plan, v1::Service& service, std::vector<std::string> outdated);
// A replacement for a task of `service` in the same slot (and, for global services, on the
// same node), created with `group`.
v1::Task& CreateReplacement(Plan& plan, const v1::Service& service, const v1::Task& old, int group);
// Marks a task to stop for good: desired SHUTDOWN; ORPHANED when its node is down.
void Retire(Plan& plan, v1::Task& task, int group, bool orphaned = false);
// Places PENDING tasks of replicated services.
void ScheduleTasks(Plan& plan);
// Deletes tasks marked REMOVE once stopped (or on a node that is down or gone) and the ended
// tasks beyond the history kept per slot.
void PruneTasks(Plan& plan);

}  // namespace qvorch::reconcile
