// RTMetrics: the round-trip metrics of one handler (answers, network errors, answers per status
// code, latencies) over rolling windows. One object is shared by every worker that forwards to
// the handler, so it guards itself with short locks that are never held across a suspension.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "druvel/memmetrics/counter.h"
#include "druvel/memmetrics/histogram.h"

namespace druvel::memmetrics {

using NewCounterFn = std::function<base::Result<RollingCounter>()>;
using NewRollingHistogramFn = std::function<base::Result<RollingHDRHistogram>()>;

class RTMetrics;
using rrOptSetter = std::function<base::Status(RTMetrics&)>;

class RTMetrics {
 public:
  // Counts one answer: in the total, in the network errors when `code` is 502 or 504, under its
  // status code, and its latency (a latency above the histogram's range is not counted).
  void Record(int code, base::Duration duration);

  // Network errors over all answers; 0 when nothing was recorded.
  double NetworkErrorRatio();
  // Answers with status in [startA, endA) over those in [startB, endB); 0 when the latter is 0.
  double ResponseCodeRatio(int startA, int endA, int startB, int endB);
  // The latency histogram merged over its window.
  base::Result<HDRHistogram> LatencyHistogram();
  void Reset();

  int64_t TotalCount();
  int64_t NetworkErrorCount();
  base::Duration CounterWindowSize();
  // Counts per status code, without the codes whose count is 0.
  std::map<int, int64_t> StatusCodesCounts();

  // An independent copy with the same factories and clock.
  std::unique_ptr<RTMetrics> Export();
  // Adds other's counts and latencies to these; fails with "RTMetrics cannot append to self".
  base::Status Append(RTMetrics* other);

 private:
  friend base::Result<std::unique_ptr<RTMetrics>> NewRTMetrics(const std::vector<rrOptSetter>&);
  friend rrOptSetter RTClock(std::shared_ptr<base::Clock>);
  friend rrOptSetter RTCounter(NewCounterFn);
  friend rrOptSetter RTHistogram(NewRollingHistogramFn);
  RTMetrics() = default;

  void recordStatusCode(int code);
  void recordLatency(base::Duration d);

  // Lock order: statusCodesLock_, then histogramLock_, then countersLock_. Readers take the
  // locks exclusively too, because reading a rolling counter cleans it up.
  std::mutex countersLock_;  // guards total_ and netErrors_
  RollingCounter total_;
  RollingCounter netErrors_;
  std::mutex statusCodesLock_;  // guards statusCodes_ and the counters in it
  std::map<int, RollingCounter> statusCodes_;
  std::mutex histogramLock_;  // guards histogram_
  std::optional<RollingHDRHistogram> histogram_;
  NewCounterFn newCounter_;
  NewRollingHistogramFn newHist_;
  std::shared_ptr<base::Clock> clock_;
};

// Options in order, then the defaults: the real clock, 10 counter buckets of 1 s, latencies from
// 1 us to one hour with 2 significant figures in 6 histograms of 10 s.
base::Result<std::unique_ptr<RTMetrics>> NewRTMetrics(const std::vector<rrOptSetter>& options = {});
rrOptSetter RTClock(std::shared_ptr<base::Clock> clock);
rrOptSetter RTCounter(NewCounterFn fn);
rrOptSetter RTHistogram(NewRollingHistogramFn fn);

}  // namespace druvel::memmetrics
