#include "pkg/channels/throttle.h"

#include <gtest/gtest.h>

#include "platform/base/panic.h"
#include "platform/testing/testing.h"

namespace quorvessa::channels {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the forwarding task has taken what the ring held.
void WaitTaken(const ThrottleChannel<int>& c) {
  ASSERT_TRUE(test::Eventually([&] { return c.In().Len() == 0; }));
}

TEST(ThrottleChannel, FirstValueAtOnceThenOnlyTheNewestAfterThePause) {
  constexpr auto kPause = 400ms;
  auto c = NewThrottleChannel<int>(base::Background(), kPause, 1);
  ASSERT_TRUE(c->In().Send(0));
  // The pause starts when the task hands the value over, which is after the read began: a time
  // taken once the read returned could come late on a loaded machine.
  auto readStarted = Clock::now();
  auto first = c->Out().RecvFor(5s);
  ASSERT_EQ(first, 0);
  for (int i = 1; i <= 9; i++) {
    ASSERT_TRUE(c->In().Send(i)) << "a send never waits";
  }
  auto next = c->Out().RecvFor(5s);
  EXPECT_GE(Clock::now() - readStarted, kPause);
  EXPECT_EQ(next, 9);
  bool timedOut = false;
  EXPECT_EQ(c->Out().RecvFor(2 * kPause, &timedOut), std::nullopt);
  EXPECT_TRUE(timedOut);
  c->Stop();
}

TEST(ThrottleChannel, ZeroDurationPassesAsFastAsReadKeepingTheNewest) {
  auto c = NewThrottleChannel<int>(base::Background(), 0s, 1);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c->In().Send(i));
    EXPECT_EQ(c->Out().RecvFor(5s), i);
  }
  // The reader is busy: the task holds 10, the ring keeps only the newest of the rest.
  ASSERT_TRUE(c->In().Send(10));
  WaitTaken(*c);
  for (int i = 11; i <= 15; i++) {
    ASSERT_TRUE(c->In().Send(i));
  }
  EXPECT_EQ(c->Out().RecvFor(5s), 10);
  EXPECT_EQ(c->Out().RecvFor(5s), 15);
  c->Stop();
}

TEST(ThrottleChannel, CancelWhileWaitingForAReaderDropsTheValue) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = NewThrottleChannel<int>(ctx, 0s, 1);
  ASSERT_TRUE(c->In().Send(1));
  WaitTaken(*c);
  cancel();
  c->Stop();  // returns once the task has ended
  EXPECT_EQ(c->Out().TryRecv(), std::nullopt);
  ASSERT_TRUE(c->In().Send(2)) << "the sending side stays open";
  EXPECT_EQ(c->Out().RecvFor(100ms), std::nullopt);
}

TEST(ThrottleChannel, NegativeDurationPanics) {
  try {
    (void)NewThrottleChannel<int>(base::Background(), -1ns, 1);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Value(), "channels: invalid negative duration in NewThrottleChannel");
  }
}

}  // namespace
}  // namespace quorvessa::channels
