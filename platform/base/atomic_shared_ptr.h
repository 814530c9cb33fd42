// A shared_ptr that threads load and store concurrently: what std::atomic<std::shared_ptr<T>>
// is meant to be. libstdc++ 12's version releases its internal lock with relaxed ordering after
// a load, so a load and a following store race (ThreadSanitizer reports it); this one takes a
// tiny spin lock with acquire and releases it with release ordering. Readers pay one
// compare-exchange, one store and the reference count.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace base {

template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : ptr_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> Load() const {
    Lock();
    std::shared_ptr<T> copy = ptr_;
    Unlock();
    return copy;
  }

  void Store(std::shared_ptr<T> p) {
    Lock();
    ptr_.swap(p);
    Unlock();
    // The old value is released here, outside the lock: its destructor may take long.
  }

 private:
  void Lock() const {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); spins++) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > 64) {
          std::this_thread::yield();
        }
      }
    }
  }
  void Unlock() const { locked_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<T> ptr_;
};

}  // namespace base
