/*
 * Checks the back-off arithmetic with a hand-set clock and random source, then the retry loop's
 * success, notification and stop paths with a fixed back-off, so growth plays no part there.
 */
#include "platform/base/backoff.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/fmt.h"

using namespace std::chrono_literals;

namespace {

// A back-off with a fixed wait that counts its resets.
struct FixedBackOff final : base::BackOff {
  base::Duration wait;
  int resets = 0;
  explicit FixedBackOff(base::Duration w) : wait(w) {}
  base::Duration NextBackOff() override { return wait; }
  void Reset() override { resets++; }
};

}  // namespace

TEST(ExponentialBackOff, SpreadGrowthAndGivingUp) {
  auto now = std::chrono::steady_clock::time_point{};
  double r = 0;
  base::ExponentialBackOff b = base::NewExponentialBackOff();
  b.Clock = [&] { return now; };
  b.Random = [&] { return r; };
  b.MaxInterval = 2s;
  // NewExponentialBackOff took its start time from the real clock; this Reset takes it again from
  // the injected one, so elapsed time starts at zero.
  b.Reset();
  EXPECT_EQ(b.NextBackOff(), 250ms) << "c·(1−f)";
  r = 0.999999999;
  // The interval is now 500 × 1.5 = 750 ms, spread over 375 to 1125 ms; the tolerance covers
  // rounding by a nanosecond.
  EXPECT_NEAR(static_cast<double>(b.NextBackOff().count()), 1125e6, 2) << "≈ c·(1+f) of 750 ms";
  r = 0.5;
  // At r = 0.5 the wait is the interval itself, the added half nanosecond being cut off.
  EXPECT_EQ(b.NextBackOff(), 1125ms);
  EXPECT_EQ(b.NextBackOff(), 1687500us);
  // The last interval, 1687.5 ms, is above 2 s / 1.5, about 1333 ms, so the next one becomes the
  // cap.
  EXPECT_EQ(b.NextBackOff(), 2s) << "capped";
  EXPECT_EQ(b.NextBackOff(), 2s);
  // Exactly 15 minutes would still be allowed, hence the extra nanosecond.
  now += 15min + 1ns;
  EXPECT_EQ(b.NextBackOff(), base::BackOff::kStop);
  b.MaxElapsedTime = base::Duration::zero();
  EXPECT_EQ(b.NextBackOff(), 2s) << "zero means never give up";
}

TEST(ExponentialBackOff, BuiltWithoutAClockOrRandomSourceUsesTheRealOnes) {
  base::ExponentialBackOff b;
  b.Reset();
  base::Duration first = b.NextBackOff();
  EXPECT_GE(first, 250ms);
  EXPECT_LE(first, 750ms);
  EXPECT_GE(b.GetElapsedTime(), base::Duration::zero());
  EXPECT_LT(b.GetElapsedTime(), 1min);
}

TEST(RetryNotify, RetriesUntilSuccessAndNotifiesEachFailure) {
  FixedBackOff backOff(1ms);
  int attempts = 0;
  std::vector<std::string> notified;
  auto st = base::RetryNotify(
      [&]() -> base::Status {
        if (++attempts < 3) {
          return base::Errorf("attempt %d failed", attempts);
        }
        return base::Ok();
      },
      backOff,
      [&](const base::Error& err, base::Duration wait) {
        notified.push_back(base::Sprintf("%s after %v", err.Message(), wait));
      },
      base::Background());
  EXPECT_TRUE(st);
  EXPECT_EQ(backOff.resets, 1);
  EXPECT_EQ(notified,
            (std::vector<std::string>{"attempt 1 failed after 1ms", "attempt 2 failed after 1ms"}));
}

TEST(RetryNotify, WakesWhenStopped) {
  auto failing = []() -> base::Status { return base::NewError("down"); };
  // With an hour-long wait, a quick return shows that the stop signal woke the loop.
  FixedBackOff backOff(1h);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto st = base::RetryNotify(failing, backOff, nullptr, ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "down");

  // Capacity 1 lets the value be buffered, both when sent before the loop listens and when put
  // back.
  base::Chan<bool> stop(1);
  std::thread stopper([stop] {
    std::this_thread::sleep_for(10ms);
    stop.TrySend(true);
  });
  st = base::RetryNotify(failing, backOff, nullptr, stop);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(stop.TryRecv(), true) << "the stop value stays for the routine";
  stop.Close();
  EXPECT_FALSE(base::RetryNotify(failing, backOff, nullptr, stop));
}
