// A service's roll-out, one step per pass, decided from the store alone so that a new leader
// takes it up where the last one left it: the update status and the tasks made from the
// current template since the roll-out started. Slots are replaced stop-first, `parallelism` at
// a time (0: all); the next batch waits until the last one runs and the delay has passed.
#include "platform/orchestrator/rollout.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/orchestrator/reconciler_internal.h"

namespace qvorch {

bool TemplateChanged(const v1::TaskSpec& a, const v1::TaskSpec& b) {
  return !google::protobuf::util::MessageDifferencer::Equals(a, b);
}

void SetSpecVersion(const v1::Service* stored, v1::Service& next) {
  if (stored == nullptr) {
    next.set_spec_version(1);
    return;
  }
  next.set_spec_version(stored->spec_version() +
                        (TemplateChanged(stored->spec().task(), next.spec().task()) ? 1 : 0));
}

void StartUpdate(v1::Service& service, base::Time now) {
  v1::UpdateStatus& us = *service.mutable_update_status();
  us.Clear();
  us.set_state(v1::UpdateStatus::UPDATING);
  us.set_spec_version(service.spec_version());
  us.set_message("update in progress");
  *us.mutable_started_at() = ToTimestamp(now);
}

namespace reconcile {

bool UpToDate(const v1::Task& task, const v1::Service& service) {
  return task.spec_version() == service.spec_version() &&
         !TemplateChanged(task.spec(), service.spec().task());
}

void RollOut(Plan& plan, v1::Service& service, std::vector<std::string> outdated) {
  using State = v1::UpdateStatus;
  v1::UpdateStatus& us = *service.mutable_update_status();
  const int64_t version = service.spec_version();
  if (us.state() == State::PAUSED && us.spec_version() == version) {
    return;  // until a newer update
  }
  const bool pending = !outdated.empty();
  if (!pending && us.state() != State::UPDATING) {
    return;
  }
  auto write = [&] { plan.Write(v1::SERVICES, service.meta().id(), plan.NewGroup()); };
  if (pending && (us.state() != State::UPDATING || us.spec_version() != version)) {
    // A new roll-out, or a newer update: it goes on from the tasks as they stand.
    StartUpdate(service, plan.now);
    write();
  }

  // The tasks this roll-out made (restarts of its slots included).
  const base::Time started = FromTimestamp(us.started_at());
  const v1::Task* failed = nullptr;
  int starting = 0;
  bool made = false;
  base::Time lastRunning{};
  for (const auto& [id, t] : plan.tasks) {
    if (t.service_id() != service.meta().id() || !UpToDate(t, service) ||
        FromTimestamp(t.meta().created_at()) < started) {
      continue;
    }
    made = true;
    const v1::TaskState state = t.status().state();
    if (EndedOnItsOwn(state) && failed == nullptr) {
      failed = &t;
    }
    if (state == v1::RUNNING) {
      lastRunning = std::max(lastRunning, FromTimestamp(t.status().timestamp()));
    }
    // Waited for while its node can start it.
    if (Current(t) && state < v1::RUNNING && !t.node_id().empty()) {
      auto node = plan.nodes.find(t.node_id());
      if (node != plan.nodes.end() && node->second.status().state() == v1::NodeStatus::READY) {
        starting++;
      }
    }
  }
  if (failed != nullptr) {
    us.set_state(State::PAUSED);
    us.set_message(std::string(kUpdatePausedPrefix) + failed->meta().id());
    write();
    return;
  }
  if (starting > 0) {
    return;
  }
  if (!pending) {
    us.set_state(State::COMPLETED);
    us.set_message("update completed");
    *us.mutable_completed_at() = ToTimestamp(plan.now);
    write();
    return;
  }
  const bool configured = service.spec().has_update();
  const uint64_t parallelism =
      configured ? service.spec().update().parallelism() : plan.tuning.DefaultUpdateParallelism;
  const base::Duration delay =
      configured ? base::Duration(std::max<int64_t>(0, service.spec().update().delay_ns()))
                 : plan.tuning.DefaultUpdateDelay;
  if (made && plan.now < lastRunning + delay) {
    return;
  }
  std::vector<v1::Task*> slots;
  for (const auto& id : outdated) {
    slots.push_back(&plan.tasks.at(id));
  }
  std::sort(slots.begin(), slots.end(), [](const v1::Task* a, const v1::Task* b) {
    return std::pair(a->slot(), a->node_id()) < std::pair(b->slot(), b->node_id());
  });
  const size_t n = parallelism == 0 ? slots.size() : std::min<size_t>(parallelism, slots.size());
  const bool global = service.spec().has_global();
  const Placement placement = PlacementOf(service.spec().task());
  for (size_t i = 0; i < n; i++) {
    v1::Task& old = *slots[i];
    int g = plan.NewGroup();
    Retire(plan, old, g);
    // A global task whose node the new template excludes is not replaced.
    if (global) {
      const v1::Node& node = plan.nodes.at(old.node_id());
      if (!placement.valid || !MatchesAll(placement.constraints, node)) {
        continue;
      }
    }
    CreateReplacement(plan, service, old, g);
  }
}

}  // namespace reconcile
}  // namespace qvorch
