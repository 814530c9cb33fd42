#include "korvane/job/backoff.h"

#include <gtest/gtest.h>

#include <random>

using namespace std::chrono_literals;

namespace {

// A BackOff over the default settings with a clock and random source the test drives.
struct Driven {
  std::chrono::steady_clock::time_point now{};
  std::function<double()> random = [] { return 0.5; };
  korvane::job::BackOff backOff = korvane::job::NewBackOff(base::NewExponentialBackOff());
  Driven() {
    backOff.Clock = [this] { return now; };
    backOff.Random = [this] { return random(); };
    backOff.Reset();
  }
};

}  // namespace

TEST(BackOff, DefaultsNeverGiveUp) {
  Driven d;
  EXPECT_EQ(d.backOff.MaxElapsedTime, base::Duration::zero());
  EXPECT_EQ(d.backOff.MinJobInterval, 30s);
  EXPECT_EQ(d.backOff.InitialInterval, 500ms);
  EXPECT_EQ(d.backOff.RandomizationFactor, 0.5);
  EXPECT_EQ(d.backOff.Multiplier, 1.5);
  EXPECT_EQ(d.backOff.MaxInterval, 60s);
}

// With the clock standing still the schedule only grows: by half each time, up to 60 s.
TEST(BackOff, WaitsGrowByHalfUpToTheMaximum) {
  Driven d;
  const std::vector<base::Duration> centres = {
      500ms,        750ms,        1125ms,        1687500us,     2531250us,     3796875us,
      5695312500ns, 8542968750ns, 12814453125ns, 19221679687ns, 28832519530ns, 43248779295ns,
      60s,          60s};
  for (size_t i = 0; i < centres.size(); i++) {
    EXPECT_EQ(d.backOff.NextBackOff(), centres[i]) << "wait " << i + 1;
  }
  d.random = [] { return 0.0; };
  EXPECT_EQ(d.backOff.NextBackOff(), 30s) << "randomised over ±half";
  d.random = [] { return std::nextafter(1.0, 0.0); };
  EXPECT_NEAR(static_cast<double>(d.backOff.NextBackOff().count()), 90e9, 1e3);
}

// A job that keeps failing at once: the wait asked for once the earlier waits add up to 30 s
// starts over, at one of the 9th to 12th waits depending on the spread.
TEST(BackOff, StartsOverOnceMinJobIntervalHasPassed) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int round = 0; round < 200; round++) {
    Driven d;
    d.random = [&] { return uniform(rng); };
    base::Duration elapsed{};
    int restartedAt = 0;
    for (int i = 1; i <= 14 && restartedAt == 0; i++) {
      bool due = elapsed >= 30s;
      base::Duration wait = d.backOff.NextBackOff();
      if (due) {
        restartedAt = i;
        EXPECT_GE(wait, 250ms);
        EXPECT_LE(wait, 750ms + 1ns);
      } else if (i == 1) {
        EXPECT_GE(wait, 250ms);
        EXPECT_LE(wait, 750ms + 1ns);
      }
      elapsed += wait;
      d.now += wait;
    }
    EXPECT_GE(restartedAt, 9);
    EXPECT_LE(restartedAt, 12);
  }
}

TEST(BackOff, AJobThatRanExactlyThirtySecondsStartsOver) {
  Driven d;
  for (int i = 0; i < 5; i++) {
    d.backOff.NextBackOff();
  }
  d.backOff.Reset();  // the retry loop's reset before the attempt
  d.now += 30s;       // the attempt ran for exactly 30 s
  EXPECT_EQ(d.backOff.NextBackOff(), 500ms);
  d.now += 29s;
  EXPECT_EQ(d.backOff.NextBackOff(), 750ms) << "29 s after the restart: no new restart";
}
