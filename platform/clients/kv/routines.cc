#include "platform/clients/kv/routines.h"

#include "platform/base/timer.h"

namespace clients::kv {

BoundContext::BoundContext(const base::Context& stop, const base::Context& closed) {
  auto [ctx, cancel] = base::WithCancel(stop);
  ctx_ = ctx;
  cancel_ = cancel;
  onClosed_ = closed.OnDone(cancel);
}

Routines::Routines() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  closed_ = ctx;
  close_ = cancel;
}

bool Routines::Go(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_.Ended()) {
    return false;
  }
  // Threads that ended are joined here, so a long-lived store does not collect them.
  for (auto it = threads_.begin(); it != threads_.end();) {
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

}  // namespace clients::kv
