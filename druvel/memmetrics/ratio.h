// Ratio of two rolling counters (A over A + B); the rebalancer rates servers with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "druvel/memmetrics/counter.h"

namespace druvel::memmetrics {

class RatioCounter;
using ratioOptSetter = std::function<base::Status(RatioCounter&)>;

// No lock, like its counters.
class RatioCounter {
 public:
  RatioCounter() = default;

  void IncA(int64_t v) { a_.Inc(v); }
  void IncB(int64_t v) { b_.Inc(v); }
  int64_t CountA() { return a_.Count(); }
  int64_t CountB() { return b_.Count(); }
  int64_t ProcessedCount() { return CountA() + CountB(); }
  void Reset() {
    a_.Reset();
    b_.Reset();
  }
  // A / (A + B); 0 when nothing was counted.
  double Ratio();
  // True once the two counters together saw increments in as many buckets as A has.
  bool IsReady() const { return a_.CountedBuckets() + b_.CountedBuckets() >= a_.Buckets(); }

  base::Duration Resolution() const { return a_.Resolution(); }
  int Buckets() const { return a_.Buckets(); }
  base::Duration WindowSize() const { return a_.WindowSize(); }

 private:
  friend base::Result<RatioCounter> NewRatioCounter(int, base::Duration,
                                                    const std::vector<ratioOptSetter>&);
  friend ratioOptSetter RatioClock(std::shared_ptr<base::Clock>);

  std::shared_ptr<base::Clock> clock_;
  RollingCounter a_;
  RollingCounter b_;
};

base::Result<RatioCounter> NewRatioCounter(int buckets, base::Duration resolution,
                                           const std::vector<ratioOptSetter>& options = {});
ratioOptSetter RatioClock(std::shared_ptr<base::Clock> clock);

}  // namespace druvel::memmetrics
