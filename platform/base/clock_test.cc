/*
 * Checks the text of times around and after the epoch, and that a fake clock stands still between
 * calls.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Clock, DefaultTimeText) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {UnixTime(0), "1970-01-01 00:00:00 +0000 UTC"},
      {UnixTime(1257894000), "2009-11-10 23:00:00 +0000 UTC"},
      {UnixTime(1257894000, 500000000), "2009-11-10 23:00:00.5 +0000 UTC"},
      {UnixTime(1257894000, 123456789), "2009-11-10 23:00:00.123456789 +0000 UTC"},
      {UnixTime(-1), "1969-12-31 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.want);
    // Formatting with %v has to give the same text as the direct call.
    EXPECT_EQ(Sprintf("%v", c.t), c.want);
  }
}

TEST(Clock, FakeMovesOnlyWhenTold) {
  FakeClock clock(UnixTime(100));
  EXPECT_EQ(Unix(clock.Now()), 100);
  clock.Advance(std::chrono::milliseconds(1500));
  // Compares the full time, 100s + 1.5s = 101.5s, because Unix() would drop the half second.
  EXPECT_EQ(clock.Now(), UnixTime(101, 500000000));
  clock.Set(UnixTime(5));
  EXPECT_EQ(Unix(clock.Now()), 5);
  const auto real = RealClock()->Now();
  EXPECT_GT(Unix(real), 1600000000);
}

}  // namespace
}  // namespace base
