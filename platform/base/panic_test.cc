#include "platform/base/panic.h"

#include <gtest/gtest.h>

namespace {

[[gnu::noinline]] void ThrowFromDeepInside(int depth) {
  if (depth == 0) {
    throw base::FatalPanic("boom");
  }
  ThrowFromDeepInside(depth - 1);
  asm volatile("");  // keeps the recursion from becoming a loop
}

}  // namespace

TEST(Panic, CarriesValueAndTheStackWhereItWasMade) {
  try {
    ThrowFromDeepInside(0);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Value(), "boom");
    EXPECT_STREQ(p.what(), "boom");
    EXPECT_NE(dynamic_cast<const base::FatalPanic*>(&p), nullptr);
    std::string stack = p.Stack();
    EXPECT_NE(stack.find("ThrowFromDeepInside"), std::string::npos) << stack;
    EXPECT_EQ(stack, p.Stack()) << "resolved once, then the same text";
    // A copy (as a catch by value makes) shares the captured frames.
    base::Panic copy = p;
    EXPECT_EQ(copy.Stack(), stack);
  }
  EXPECT_NE(base::CurrentStack().find("Panic_CarriesValue"), std::string::npos);
}
