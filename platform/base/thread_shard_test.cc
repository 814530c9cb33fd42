#include "platform/base/thread_shard.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ThreadShard, LivingThreadsHoldShardsOfTheirOwnAndCountsSumThem) {
  // Threads that live at once get shards no other holds (while there are free ones), again
  // after earlier threads have ended; a count summed over the shards loses no change.
  ShardedCount count;
  for (int round = 0; round < 3; round++) {
    constexpr size_t kThreads = kThreadShards / 2;
    std::barrier all(kThreads);
    std::vector<size_t> shards(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        shards[t] = ThreadShard();
        for (int i = 0; i < 1000; i++) {
          count.Add(1);
        }
        all.arrive_and_wait();  // all alive at once while the shards are taken
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(std::set<size_t>(shards.begin(), shards.end()).size(), kThreads) << round;
  }
  EXPECT_EQ(count.Load(), 3 * int64_t(kThreadShards / 2) * 1000);
}

}  // namespace
}  // namespace base
