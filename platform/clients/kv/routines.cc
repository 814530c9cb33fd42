/*
 * Ties background threads to the life of a store. Routines owns the threads and a context that
 * Close ends; BoundContext joins that context with a caller's stop signal, and LockKeeper runs one
 * renewal at a time on top of Go. Functions given to Go must return once their context ends, since
 * Close joins their threads.
 */
#include "platform/clients/kv/routines.h"

#include "platform/base/timer.h"

namespace clients::kv {

BoundContext::BoundContext(const base::Context& stop, const base::Context& closed) {
  auto [ctx, cancel] = base::WithCancel(stop);
  ctx_ = ctx;
  cancel_ = cancel;
  // ctx_ already follows `stop` as its child; this registration makes the end of `closed` cancel
  // it as well.
  onClosed_ = closed.OnDone(cancel);
}

Routines::Routines() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  closed_ = ctx;
  close_ = cancel;
}

bool Routines::Go(std::function<void()> fn) {
  // Close ends the context and takes the list under this same mutex, so no thread can be added
  // behind its back.
  std::lock_guard lock(mutex_);
  if (closed_.Ended()) {
    return false;
  }
  // Threads that ended are joined here, so a long-lived store does not collect them.
  for (auto it = threads_.begin(); it != threads_.end();) {
    // The flag is set after fn has returned, so this join waits only for the thread's last steps.
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Thread{std::thread([fn = std::move(fn), done] {
                              base::BlockDispatchedSignals();
                              fn();
                              done->store(true);
                            }),
                            done});
  return true;
}

void Routines::Close() {
  std::list<Thread> threads;
  {
    std::lock_guard lock(mutex_);
    close_();
    // Joining happens outside the mutex, because a routine that calls Go while Close waits for it
    // would otherwise deadlock. A second Close finds an empty list.
    threads.swap(threads_);
  }
  for (Thread& t : threads) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

base::Chan<base::Unit> LockKeeper::Start(Routines& routines,
                                         std::function<void(const base::Context& held)> keep) {
  // Ends an earlier routine first, as stop_ and done_ can track only one.
  Stop();
  auto [ctx, cancel] = base::WithCancel(routines.Closed());
  stop_ = cancel;
  base::Chan<base::Unit> lost;
  done_ = lost;
  if (!routines.Go([ctx, lost, keep = std::move(keep)] {
        keep(ctx);
        lost.Close();
      })) {
    // `keep` never ran, so the channel is closed here and the caller sees the lock as lost at
    // once.
    lost.Close();
  }
  return lost;
}

void LockKeeper::Stop() {
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
  // The routine closes the channel as it ends: a receive returns once it has.
  if (!done_.Nil()) {
    // Waits for `keep` to return, so `keep` must not call Stop itself.
    while (done_.Recv()) {
    }
  }
  done_ = base::Chan<base::Unit>::NilChan();
}

LockOptions WithDefaults(LockOptions options) {
  if (options.TTL <= base::Duration::zero()) {
    options.TTL = kDefaultLockTTL;
  }
  return options;
}

}  // namespace clients::kv
