// A float64 that many threads set and add to at once, as metric values need.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace base {

class AtomicFloat {
 public:
  double Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void Store(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  // Stores `v` and returns the value it replaced.
  double Exchange(double v) {
    return std::bit_cast<double>(
        bits_.exchange(std::bit_cast<uint64_t>(v), std::memory_order_relaxed));
  }
  void Add(double delta) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old,
                                        std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                        std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<uint64_t> bits_{0};
};

}  // namespace base
