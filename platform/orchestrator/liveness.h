// Node liveness as the leader judges it. The dispatcher reports what it sees on each node link
// (a heartbeat, the link gone, the node leaving); the reconciler asks for the verdicts and
// writes them into the node records when they change, so that a record's updated-at stays the
// time of its last change (the leader's own node is READY without asking). Times come from the
// clock given, so tests drive them.
#pragma once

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

class Liveness {
 public:
  explicit Liveness(std::shared_ptr<base::Clock> clock = nullptr, const Tuning& tuning = {});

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
  // The leader's wiring calls it before the dispatcher takes links and the reconciler runs.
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
  struct Seen {
    base::Time heartbeat;
    bool linkGone = false;
    bool leaving = false;
  };
  void Notify() { changes_.TrySend(base::Unit{}); }

  std::shared_ptr<base::Clock> clock_;
  const base::Duration disconnectedAfter_;
  const base::Duration downAfter_;
  const base::Duration grace_;
  base::Chan<base::Unit> changes_{1};

  mutable std::mutex mutex_;  // guards what follows
  base::Time termStart_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace qvorch
