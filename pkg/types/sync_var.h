// SyncVar: one value shared by the tasks of a controller, replaced whole under a write lock and
// read under a read lock. It holds the value by reference and never copies it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quorvessa::types {

template <class T>
class SyncVar {
 public:
  // Null until the first Set.
  std::shared_ptr<const T> Get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void Set(std::shared_ptr<const T> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace quorvessa::types
