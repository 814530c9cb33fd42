// Rolling counters: a ring of per-period buckets that forgets counts older than its window.
// Used by the ratio counter, RTMetrics and, through them, the breaker and the rebalancer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace druvel::memmetrics {

class RollingCounter;
using rcOptSetter = std::function<base::Status(RollingCounter&)>;

// Counts over the last Buckets() periods of Resolution() each. No lock: every user serialises
// its calls, since reading cleans up too.
class RollingCounter {
 public:
  // A counter of one bucket of one second on the real clock; NewCounter makes the others.
  RollingCounter();

  // Clean up, then add `v` to the bucket of the current period.
  void Inc(int64_t v);
  // Clean up, then the sum of all buckets.
  int64_t Count();
  void Reset();
  // Cleans this counter up, then copies it (the tally of counted buckets starts from 0).
  RollingCounter Clone();
  // Adds other's count to the current bucket; never fails.
  base::Status Append(RollingCounter& other);

  int CountedBuckets() const { return countedBuckets_; }
  base::Duration Resolution() const { return resolution_; }
  int Buckets() const { return static_cast<int>(values_.size()); }
  base::Duration WindowSize() const { return resolution_ * values_.size(); }

 private:
  friend base::Result<RollingCounter> NewCounter(int, base::Duration,
                                                 const std::vector<rcOptSetter>&);
  friend rcOptSetter CounterClock(std::shared_ptr<base::Clock>);

  // The number of the period that `t` falls in, counted from the Unix epoch.
  int64_t period(base::Time t) const;
  int bucket(int64_t period) const;
  void cleanup();

  std::shared_ptr<base::Clock> clock_;
  base::Duration resolution_;
  std::vector<int64_t> values_;
  int countedBuckets_ = 0;
  int lastBucket_ = -1;
  base::Time lastUpdated_{};
};

// A counter of `buckets` periods of `resolution` (at least one second), options applied in order.
base::Result<RollingCounter> NewCounter(int buckets, base::Duration resolution,
                                        const std::vector<rcOptSetter>& options = {});
rcOptSetter CounterClock(std::shared_ptr<base::Clock> clock);

}  // namespace druvel::memmetrics
