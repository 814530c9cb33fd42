#include "korvane/server/release.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "korvane/safe/routine.h"

namespace korvane::server {

namespace {

class Releaser {
 public:
  Releaser() {
    running_ = safe::StartThread([this] { Run(); });
  }

  void Push(std::shared_ptr<const void> p) {
    if (!running_) {
      return;  // p is dropped here, by the caller
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(p));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      std::deque<std::shared_ptr<const void>> batch;
      batch.swap(queue_);
      lock.unlock();
      batch.clear();  // the destructors run here, without the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const void>> queue_;
  bool running_ = false;
};

}  // namespace

void releaseInBackground(std::shared_ptr<const void> p) {
  // Never destroyed: at exit, what is still queued is left to the process's end.
  static Releaser* releaser = new Releaser();
  releaser->Push(std::move(p));
}

}  // namespace korvane::server
