/*
 * Counts events over a sliding window kept as a ring of buckets, one per period of the resolution.
 * Inc, Count and Clone first run cleanup, which zeroes the buckets whose periods have passed since
 * the last Inc, so the sum covers just the recent periods.
 */
#include "druvel/memmetrics/counter.h"

#include <numeric>

#include "druvel/memmetrics/options.h"

namespace druvel::memmetrics {

RollingCounter::RollingCounter()
    : clock_(base::RealClock()), resolution_(std::chrono::seconds(1)), values_(1, 0) {}

base::Result<RollingCounter> NewCounter(int buckets, base::Duration resolution,
                                        const std::vector<rcOptSetter>& options) {
  // bucket() divides by the number of buckets, so there must be at least one.
  if (buckets <= 0) {
    return base::NewError("Buckets should be >= 0");
  }
  if (resolution < std::chrono::seconds(1)) {
    return base::NewError("Resolution should be larger than a second");
  }
  RollingCounter c;
  c.resolution_ = resolution;
  c.values_.assign(buckets, 0);
  // Cleared so that the check after the options can tell whether one of them set a clock.
  c.clock_ = nullptr;
  if (auto st = applyOptions(c, options); !st) {
    return st.error();
  }
  if (c.clock_ == nullptr) {
    c.clock_ = base::RealClock();
  }
  return c;
}

rcOptSetter CounterClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](RollingCounter& c) {
    c.clock_ = clock;
    return base::Ok();
  };
}

// Periods are counted from the epoch and the bucket is the period modulo the bucket count, so
// that consecutive periods always land in consecutive buckets whatever the resolution.
int64_t RollingCounter::period(base::Time t) const {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t res = resolution_.count();
  int64_t p = ns / res;
  // Division truncates towards zero, so times before the epoch are rounded down here: at
  // one-second resolution, -1 ns belongs to period -1, not 0.
  if (ns % res != 0 && ns < 0) {
    p--;
  }
  return p;
}

int RollingCounter::bucket(int64_t p) const {
  const int64_t n = static_cast<int64_t>(values_.size());
  // The remainder can be negative; with 5 buckets, period -1 gives (-1 + 5) % 5 = 4.
  return static_cast<int>(((p % n) + n) % n);
}

void RollingCounter::cleanup() {
  int64_t p = period(clock_->Now());
  const int64_t last = period(lastUpdated_);
  // Goes back from the current period to the last updated one, at most once round the ring. With 5
  // buckets, last period 100 and current 103, it clears buckets 3, 2 and 1.
  for (size_t i = 0; i < values_.size(); i++) {
    if (p <= last) {
      return;
    }
    values_[bucket(p)] = 0;
    p--;
  }
}

void RollingCounter::Inc(int64_t v) {
  cleanup();
  const base::Time t = clock_->Now();
  const int k = bucket(period(t));
  values_[k] += v;
  lastUpdated_ = t;
  if (countedBuckets_ < Buckets() && k != lastBucket_) {
    lastBucket_ = k;
    countedBuckets_++;
  }
}

int64_t RollingCounter::Count() {
  cleanup();
  return std::accumulate(values_.begin(), values_.end(), int64_t{0});
}

void RollingCounter::Reset() {
  std::fill(values_.begin(), values_.end(), 0);
  countedBuckets_ = 0;
  // No bucket has index -1, so the next Inc counts its bucket as a new one.
  lastBucket_ = -1;
  lastUpdated_ = base::Time{};
}

RollingCounter RollingCounter::Clone() {
  cleanup();
  RollingCounter other;
  other.clock_ = clock_;
  other.resolution_ = resolution_;
  other.values_ = values_;
  other.lastBucket_ = lastBucket_;
  other.lastUpdated_ = lastUpdated_;
  return other;
}

base::Status RollingCounter::Append(RollingCounter& other) {
  // The other counter's whole window lands in the current bucket, so it also expires at once.
  Inc(other.Count());
  return base::Ok();
}

}  // namespace druvel::memmetrics
