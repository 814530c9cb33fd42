#include "platform/base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(WriterFirstSharedMutex, AWriterGetsInWhileReadersKeepComing) {
  // Four readers that always overlap one another: a lock that lets a new reader join the ones
  // inside while a writer waits never lets the writer in.
  WriterFirstSharedMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mu);
        inside.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
      }
    });
  }
  while (inside.load() == 0) {
    std::this_thread::yield();
  }
  for (int i = 0; i < 20; i++) {
    std::lock_guard lock(mu);
    EXPECT_EQ(inside.load(), 0);
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  // Readers share it with one another.
  std::shared_lock a(mu);
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
}

}  // namespace
}  // namespace base
