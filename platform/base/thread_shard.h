// Values that many worker threads change at once keep one cell per shard, so that the threads do
// not pass one cache line back and forth; whoever reads them sums the cells.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr size_t kThreadShards = 16;

namespace thread_shard_internal {
// A thread's hold on its shard: the lowest one no living thread holds, given back when the
// thread ends, so that shards are shared only while more than kThreadShards threads live.
struct Hold {
  Hold();
  ~Hold();
  size_t shard;
};
}  // namespace thread_shard_internal

// The shard of the calling thread, in [0, kThreadShards).
inline size_t ThreadShard() {
  thread_local thread_shard_internal::Hold hold;
  return hold.shard;
}

// The calling thread's number: 0 for the first thread that asks, 1 for the next, and never given
// to another thread, even once this one has ended. For slots that one thread alone touches.
inline size_t ThreadNumber() {
  static std::atomic<size_t> next{0};
  thread_local size_t n = next.fetch_add(1, std::memory_order_relaxed);
  return n;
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
