// Values that many worker threads change at once keep one cell per shard, so that the threads do
// not pass one cache line back and forth; whoever reads them sums the cells. Each thread keeps
// the shard it was given first.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr size_t kThreadShards = 8;

// The shard of the calling thread, in [0, kThreadShards).
inline size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
  return shard;
}

// A signed count that threads change in their own shard.
class ShardedCount {
 public:
  void Add(int64_t delta) { cells_[ThreadShard()].n.fetch_add(delta, std::memory_order_relaxed); }
  int64_t Load() const {
    int64_t sum = 0;
    for (const Cell& c : cells_) {
      sum += c.n.load(std::memory_order_relaxed);
    }
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<int64_t> n{0};
  };
  std::array<Cell, kThreadShards> cells_;
};

}  // namespace base
