/*
 * Registers the in-memory store with the shared conformance suite and adds a test of its own for
 * exact-byte keys and version numbers. The harness opens a new, empty store on each call.
 */
#include "platform/clients/kv/memory/memory.h"

#include <gtest/gtest.h>

#include "platform/clients/kv/conformance/conformance.h"

namespace clients::kv::memory {
namespace {

class MemoryHarness : public conformance::Harness {
 public:
  base::Result<StorePtr> Open() override { return New(); }
  conformance::Capabilities Caps() const override {
    // These match the calls that the store answers with ErrCallNotSupported.
    return {.TTL = false, .Watch = false, .Lock = false};
  }
};

// The variable exists for its initialiser, which performs the registration during static
// initialisation.
const bool registered =
    conformance::Register("MemoryConformance", [] { return std::make_unique<MemoryHarness>(); });

TEST(Memory, KeysAreExactBytesAndVersionsOrderWrites) {
  StorePtr s = New();
  ASSERT_TRUE(s->Put("/a/b", "1"));
  ASSERT_TRUE(s->Put("a/c", "2"));
  ASSERT_TRUE(s->Put("/a/b", "3"));
  auto slash = s->List("/a");
  ASSERT_TRUE(slash);
  ASSERT_EQ(slash->size(), 1u);
  // Version 3, because the counter is shared by all keys and this key was written first and third.
  EXPECT_EQ(slash->at(0), (KVPair{"/a/b", "3", 3}));
  auto bare = s->List("a/");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ(bare->at(0), (KVPair{"a/c", "2", 2}));
  EXPECT_TRUE(s->Get("a/b").error().Is(&kKeyNotFound));
  auto all = s->List("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

}  // namespace
}  // namespace clients::kv::memory
