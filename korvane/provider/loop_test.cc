/*
 * Runs the retry loop, the configuration hand-over, the wake-up channel, the ticker and the timer
 * against a clock that the tests move by hand. Calls that would block the test run through
 * std::async. Around them a fixed order holds: wait until the expected number of sleeps is
 * registered, then advance the clock or cancel, then collect the result. Advancing before a sleep
 * is registered could miss it and leave the loop waiting.
 */
#include "korvane/provider/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace korvane::provider {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A random source in the middle of its range: each wait is the back-off's current interval.
double Middle() { return 0.5; }

struct Notified {
  std::string err;
  base::Duration wait;
};

TEST(RunWithRetry, WaitsTheJobBackOffAndStartsOverAfterALongJob) {
  TestLoopClock clock;
  std::mutex mu;
  std::vector<Notified> notified;
  int calls = 0;
  auto result = std::async(std::launch::async, [&] {
    return RunWithRetry(
        base::Background(),
        [&]() -> base::Status {
          // Five attempts fail and the sixth succeeds, so five waits are notified.
          return ++calls < 6 ? base::Status(base::Error("refused")) : base::Ok();
        },
        [&](const base::Error& e, base::Duration wait) {
          // The callback runs on the async thread. The test reads the vector only after
          // result.get(), which orders the two, so the reads take no lock.
          std::lock_guard lock(mu);
          notified.push_back({e.Message(), wait});
        },
        clock, Middle);
  });
  for (size_t i = 1; i <= 5; ++i) {
    auto sleeps = clock.WaitForSleeps(i);
    // The fourth attempt comes after a long stretch: the schedule starts over.
    clock.Advance(i == 3 ? sleeps.back() + 31s : sleeps.back());
  }
  ASSERT_TRUE(result.get());
  EXPECT_EQ(calls, 6);
  // Each interval is 1.5 times the one before: 500, 750, 1125. The third sleep is overshot by 31
  // s, so the fourth wait is 500 again.
  std::vector<base::Duration> want = {500ms, 750ms, 1125ms, 500ms, 750ms};
  ASSERT_EQ(notified.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(notified[i].wait.count()),
                static_cast<double>(base::Duration(want[i]).count()), 1.0)
        << i;
    EXPECT_EQ(notified[i].err, "refused");
  }
}

TEST(RunWithRetry, APanicBecomesAnErrorAndIsRetried) {
  TestLoopClock clock;
  int calls = 0;
  std::string seen;
  auto result = std::async(std::launch::async, [&] {
    return RunWithRetry(
        base::Background(),
        [&]() -> base::Status {
          // The exception must reach the notify callback as an error, and the second attempt then
          // succeeds.
          if (++calls == 1) {
            throw std::runtime_error("nil map");
          }
          return base::Ok();
        },
        [&](const base::Error& e, base::Duration) { seen = e.Message(); }, clock, Middle);
  });
  clock.Advance(clock.WaitForSleeps(1).back());
  EXPECT_TRUE(result.get());
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(seen, HasSubstr("panic in operation: "));
  EXPECT_THAT(seen, HasSubstr("nil map"));
}

TEST(RunWithRetry, AStopDuringTheWaitEndsItAtOnce) {
  TestLoopClock clock;  // never advanced: only the stop can end the wait
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    // The empty braces pass no notify callback, which the loop has to accept.
    return RunWithRetry(
        ctx, [] { return base::Status(base::Error("down")); }, {}, clock, Middle);
  });
  // Cancelling before the sleep is registered would test a stop before the wait, not during it.
  clock.WaitForSleeps(1);
  cancel();
  base::Status st = result.get();
  ASSERT_FALSE(st);
  // The caller gets the operation's last error, not one about the cancellation.
  EXPECT_EQ(st.error().Message(), "down");
}

TEST(SendConfiguration, HandsOverOrGivesUpOnStop) {
  base::Chan<types::ConfigMessage> ch;  // rendezvous: nobody receives yet
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto blocked = std::async(std::launch::async, [&, ctx = ctx] {
    return SendConfiguration(ctx, ch, types::ConfigMessage{.ProviderName = "docker"});
  });
  // This wait uses real time: a timeout here means that the send is still blocked.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  cancel();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(ch.TryRecv());  // nothing was left behind

  auto sent = std::async(std::launch::async, [&] {
    return SendConfiguration(base::Background(), ch,
                             types::ConfigMessage{.ProviderName = "marathon"});
  });
  auto got = ch.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ProviderName, "marathon");
  EXPECT_TRUE(sent.get());
}

TEST(WakeChan, OffersCollapseIntoOneWakeUp) {
  WakeChan wake;
  EXPECT_TRUE(wake.Offer());
  // The first offer is still pending, so the second one adds nothing.
  EXPECT_FALSE(wake.Offer());
  EXPECT_TRUE(wake.Wait(base::Background()));
  EXPECT_FALSE(wake.C().TryRecv());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // With nothing pending, a cancelled context makes Wait return false instead of blocking.
  EXPECT_FALSE(wake.Wait(ctx));
}

TEST(Ticker, RefusesANonPositivePeriodAndTicksOnTheClock) {
  TestLoopClock clock;
  for (base::Duration bad : {base::Duration(0), base::Duration(-1)}) {
    auto t = Ticker::New(base::Background(), bad, clock);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "non-positive interval for NewTicker");
  }
  auto t = Ticker::New(base::Background(), 15s, clock);
  ASSERT_TRUE(t);
  EXPECT_EQ(clock.WaitForSleeps(1).back(), base::Duration(15s));
  EXPECT_FALSE((*t)->C().TryRecv());
  clock.Advance(15s);
  EXPECT_TRUE((*t)->Wait(base::Background()));
  // The second sleep shows that the ticker is waiting again, so Stop interrupts a wait in
  // progress.
  clock.WaitForSleeps(2);
  (*t)->Stop();  // ends its routine although the clock never moves again
}

TEST(Timer, FiresOnceOrNotAtAllWhenStopped) {
  TestLoopClock clock;
  Timer fired(base::Background(), 30s, clock);
  Timer stopped(base::Background(), 30s, clock);
  // Both timers must be asleep before one is stopped and the clock moves.
  clock.WaitForSleeps(2);
  stopped.Stop();
  clock.Advance(30s);
  EXPECT_TRUE(fired.Wait(base::Background()));
  fired.Stop();
  EXPECT_FALSE(fired.C().TryRecv());
  EXPECT_FALSE(stopped.C().TryRecv());
}

}  // namespace
}  // namespace korvane::provider
