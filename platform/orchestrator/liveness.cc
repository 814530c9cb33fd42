#include "platform/orchestrator/liveness.h"

#include "platform/orchestrator/reconciler_internal.h"

namespace qvorch {

namespace {

class SystemSteadyClock final : public SteadyClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

// Steady time read off a wall clock that only a test moves.
class FollowingClock final : public SteadyClock {
 public:
  explicit FollowingClock(std::shared_ptr<base::Clock> wall) : wall_(std::move(wall)) {}
  TimePoint Now() const override {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(wall_->Now().time_since_epoch()));
  }

 private:
  std::shared_ptr<base::Clock> wall_;
};

std::shared_ptr<SteadyClock> SteadyFor(const std::shared_ptr<base::Clock>& wall,
                                       std::shared_ptr<SteadyClock> steady) {
  if (steady) {
    return steady;
  }
  if (!wall || wall == base::RealClock()) {
    return RealSteadyClock();
  }
  return std::make_shared<FollowingClock>(wall);
}

}  // namespace

std::shared_ptr<SteadyClock> RealSteadyClock() {
  static const auto clock = std::make_shared<SystemSteadyClock>();
  return clock;
}

Liveness::Liveness(std::shared_ptr<base::Clock> clock, const Tuning& tuning,
                   std::shared_ptr<SteadyClock> steady)
    : clock_(clock ? clock : base::RealClock()),
      steady_(SteadyFor(clock, std::move(steady))),
      disconnectedAfter_(tuning.NodeDisconnectedAfter),
      downAfter_(tuning.NodeDownAfter),
      grace_(tuning.LeaderChangeGrace),
      joinLimit_(tuning.JoinQueueLimit),
      termStart_(steady_->Now()),
      termStartWall_(clock_->Now()) {}

void Liveness::HeartbeatSeen(std::string_view nodeID) {
  const SteadyTime now = steady_->Now();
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
  const SteadyTime now = steady_->Now();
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
  termStart_ = steady_->Now();
  termStartWall_ = clock_->Now();
  seen_.clear();
  joined_.clear();
}

Liveness::Verdict Liveness::Judge(const v1::Node& node) const {
  const SteadyTime now = steady_->Now();
  using State = v1::NodeStatus;
  using Reach = v1::ManagerStatus;
  const Verdict down{State::DOWN, Reach::UNREACHABLE};
  std::lock_guard lock(mutex_);
  auto it = seen_.find(node.meta().id());
  if (it == seen_.end()) {
    if (node.status().state() == State::DOWN) {
      return down;
    }
    // A manager's record is made before its join, which may wait for the joins before it and
    // for etcd to take another member: it links once the join has ended, which the join
    // marks by naming its etcd member in the record.
    const bool joining = node.role() == v1::MANAGER && node.manager_status().raft_id() == 0;
    // A node that joined during the term has its grace from when it was first judged: the
    // wall time of its record says only that it is newer than the term.
    SteadyTime since = termStart_;
    if (joining || FromTimestamp(node.meta().created_at()) > termStartWall_) {
      Judged& j = joined_.try_emplace(node.meta().id(), Judged{now, joining}).first->second;
      if (joining) {
        return now - j.since < joinLimit_ ? Verdict{State::UNKNOWN, Reach::UNKNOWN} : down;
      }
      if (j.joining) {
        j = Judged{now, false};
      }
      since = j.since;
    }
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
