/*
 * Builds a counter pair that shares one clock, bucket count and resolution, so both sides age over
 * the same window, and computes A's share of the two counts.
 */
#include "druvel/memmetrics/ratio.h"

#include "druvel/memmetrics/options.h"

namespace druvel::memmetrics {

base::Result<RatioCounter> NewRatioCounter(int buckets, base::Duration resolution,
                                           const std::vector<ratioOptSetter>& options) {
  RatioCounter rc;
  if (auto st = applyOptions(rc, options); !st) {
    return st.error();
  }
  // Defaulted after the options, so a clock from RatioClock wins, and before the counters, which
  // both take it.
  if (rc.clock_ == nullptr) {
    rc.clock_ = base::RealClock();
  }
  auto a = NewCounter(buckets, resolution, {CounterClock(rc.clock_)});
  if (!a) {
    return a.error();
  }
  auto b = NewCounter(buckets, resolution, {CounterClock(rc.clock_)});
  if (!b) {
    return b.error();
  }
  rc.a_ = std::move(*a);
  rc.b_ = std::move(*b);
  return rc;
}

ratioOptSetter RatioClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](RatioCounter& rc) {
    rc.clock_ = clock;
    return base::Ok();
  };
}

double RatioCounter::Ratio() {
  // Each count is read once, so the zero check and the division agree: 3 and 1 give 0.75.
  const int64_t a = CountA();
  const int64_t b = CountB();
  if (a + b == 0) {
    return 0;
  }
  return static_cast<double>(a) / static_cast<double>(a + b);
}

}  // namespace druvel::memmetrics
