// Protected background routines and shared values for the engine: Safe<T>, a value replaced
// whole and read in one short atomic step; the panic guards of routine.h; the routine Pool of
// pool.h. Nearly every component holds a Safe or starts its loops through a Pool.
#pragma once

#include <memory>
#include <utility>

#include "platform/base/atomic_shared_ptr.h"

namespace korvane::safe {

// An immutable snapshot that writers replace whole and readers take with one short atomic
// step. What Get returns stays valid for as long as the reader holds it, whatever Set does
// meanwhile.
template <class T>
class Safe {
 public:
  Safe() = default;
  explicit Safe(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  explicit Safe(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  // Null until the first Set when made empty.
  std::shared_ptr<const T> Get() const { return value_.Load(); }
  void Set(T value) { Set(std::make_shared<const T>(std::move(value))); }
  void Set(std::shared_ptr<const T> value) { value_.Store(std::move(value)); }

 private:
  base::AtomicSharedPtr<const T> value_;
};

template <class T>
Safe<T> New(T value) {
  return Safe<T>(std::move(value));
}

}  // namespace korvane::safe
