#include "platform/asio_impl/frame_alloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>

namespace qv_frames {
namespace {

// A block as Asio's own recycling makes it (a unit compiled without the cache): its size in
// chunks of 4 plus one tag byte, the tag the chunk count while that fits in a byte, else 0.
void* AsioBlock(size_t size) {
  size_t chunks = (size + 3) / 4;
  void* p = boost::asio::aligned_new(BOOST_ASIO_DEFAULT_ALIGN, chunks * 4 + 1);
  static_cast<unsigned char*>(p)[size] = chunks <= 255 ? static_cast<unsigned char>(chunks) : 0;
  return p;
}

bool Holds(void* p, size_t size) { return malloc_usable_size(p) >= size + 1; }

constexpr size_t kSizes[] = {1,    60,   61,   64,   956,  957,  1000, 1020,
                             1021, 1024, 1216, 4000, 4092, 4093, 9000};

TEST(FrameCache, AFreedFrameServesTheNextOfItsSizeAndHoldsItsTag) {
  for (size_t size : kSizes) {
    void* p = Cache::Allocate(size);
    ASSERT_TRUE(Holds(p, size)) << size;
    Cache::Deallocate(p, size);
    void* q = Cache::Allocate(size);
    if (size <= 4092) {
      EXPECT_EQ(q, p) << size;  // recycled, not given back to malloc and made again
    }
    Cache::Deallocate(q, size);
  }
}

TEST(FrameCache, BlocksOfEitherAllocatorAreLargeEnoughForWhatTheOtherGivesThemTo) {
  for (size_t size : kSizes) {
    // Asio's block freed into the cache: the largest size the cache then hands it out for fits.
    void* theirs = AsioBlock(size);
    Cache::Deallocate(theirs, size);
    for (size_t want = 4096; want > 0; --want) {
      void* p = Cache::Allocate(want);
      if (p == theirs) {
        EXPECT_TRUE(Holds(p, want)) << size << " given out for " << want;
        Cache::Deallocate(p, want);
        break;
      }
      Cache::Deallocate(p, want);
    }
    // The cache's block freed by Asio: Asio reuses it for as many chunks as its tag says.
    void* ours = Cache::Allocate(size);
    if (size <= 1020) {
      unsigned char tag = static_cast<unsigned char*>(ours)[size];
      EXPECT_TRUE(Holds(ours, size_t{tag} * 4)) << size;
    }
    Cache::Deallocate(ours, size);
  }
}

}  // namespace
}  // namespace qv_frames
