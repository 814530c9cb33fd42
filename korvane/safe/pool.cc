/*
 * Runs each registered routine on its own detached thread and counts it in a wait group. A thread
 * reaches the group and the current context through its own shared_ptr. Stop signals under the
 * lists' lock, waits with that lock released, and then closes the channels. Start puts a new
 * context and new channels in place before it launches both lists again.
 */
#include "korvane/safe/pool.h"

#include "korvane/safe/routine.h"
#include "platform/base/waitgroup.h"

namespace korvane::safe {

struct Pool::Shared {
  base::WaitGroup waitGroup;
  std::mutex mutex;  // guards ctx
  base::Context ctx;

  base::Context CurrentCtx() {
    std::lock_guard lock(mutex);
    return ctx;
  }
};

Pool::Pool(const base::Context& parent) : shared_(std::make_shared<Shared>()) {
  std::tie(baseCtx_, baseCancel_) = base::WithCancel(parent);
  auto [ctx, cancel] = base::WithCancel(baseCtx_);
  shared_->ctx = ctx;
  cancel_ = cancel;
}

Pool::~Pool() { Cleanup(); }

std::unique_ptr<Pool> NewPool(const base::Context& parent) {
  return std::make_unique<Pool>(parent);
}

void Pool::LaunchStop(const Routine& r) {
  // Counted before the thread exists, so a Wait that begins right after the launch cannot miss it.
  // When no thread starts, the body never runs and the Done below takes the count back.
  shared_->waitGroup.Add(1);
  auto shared = shared_;
  bool started = StartThread([shared, fn = r.fn, stop = r.stop]() mutable {
    RunProtected([&] { (*fn)(stop); }, defaultRecoverRoutine);
    // The routine goes before the pool hears that it ended: this thread may hold its last
    // owner, and a pool that has waited for its routines must find none of them still running.
    fn.reset();
    shared->waitGroup.Done();
  });
  if (!started) {
    shared_->waitGroup.Done();
  }
}

void Pool::LaunchCtx(const std::shared_ptr<const CtxRoutine>& fn) {
  shared_->waitGroup.Add(1);
  auto shared = shared_;
  bool started = StartThread([shared, fn = fn]() mutable {
    RunProtected([&] { (*fn)(shared->CurrentCtx()); }, defaultRecoverRoutine);
    fn.reset();  // before Done(), as in LaunchStop
    shared->waitGroup.Done();
  });
  if (!started) {
    shared_->waitGroup.Done();
  }
}

void Pool::Go(StopRoutine routine) {
  std::lock_guard lock(mutex_);
  Routine r{std::make_shared<const StopRoutine>(std::move(routine)), base::Chan<bool>(1)};
  // Stop's signalling loop has already passed over the list, so a routine added now is signalled
  // here. Capacity 1 lets the value wait in the channel until the routine reads it.
  if (stopping_) {
    r.stop.TrySend(true);
  }
  routines_.push_back(r);
  LaunchStop(r);
}

void Pool::GoCtx(CtxRoutine routine) {
  std::lock_guard lock(mutex_);
  auto fn = std::make_shared<const CtxRoutine>(std::move(routine));
  routinesCtx_.push_back(fn);
  // Needs no check of stopping_: until Start replaces it, the shared context is the one Stop
  // cancelled.
  LaunchCtx(fn);
}

void Pool::AddGoCtx(CtxRoutine routine) {
  std::lock_guard lock(mutex_);
  routinesCtx_.push_back(std::make_shared<const CtxRoutine>(std::move(routine)));
}

void Pool::Stop() {
  std::lock_guard run(runMutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cancel_();
    for (const auto& r : routines_) {
      r.stop.TrySend(true);
    }
  }
  // Waits without mutex_, since a routine that calls Go would otherwise block on it and never
  // finish.
  shared_->waitGroup.Wait();
  std::lock_guard lock(mutex_);
  for (const auto& r : routines_) {
    r.stop.Close();
  }
}

void Pool::Start() {
  std::lock_guard run(runMutex_);
  std::lock_guard lock(mutex_);
  auto [ctx, cancel] = base::WithCancel(baseCtx_);
  {
    std::lock_guard ctxLock(shared_->mutex);
    shared_->ctx = ctx;
  }
  cancel_ = cancel;
  stopping_ = false;
  for (auto& r : routines_) {
    // Stop closed the old channel, which would tell the routine to end at once.
    r.stop = base::Chan<bool>(1);
    LaunchStop(r);
  }
  for (const auto& fn : routinesCtx_) {
    LaunchCtx(fn);
  }
}

void Pool::Cleanup() {
  {
    std::lock_guard lock(mutex_);
    if (cleaned_) {
      return;
    }
    // Set before Stop, so the destructor returns early after an explicit Cleanup. The lock is
    // dropped first because Stop takes it too.
    cleaned_ = true;
  }
  Stop();
  std::lock_guard lock(mutex_);
  baseCancel_();
}

}  // namespace korvane::safe
