#include "platform/orchestrator/liveness.h"

#include "platform/orchestrator/reconciler_internal.h"

namespace qvorch {

Liveness::Liveness(std::shared_ptr<base::Clock> clock, const Tuning& tuning)
    : clock_(clock ? std::move(clock) : base::RealClock()),
      disconnectedAfter_(tuning.NodeDisconnectedAfter),
      downAfter_(tuning.NodeDownAfter),
      grace_(tuning.LeaderChangeGrace),
      termStart_(clock_->Now()) {}

void Liveness::HeartbeatSeen(std::string_view nodeID) {
  const base::Time now = clock_->Now();
  bool changed;
  {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(nodeID);
    if (it == seen_.end()) {
      seen_.emplace(std::string(nodeID), Seen{now});
      changed = true;
    } else {
      Seen& s = it->second;
      changed = s.linkGone || s.leaving || now - s.heartbeat >= disconnectedAfter_;
      s = Seen{now};
    }
  }
  if (changed) {
    Notify();
  }
}

void Liveness::LinkGone(std::string_view nodeID) {
  {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(nodeID);
    if (it == seen_.end() || it->second.linkGone) {
      return;
    }
    it->second.linkGone = true;
  }
  Notify();
}

void Liveness::NodeLeaving(std::string_view nodeID) {
  const base::Time now = clock_->Now();
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = seen_.try_emplace(std::string(nodeID), Seen{now});
    if (!added && it->second.leaving) {
      return;
    }
    it->second.leaving = true;
  }
  Notify();
}

void Liveness::StartTerm() {
  std::lock_guard lock(mutex_);
  termStart_ = clock_->Now();
  seen_.clear();
}

Liveness::Verdict Liveness::Judge(const v1::Node& node) const {
  const base::Time now = clock_->Now();
  using State = v1::NodeStatus;
  using Reach = v1::ManagerStatus;
  const Verdict down{State::DOWN, Reach::UNREACHABLE};
  std::lock_guard lock(mutex_);
  auto it = seen_.find(node.meta().id());
  if (it == seen_.end()) {
    if (node.status().state() == State::DOWN) {
      return down;
    }
    base::Time since = std::max(termStart_, FromTimestamp(node.meta().created_at()));
    if (now - since < grace_) {
      return {State::UNKNOWN, Reach::UNKNOWN};
    }
    return down;
  }
  const Seen& s = it->second;
  const base::Duration silent = now - s.heartbeat;
  if (s.leaving || silent >= downAfter_) {
    return down;
  }
  if (s.linkGone || silent >= disconnectedAfter_) {
    return {State::DISCONNECTED, Reach::REACHABLE};
  }
  return {State::READY, Reach::REACHABLE};
}

}  // namespace qvorch

namespace qvorch::reconcile {

void JudgeNodes(Plan& plan, const Liveness& liveness) {
  for (auto& [id, n] : plan.nodes) {
    bool changed = false;
    const Liveness::Verdict v =
        id == plan.self ? Liveness::Verdict{v1::NodeStatus::READY, v1::ManagerStatus::REACHABLE}
                        : liveness.Judge(n);
    if (n.status().state() != v.state) {
      n.mutable_status()->set_state(v.state);
      changed = true;
    }
    // A demoted manager (its etcd member removed by the control API) is a worker from now:
    // tasks placed on managers move away.
    if (n.role() == v1::MANAGER && n.spec().desired_role() == v1::WORKER) {
      n.set_role(v1::WORKER);
      n.clear_manager_status();
      changed = true;
    }
    if (n.role() == v1::MANAGER) {
      const bool leader = id == plan.self;
      const v1::ManagerStatus& ms = n.manager_status();
      if (!n.has_manager_status() || ms.reachability() != v.reachability || ms.leader() != leader) {
        n.mutable_manager_status()->set_reachability(v.reachability);
        n.mutable_manager_status()->set_leader(leader);
        changed = true;
      }
    }
    if (changed) {
      plan.Write(v1::NODES, id, plan.NewGroup());
    }
  }
}

}  // namespace qvorch::reconcile
