/*
 * Wraps the HDR histogram for latencies and keeps a ring of such histograms. Recording into the
 * ring goes through rotate, which may first clear the next bucket and make it current; Merged then
 * sums the buckets into a fresh histogram. Reading does not rotate, so old values stay visible
 * until recordings push them out.
 */
#include "druvel/memmetrics/histogram.h"

#include "druvel/memmetrics/options.h"

namespace druvel::memmetrics {

base::Result<HDRHistogram> NewHDRHistogram(int64_t low, int64_t high, int sigfigs) {
  auto h = hdr::Histogram::New(low, high, sigfigs);
  if (!h) {
    return h.error();
  }
  return HDRHistogram(low, high, sigfigs, std::move(*h));
}

base::Status HDRHistogram::RecordLatencies(base::Duration d, int64_t n) {
  // Durations count nanoseconds and the division drops the rest: 1999 ns is recorded as 1.
  return RecordValues(d.count() / 1000, n);
}

base::Status HDRHistogram::RecordValues(int64_t v, int64_t n) { return h_.RecordValues(v, n); }

base::Status HDRHistogram::Merge(const HDRHistogram* other) {
  if (other == nullptr) {
    return base::NewError("other is nil");
  }
  // Values outside this histogram's range are left out, and the merge still succeeds.
  h_.Merge(other->h_);
  return base::Ok();
}

base::Result<RollingHDRHistogram> NewRollingHDRHistogram(int64_t low, int64_t high, int sigfigs,
                                                         base::Duration period, int bucketCount,
                                                         const std::vector<rhOptSetter>& options) {
  RollingHDRHistogram rh;
  rh.period_ = period;
  rh.bucketCount_ = bucketCount;
  rh.low_ = low;
  rh.high_ = high;
  rh.sigfigs_ = sigfigs;
  if (auto st = applyOptions(rh, options); !st) {
    return st.error();
  }
  // Checked after the options, so that the real clock fills in just when none of them set one.
  if (rh.clock_ == nullptr) {
    rh.clock_ = base::RealClock();
  }
  if (bucketCount < 1) {
    return base::Errorf("bucket count should be >= 1 (was %d)", bucketCount);
  }
  rh.buckets_.reserve(bucketCount);
  for (int i = 0; i < bucketCount; i++) {
    auto h = NewHDRHistogram(low, high, sigfigs);
    if (!h) {
      return h.error();
    }
    rh.buckets_.push_back(std::move(*h));
  }
  return rh;
}

rhOptSetter RollingClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](RollingHDRHistogram& rh) {
    rh.clock_ = clock;
    return base::Ok();
  };
}

HDRHistogram& RollingHDRHistogram::rotate() {
  const base::Time now = clock_->Now();
  // lastRoll_ starts at the epoch, so on a present-day clock the first recording moves to bucket
  // 1. Taking now, not lastRoll_ + period_, starts the new period at this recording, however long
  // the gap was.
  if (now - lastRoll_ >= period_) {
    idx_ = (idx_ + 1) % bucketCount_;
    buckets_[idx_].Reset();
    lastRoll_ = now;
  }
  return buckets_[idx_];
}

base::Status RollingHDRHistogram::RecordLatencies(base::Duration d, int64_t n) {
  return rotate().RecordLatencies(d, n);
}

base::Status RollingHDRHistogram::RecordValues(int64_t v, int64_t n) {
  return rotate().RecordValues(v, n);
}

base::Result<HDRHistogram> RollingHDRHistogram::Merged() const {
  auto m = NewHDRHistogram(low_, high_, sigfigs_);
  if (!m) {
    return m.error();
  }
  for (const auto& b : buckets_) {
    if (auto st = m->Merge(&b); !st) {
      return st.error();
    }
  }
  return m;
}

void RollingHDRHistogram::Reset() {
  idx_ = 0;
  // Unlike a new ring, a reset one stays in bucket 0 until a full period has passed.
  lastRoll_ = clock_->Now();
  for (auto& b : buckets_) {
    b.Reset();
  }
}

base::Status RollingHDRHistogram::Append(const RollingHDRHistogram& other) {
  if (bucketCount_ != other.bucketCount_ || period_ != other.period_ || low_ != other.low_ ||
      high_ != other.high_ || sigfigs_ != other.sigfigs_) {
    return base::NewError("can't merge");
  }
  // Buckets pair up by index, not by age; the two current indexes may differ.
  for (int i = 0; i < bucketCount_; i++) {
    if (auto st = buckets_[i].Merge(&other.buckets_[i]); !st) {
      return st;
    }
  }
  return base::Ok();
}

}  // namespace druvel::memmetrics
