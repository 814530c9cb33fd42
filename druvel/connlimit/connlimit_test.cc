#include "druvel/connlimit/connlimit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace druvel::connlimit {
namespace {

TEST(ConnLimiter, RefusesBeyondTheMaximumPerSource) {
  ConnLimiter l(1);
  ASSERT_TRUE(l.acquire("10.0.0.1", 1).has_value());
  auto refused = l.acquire("10.0.0.1", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "max connections reached: 1");
  EXPECT_TRUE(refused.error().Is(&kMaxConnError));
  ASSERT_TRUE(l.acquire("10.0.0.2", 1).has_value());  // sources do not affect each other
  EXPECT_EQ(l.totalConnections(), 2);

  l.release("10.0.0.1", 1);
  l.release("10.0.0.2", 1);
  EXPECT_EQ(l.sources(), 0u);  // finished sources leave no entry
  EXPECT_EQ(l.totalConnections(), 0);
  EXPECT_TRUE(l.acquire("10.0.0.1", 1).has_value());
}

TEST(ConnLimiter, TestsTheCountBeforeTheAmount) {
  ConnLimiter l(3);
  ASSERT_TRUE(l.acquire("s", 2).has_value());
  ASSERT_TRUE(l.acquire("s", 5).has_value());  // 2 < 3, so the request passes
  EXPECT_EQ(l.connections("s"), 7);
  EXPECT_FALSE(l.acquire("s", 1).has_value());
  l.release("s", 5);
  l.release("s", 2);
  EXPECT_EQ(l.connections("s"), 0);

  for (int64_t max : {0, -1}) {
    ConnLimiter none(max);
    auto st = none.acquire("s", 1);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "max connections reached: " + std::to_string(max));
    EXPECT_EQ(none.sources(), 0u);
  }
}

TEST(ConnLimiter, ConcurrentRequestsNeverExceedTheMaximum) {
  ConnLimiter l(4);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        if (!l.acquire("one", 1)) {
          continue;
        }
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        l.release("one", 1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(l.totalConnections(), 0);
  EXPECT_EQ(l.sources(), 0u);
}

}  // namespace
}  // namespace druvel::connlimit
