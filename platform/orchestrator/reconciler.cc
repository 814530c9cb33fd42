/*
 * Runs the leader's reconcile loop: read nodes, services and tasks, work out in memory what should
 * change, commit the difference, then sleep until something may have changed. A Plan holds working
 * copies of the objects plus a table of edits; the steps change the copies and record which ones
 * they touched, and Batches later turns the records into store operations. Edits that must land
 * together share a group, and groups touching the same object are merged. Pass does one such round
 * from a fresh read, so Run can answer most failures by just going round again.
 */
#include "platform/orchestrator/reconciler.h"

#include <algorithm>
#include <thread>

#include "platform/base/timer.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/reconciler_internal.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace reconcile {

// Copies the snapshot's objects into maps by ID, so the steps can edit them in place and each step
// sees what the earlier ones decided. The time is fixed here, giving the whole plan a single
// "now".
Plan::Plan(const Snapshot& snapshot, base::Time now, const Tuning& tuning, std::string self)
    : now(now), tuning(tuning), self(std::move(self)) {
  for (const auto& o : snapshot.Objects) {
    switch (o.kind_case()) {
      case v1::Object::kNode:
        nodes.emplace(o.node().meta().id(), o.node());
        break;
      case v1::Object::kService:
        services.emplace(o.service().meta().id(), o.service());
        break;
      case v1::Object::kTask:
        tasks.emplace(o.task().meta().id(), o.task());
        break;
      default:
        break;
    }
  }
}

// A new group is its own parent, the root of a union-find set; its number is its index in parent_.
int Plan::NewGroup() {
  parent_.push_back(static_cast<int>(parent_.size()));
  return parent_.back();
}

// Finds the root of a group, shortening the path as it climbs. With 2 under 1 and 1 under 0,
// Find(2) moves 2 directly under 0 and returns 0. So it writes parent_ although it is const.
int Plan::Find(int group) const {
  while (parent_[group] != group) {
    parent_[group] = parent_[parent_[group]];
    group = parent_[group];
  }
  return group;
}

// Records only that the object changed; its contents are read from the maps in Batches, so edits
// made after this call are still written. A second write of the same object keeps the first action
// and order but joins the two groups, since one operation cannot be in two batches.
void Plan::Write(v1::Table table, const std::string& id, int group) {
  auto [it, added] = edits_.try_emplace({table, id});
  if (added) {
    it->second = Edit{v1::StoreOp::UPDATE, group, 0, order_++};
    return;
  }
  int a = Find(it->second.group);
  int b = Find(group);
  if (a != b) {
    // The lower root wins: joining groups 5 and 2 puts 5 under 2.
    parent_[std::max(a, b)] = std::min(a, b);
  }
}

// The task must come with its ID set. The caller may go on changing it through the returned
// reference, because Batches reads it last.
v1::Task& Plan::CreateTask(v1::Task task, int group) {
  const std::string id = task.meta().id();
  v1::Task& t = tasks[id] = std::move(task);
  edits_[{v1::TASKS, id}] = Edit{v1::StoreOp::CREATE, group, 0, order_++};
  return t;
}

void Plan::DeleteTask(const std::string& taskID, int group) {
  const std::string id = taskID;  // it may live in the task erased below
  auto it = tasks.find(id);
  if (it == tasks.end()) {
    return;
  }
  // Taken before the erase, as the delete is made conditional on this version.
  const int64_t version = it->second.meta().version();
  tasks.erase(it);
  auto e = edits_.find({v1::TASKS, id});
  if (e == edits_.end()) {
    edits_[{v1::TASKS, id}] = Edit{v1::StoreOp::DELETE, group, version, order_++};
    return;
  }
  if (e->second.action == v1::StoreOp::CREATE) {
    edits_.erase(e);  // never written
    return;
  }
  // Goes through Write to join this group with the one that already updated the task; the entry
  // then turns from an update into a delete.
  Write(v1::TASKS, id, group);
  e->second.action = v1::StoreOp::DELETE;
  e->second.version = version;
}

// Packs whole groups into batches in order, never splitting one. With maxOps 6 and groups of 3, 4
// and 2 writes, 3 + 4 is too many, so the batches hold 3 and 6. A group larger than maxOps gets a
// batch to itself.
std::vector<v1::StoreBatch> Plan::Batches(int maxOps) const {
  using Key = std::pair<v1::Table, std::string>;
  // Each group's writes in the order they were decided; groups by their first write.
  std::map<int, std::vector<std::pair<int, const Key*>>> byGroup;
  for (const auto& [key, e] : edits_) {
    byGroup[Find(e.group)].emplace_back(e.order, &key);
  }
  std::vector<std::vector<std::pair<int, const Key*>>> groups;
  for (auto& [root, writes] : byGroup) {
    std::sort(writes.begin(), writes.end());
    groups.push_back(std::move(writes));
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.front().first < b.front().first; });

  std::vector<v1::StoreBatch> out;
  v1::StoreBatch batch;
  for (const auto& writes : groups) {
    if (batch.ops_size() > 0 && batch.ops_size() + static_cast<int>(writes.size()) > maxOps) {
      out.push_back(std::move(batch));
      batch = v1::StoreBatch();
    }
    for (const auto& [order, key] : writes) {
      const Edit& e = edits_.at(*key);
      const auto& [table, id] = *key;
      v1::StoreOp& op = *batch.add_ops();
      op.set_action(e.action);
      // A deleted task is no longer in the maps, so the operation carries its table, ID and
      // version in place of an object.
      if (e.action == v1::StoreOp::DELETE) {
        op.set_table(table);
        op.set_id(id);
        op.set_expected_version(e.version);
        continue;
      }
      switch (table) {
        case v1::NODES:
          *op.mutable_object() = Wrap(nodes.at(id));
          break;
        case v1::SERVICES:
          *op.mutable_object() = Wrap(services.at(id));
          break;
        default:
          *op.mutable_object() = Wrap(tasks.at(id));
          break;
      }
    }
  }
  if (batch.ops_size() > 0) {
    out.push_back(std::move(batch));
  }
  return out;
}

