// The reconciler: the leader's loop that makes the store's tasks match its services and nodes.
// It places tasks of replicated services, keeps one task per eligible node for global ones,
// replaces ended tasks as their restart policy says, rolls out template changes, writes node
// liveness, moves tasks off nodes that are down, drained, demoted or removed, and prunes old
// tasks. Only the leader runs it, from the start of its leadership to its end: every write is
// fenced by the leadership's election key, so that no write of a lapsed leader can land.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/chan.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/orchestrator/liveness.h"
#include "platform/orchestrator/store.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

struct ReconcilerConfig {
  Store* store = nullptr;
  // Fed by the dispatcher. Its term is started by whoever starts the leader's work.
  std::shared_ptr<Liveness> liveness;
  std::string NodeID;                  // the manager it runs on
  std::shared_ptr<base::Clock> Clock;  // the real clock when null
  Tuning tuning;
  // Called after each batch the reconciler committed.
  std::function<void(const Committed&)> OnCommit;
};

class Reconciler {
 public:
  explicit Reconciler(ReconcilerConfig config);
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Reconciles until `leading` ends, then returns at once (a write under way is cut off).
  // `fence` is the leadership's election key (FenceOf(*election.Term())). Fails UNAVAILABLE
  // "leadership lost" when the store refuses a write because the leadership has lapsed.
  base::Status Run(const base::Context& leading, const Fence& fence);

  // Asks for a pass soon. Changes of the store and of liveness wake it by themselves.
  void Wake();

 private:
  base::Result<bool> Pass(const base::Context& ctx, const Fence& fence, int64_t* revision);

  ReconcilerConfig config_;
  base::Chan<base::Unit> wake_{1};
};

}  // namespace qvorch
