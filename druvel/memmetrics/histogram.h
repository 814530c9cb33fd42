// Latency histograms: one HDR histogram in microseconds, and a ring of them that rotates every
// period so that old latencies fall out of the merged view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "druvel/memmetrics/hdr.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace druvel::memmetrics {

class HDRHistogram {
 public:
  // Records the duration in whole microseconds, `n` times.
  base::Status RecordLatencies(base::Duration d, int64_t n);
  base::Status RecordValues(int64_t v, int64_t n);
  // `q` in percent, 0 to 100 (more counts as 100).
  int64_t ValueAtQuantile(double q) const { return h_.ValueAtQuantile(q); }
  base::Duration LatencyAtQuantile(double q) const {
    return std::chrono::microseconds(ValueAtQuantile(q));
  }
  // Fails with "other is nil" when `other` is null.
  base::Status Merge(const HDRHistogram* other);
  void Reset() { h_.Reset(); }
  HDRHistogram Export() const { return *this; }

  int64_t TotalCount() const { return h_.TotalCount(); }
  int64_t Low() const { return low_; }
  int64_t High() const { return high_; }
  int Sigfigs() const { return sigfigs_; }

 private:
  friend base::Result<HDRHistogram> NewHDRHistogram(int64_t, int64_t, int);
  HDRHistogram(int64_t low, int64_t high, int sigfigs, hdr::Histogram h)
      : low_(low), high_(high), sigfigs_(sigfigs), h_(std::move(h)) {}

  int64_t low_;
  int64_t high_;
  int sigfigs_;
  hdr::Histogram h_;
};

base::Result<HDRHistogram> NewHDRHistogram(int64_t low, int64_t high, int sigfigs);

class RollingHDRHistogram;
using rhOptSetter = std::function<base::Status(RollingHDRHistogram&)>;

// `bucketCount` histograms, each current for `period`; rotation happens on recording, at most
// once per recording. No lock.
class RollingHDRHistogram {
 public:
  base::Status RecordLatencies(base::Duration d, int64_t n);
  base::Status RecordValues(int64_t v, int64_t n);
  // A new histogram holding every bucket merged in order.
  base::Result<HDRHistogram> Merged() const;
  void Reset();
  RollingHDRHistogram Export() const { return *this; }
  // Merges other's bucket i into bucket i; fails with "can't merge" unless both have the same
  // bucket count, period and histogram parameters.
  base::Status Append(const RollingHDRHistogram& other);

  int Index() const { return idx_; }
  base::Duration Period() const { return period_; }
  int BucketCount() const { return bucketCount_; }

 private:
  friend base::Result<RollingHDRHistogram> NewRollingHDRHistogram(int64_t, int64_t, int,
                                                                  base::Duration, int,
                                                                  const std::vector<rhOptSetter>&);
  friend rhOptSetter RollingClock(std::shared_ptr<base::Clock>);
  RollingHDRHistogram() = default;
  HDRHistogram& rotate();

  int idx_ = 0;
  base::Time lastRoll_{};
  base::Duration period_{};
  int bucketCount_ = 0;
  int64_t low_ = 0;
  int64_t high_ = 0;
  int sigfigs_ = 0;
  std::vector<HDRHistogram> buckets_;
  std::shared_ptr<base::Clock> clock_;
};

base::Result<RollingHDRHistogram> NewRollingHDRHistogram(
    int64_t low, int64_t high, int sigfigs, base::Duration period, int bucketCount,
    const std::vector<rhOptSetter>& options = {});
rhOptSetter RollingClock(std::shared_ptr<base::Clock> clock);

}  // namespace druvel::memmetrics