// Sorts newest first, which is why PruneTasks can keep the front of the list. The ID as last
// resort makes the order the same on each pass.
bool Newer(const v1::Task* a, const v1::Task* b) {
  const base::Time ta = FromTimestamp(a->meta().created_at());
  const base::Time tb = FromTimestamp(b->meta().created_at());
  if (ta != tb) {
    return ta > tb;
  }
  // Made in the same instant: the one written last.
  if (a->meta().version() != b->meta().version()) {
    return a->meta().version() > b->meta().version();
  }
  return a->meta().id() > b->meta().id();
}

}  // namespace reconcile

Reconciler::Reconciler(ReconcilerConfig config) : config_(std::move(config)) {
  if (!config_.liveness) {
    config_.liveness = std::make_shared<Liveness>(config_.Clock, config_.tuning);
  }
  if (!config_.Clock) {
    config_.Clock = base::RealClock();
  }
}

Reconciler::~Reconciler() = default;

void Reconciler::Wake() { wake_.TrySend(base::Unit{}); }

// Returns OK once the context ends, and an error only when the leadership is lost. Other failures
// wait for the next wake, change or tick like a success does.
base::Status Reconciler::Run(const base::Context& leading, const Fence& fence) {
  auto [ctx, cancel] = base::WithCancel(leading);
  base::Ticker ticker(config_.tuning.ReconcileInterval);
  std::unique_ptr<Feed> feed;
  std::thread feeder;
  std::optional<std::string> lastError;
  base::Status result = base::Ok();
  while (!ctx.Ended()) {
    int64_t revision = 0;
    auto wrote = Pass(ctx, fence, &revision);
    if (!wrote) {
      if (ctx.Ended()) {
        break;
      }
      if (CodeOf(wrote.error()) == Code::kUnavailable &&
          wrote.error().Message() == kLeadershipLost) {
        result = wrote.error();
        break;
      }
      // A write that raced another is simply done again; anything else is said once.
      if (CodeOf(wrote.error()) != Code::kFailedPrecondition &&
          lastError != wrote.error().Message()) {
        Logf(LogLevel::kWarning, "reconciler: %v", wrote.error());
        lastError = wrote.error().Message();
      }
    } else {
      lastError.reset();
    }
    // The change feed starts after the first read, from its revision: it only wakes the loop.
    if (!feed && revision > 0) {
      // If this fails, feed stays null and the next pass tries again; until then the ticker still
      // drives the loop.
      auto f = config_.store->Subscribe(ctx, revision);
      if (f) {
        feed = std::move(*f);
        Feed* raw = feed.get();
        base::Context feedCtx = ctx;
        base::Duration retry = config_.tuning.ReconcileInterval;
        feeder = std::thread([this, raw, feedCtx, retry] {
          for (;;) {
            auto item = raw->Next(feedCtx);
            if (feedCtx.Ended()) {
              return;
            }
            if (!item) {
              // Pauses after a failed read so that a broken feed does not spin the thread.
              feedCtx.WaitFor(retry);
              continue;
            }
            Wake();
          }
        });
      }
    }
    base::Select()
        .Recv(wake_, [](std::optional<base::Unit>) {})
        .Recv(config_.liveness->Changes(), [](std::optional<base::Unit>) {})
        .Recv(ticker.C(), [](std::optional<base::SteadyTime>) {})
        .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
        .Wait();
  }
  // Cancel first, as the loop may have left with the context still live and the feeder returns
  // only once it ends. The join must come before feed is destroyed, since the thread holds a raw
  // pointer to it.
  cancel();
  if (feed) {
    feed->Close();
  }
  if (feeder.joinable()) {
    feeder.join();
  }
  return result;
}

// Returns whether there was anything to write. The revision is set as soon as the read succeeds,
// so Run can subscribe even when a commit then fails.
base::Result<bool> Reconciler::Pass(const base::Context& ctx, const Fence& fence,
                                    int64_t* revision) {
  static constexpr v1::Table kTables[] = {v1::NODES, v1::SERVICES, v1::TASKS};
  auto snapshot = config_.store->ReadTables(ctx, kTables);
  if (!snapshot) {
    return snapshot.error();
  }
  *revision = snapshot->Revision;
  reconcile::Plan plan(*snapshot, config_.Clock->Now(), config_.tuning, config_.NodeID);
  reconcile::JudgeNodes(plan, *config_.liveness);
  reconcile::OrchestrateServices(plan);
  reconcile::ScheduleTasks(plan);
  reconcile::PruneTasks(plan);
  if (plan.Empty()) {
    return false;
  }
  for (auto& batch :
       plan.Batches(std::min(config_.tuning.ReconcileBatchOps, config_.store->MaxBatchOps()))) {
    if (ctx.Ended()) {
      return StatusError(Code::kCanceled, "the leadership ended");
    }
    // Batches commit one by one: if the third fails, the first two stay written and the next pass
    // plans from that state. OnCommit has by then been called for those two.
    auto committed = config_.store->Commit(ctx, std::move(batch), nullptr, &fence);
    if (!committed) {
      return committed.error();
    }
    if (config_.OnCommit) {
      config_.OnCommit(*committed);
    }
  }
  return true;
}

}  // namespace qvorch
