/*
 * Checks FNV-1a against fixed values: empty text returns the starting hash unchanged, and chained
 * pieces match the whole.
 */
#include "platform/base/hash.h"

#include <gtest/gtest.h>

TEST(Hash, Fnv1a64KnownValuesAndPieces) {
  EXPECT_EQ(base::Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(base::Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(base::Fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(base::Fnv1a64("bar", base::Fnv1a64("foo")), base::Fnv1a64("foobar"));
}
