// Node liveness as the leader judges it. The dispatcher reports what it sees on each node link
// (a heartbeat, the link gone, the node leaving); the reconciler asks for the verdicts and
// writes them into the node records when they change, so that a record's updated-at stays the
// time of its last change (the leader's own node is READY without asking). Silences are
// measured on a steady clock, which a step of the system's time (NTP, a resumed VM) does not
// move; the wall clock only places a record's creation in the term. Both clocks can be given,
// so tests drive them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/chan.h"
#include "platform/base/clock.h"
#include "platform/orchestrator/records.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

// Monotonic time, for measuring how long something has lasted.
class SteadyClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual TimePoint Now() const = 0;
};

// The system's steady clock; one shared instance.
std::shared_ptr<SteadyClock> RealSteadyClock();

// A steady clock that moves only when told to. Safe to read and move from several threads.
class FakeSteadyClock final : public SteadyClock {
 public:
  TimePoint Now() const override { return TimePoint(base::Duration(ns_.load())); }
  void Advance(base::Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ns_{0};
};

class Liveness {
 public:
  // Without a steady clock: the system's when `clock` is null or the real clock, and one that
  // follows `clock` otherwise (a test's fake clock then drives everything).
  explicit Liveness(std::shared_ptr<base::Clock> clock = nullptr, const Tuning& tuning = {},
                    std::shared_ptr<SteadyClock> steady = nullptr);

  // The dispatcher's inputs. A node's first message on a new link counts as a heartbeat.
  void HeartbeatSeen(std::string_view nodeID);
  // The link broke or was closed: DISCONNECTED now, DOWN once the heartbeats have been missing
  // for the down time.
  void LinkGone(std::string_view nodeID);
  // The node said it is stopping: DOWN at once, until it is heard from again.
  void NodeLeaving(std::string_view nodeID);

  // A new leadership begins (construction begins the first): nothing seen before counts. A
  // node not heard from since is UNKNOWN for the grace time (counted from its record's
  // creation when that is later), then DOWN; one whose record already says DOWN stays DOWN.
  // A manager whose join has not ended (its record names no etcd member yet) cannot link
  // before it ends: it is UNKNOWN for as long as a join may last, and its grace counts from
  // the end of its join. The leader's wiring calls it before the dispatcher takes links and
  // the reconciler runs.
  void StartTerm();

  struct Verdict {
    v1::NodeStatus::State state = v1::NodeStatus::UNKNOWN;
    // For managers: REACHABLE while READY or DISCONNECTED, UNREACHABLE once DOWN.
    v1::ManagerStatus::Reachability reachability = v1::ManagerStatus::UNKNOWN;
    bool operator==(const Verdict&) const = default;
  };
  Verdict Judge(const v1::Node& node) const;

  // Receives (it holds one signal at most) when an input changed a verdict at once.
  const base::Chan<base::Unit>& Changes() const { return changes_; }

 private:
  using SteadyTime = SteadyClock::TimePoint;
  struct Seen {
    SteadyTime heartbeat;
    bool linkGone = false;
    bool leaving = false;
  };
  void Notify() { changes_.TrySend(base::Unit{}); }

  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<SteadyClock> steady_;
  const base::Duration disconnectedAfter_;
  const base::Duration downAfter_;
  const base::Duration grace_;
  const base::Duration joinLimit_;
  base::Chan<base::Unit> changes_{1};

  mutable std::mutex mutex_;  // guards what follows
  SteadyTime termStart_;
  base::Time termStartWall_;
  std::map<std::string, Seen, std::less<>> seen_;
  // Nodes whose records were made during the term, or that were joining managers when first
  // judged, and that have not been heard from: since when they have been judged (from the end
  // of the join for a manager), which their grace counts from.
  struct Judged {
    SteadyTime since;
    bool joining = false;
  };
  mutable std::map<std::string, Judged, std::less<>> joined_;
};

}  // namespace qvorch
