// Go's sync.WaitGroup: counts running routines and lets another wait for all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // True when the count reached zero within `timeout`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
