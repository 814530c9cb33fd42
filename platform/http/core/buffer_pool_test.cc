#include "platform/http/core/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace http {
namespace {

// The free list is bounded, blocks are reused, the gauge follows blocks across threads, and a
// thread that ends frees what it kept.
TEST(BufferService, BoundedReusedAndGauged) {
  BufferCounts before = BufferStats();
  char* crossed = nullptr;
  std::thread([&] {
    auto pool = DefaultBufferPool();
    std::vector<Buffer> held;
    const size_t n = kMaxPooledBlocksPerThread + 5;
    for (size_t i = 0; i < n; i++) {
      held.push_back(pool->Get());
      ASSERT_EQ(held.back().size(), kCopyBufferSize);
    }
    EXPECT_EQ(BufferStats().lent - before.lent, int64_t(n));
    for (Buffer& b : held) {
      pool->Put(std::move(b));
    }
    BufferCounts back = BufferStats();
    EXPECT_EQ(back.lent, before.lent);
    EXPECT_EQ(back.pooled - before.pooled, int64_t(kMaxPooledBlocksPerThread));
    // A kept block is the next one out.
    Buffer again = pool->Get();
    EXPECT_EQ(BufferStats().pooled - before.pooled, int64_t(kMaxPooledBlocksPerThread) - 1);
    crossed = again.release();
    // A buffer of another size is not the service's.
    pool->Put(Buffer(std::make_unique<char[]>(10), 10));
  }).join();
  // The ended thread freed its list; its lent block is still counted until it comes back,
  // here on another thread.
  EXPECT_EQ(BufferStats().pooled, before.pooled);
  EXPECT_EQ(BufferStats().lent - before.lent, 1);
  std::thread([&] { internal::GiveBlock(crossed); }).join();
  EXPECT_EQ(BufferStats().lent, before.lent);

  // Pools of other sizes hand out their own buffers.
  auto small = NewBufferPool(100);
  Buffer b = small->Get();
  EXPECT_EQ(b.size(), 100u);
  small->Put(std::move(b));
  EXPECT_EQ(BufferStats().lent, before.lent);
}

}  // namespace
}  // namespace http
