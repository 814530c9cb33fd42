// The routine pool: long-running background work started as a group, stopped as a group
// (stop channels and a cancelled context), waited for, and started again. Every routine is
// protected against panics.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/context.h"

namespace korvane::safe {

class Pool {
 public:
  using StopRoutine = std::function<void(base::Chan<bool> stop)>;
  using CtxRoutine = std::function<void(base::Context ctx)>;

  // Running at once: routines added with Go and GoCtx start when added.
  explicit Pool(const base::Context& parent);
  // Cleanup.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The context that outlives Stop/Start cycles; cancelled by Cleanup.
  base::Context Ctx() const { return baseCtx_; }

  // Registers and starts `routine` with a new stop channel (capacity 1). It must return once a
  // value arrives on the channel or it is closed.
  void Go(StopRoutine routine);
  // Registers and starts `routine`, called with the pool's context current when it begins. It
  // must return once that context ends.
  void GoCtx(CtxRoutine routine);
  // Registers `routine` to run from the next Start.
  void AddGoCtx(CtxRoutine routine);

  // Cancels the context, puts true on every stop channel, waits for every routine, then closes
  // the stop channels. The pool's lock is not held while waiting: a routine may register
  // another meanwhile; it starts with its stop channel already signalled (or its context
  // already cancelled) and is waited for as well.
  void Stop();
  // Starts every registered routine again, with a new context and new stop channels.
  void Start();
  // Stop, then cancels Ctx(). The pool is not used afterwards.
  void Cleanup();

 private:
  struct Shared;
  struct Routine {
    std::shared_ptr<const StopRoutine> fn;
    base::Chan<bool> stop;
  };

  // Under mutex_.
  void LaunchStop(const Routine& r);
  void LaunchCtx(const std::shared_ptr<const CtxRoutine>& fn);

  std::shared_ptr<Shared> shared_;  // what running routines use; outlives the pool if needed
  std::mutex runMutex_;             // serialises Stop, Start and Cleanup
  std::mutex mutex_;                // guards the lists, cancel_ and stopping_
  std::vector<Routine> routines_;
  std::vector<std::shared_ptr<const CtxRoutine>> routinesCtx_;
  base::Context baseCtx_;
  base::CancelFunc baseCancel_;
  base::CancelFunc cancel_;
  bool stopping_ = false;  // from Stop until the next Start
  bool cleaned_ = false;
};

// A running pool under `parent`.
std::unique_ptr<Pool> NewPool(const base::Context& parent);

}  // namespace korvane::safe
