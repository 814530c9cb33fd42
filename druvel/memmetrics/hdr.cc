/*
 * Counts values in one flat array whose slots widen as values grow, which bounds the relative
 * error. New derives the shifts, the mask and the array size from the limits, and the index
 * helpers rely on them staying unchanged. Recording maps a value to its slot; quantiles and merges
 * between different layouts map a slot back to a value. totalCount_ moves together with the slots
 * and sets the quantile's target.
 */
#include "druvel/memmetrics/hdr.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/base/fmt.h"

namespace druvel::memmetrics::hdr {

base::Result<Histogram> Histogram::New(int64_t lowest, int64_t highest, int sigfigs) {
  if (sigfigs < 1 || sigfigs > 5) {
    return base::Errorf("sigfigs must be [1,5] (was %d)", sigfigs);
  }
  if (lowest < 1) {
    return base::Errorf("lowest trackable value must be >= 1 (was %d)", lowest);
  }
  if (highest < 2 * lowest) {
    return base::Errorf("highest trackable value must be >= 2 * lowest trackable value (was %d)",
                        highest);
  }
  Histogram h;
  h.lowest_ = lowest;
  h.highest_ = highest;
  h.sigfigs_ = sigfigs;
  // Enough linear sub-buckets that two adjacent ones differ by at most one unit in the last
  // significant figure: 2 * 10^sigfigs, rounded up to a power of two.
  const int64_t singleUnitLimit = 2 * static_cast<int64_t>(std::pow(10, sigfigs));
  // For 2 figures the limit is 200, and 199 needs 8 bits, giving 256 sub-buckets and a half
  // magnitude of 7.
  const int32_t subBucketCountMagnitude =
      std::bit_width(static_cast<uint64_t>(singleUnitLimit - 1));
  h.subBucketHalfCountMagnitude_ = std::max(subBucketCountMagnitude, 1) - 1;
  h.unitMagnitude_ = std::bit_width(static_cast<uint64_t>(lowest)) - 1;
  // Sub-bucket bits and unit bits share one int64_t, so this bound keeps the shifts below from
  // overflowing.
  if (h.unitMagnitude_ + h.subBucketHalfCountMagnitude_ + 1 > 61) {
    return base::Errorf("cannot represent %d significant figures beyond lowest value %d", sigfigs,
                        lowest);
  }
  h.subBucketCount_ = int32_t{1} << (h.subBucketHalfCountMagnitude_ + 1);
  h.subBucketHalfCount_ = h.subBucketCount_ / 2;
  h.subBucketMask_ = static_cast<int64_t>(h.subBucketCount_ - 1) << h.unitMagnitude_;
  int64_t smallestUntrackable = static_cast<int64_t>(h.subBucketCount_) << h.unitMagnitude_;
  int32_t buckets = 1;
  while (smallestUntrackable <= highest) {
    // Another doubling would overflow, so the last bucket is counted without it.
    if (smallestUntrackable > (INT64_MAX >> 1)) {
      buckets++;
      break;
    }
    smallestUntrackable <<= 1;
    buckets++;
  }
  h.bucketCount_ = buckets;
  // Bucket 0 uses both halves of its sub-buckets, later ones just the upper half, as their lower
  // half would repeat the bucket before. Limits 1 and 3600000000 at 2 figures give 25 buckets and
  // 26 * 128 slots.
  h.counts_.assign(static_cast<size_t>(buckets + 1) * h.subBucketHalfCount_, 0);
  return h;
}

int32_t Histogram::bucketIndex(int64_t v) const {
  // The mask keeps small values in bucket 0: 10 | 255 has 8 bits, and 8 - 0 - 8 is 0.
  const int32_t pow2Ceiling = std::bit_width(static_cast<uint64_t>(v | subBucketMask_));
  return pow2Ceiling - unitMagnitude_ - (subBucketHalfCountMagnitude_ + 1);
}

int32_t Histogram::subBucketIndex(int64_t v, int32_t bucketIdx) const {
  return static_cast<int32_t>(v >> (bucketIdx + unitMagnitude_));
}

int64_t Histogram::countsIndex(int64_t v) const {
  const int32_t b = bucketIndex(v);
  const int32_t s = subBucketIndex(v, b);
  // With lowest 1 and 2 figures, 1000 has bucket 2 and sub-bucket 250, so its slot is 384 + 250 -
  // 128 = 506.
  const int64_t bucketBase = static_cast<int64_t>(b + 1) << subBucketHalfCountMagnitude_;
  return bucketBase + (s - subBucketHalfCount_);
}

int64_t Histogram::valueFromIndex(int64_t idx) const {
  int64_t b = (idx >> subBucketHalfCountMagnitude_) - 1;
  int64_t s = (idx & (subBucketHalfCount_ - 1)) + subBucketHalfCount_;
  // Bucket 0's lower half comes out as -1 here. Slot 10 maps back to 10, and slot 506 to 250 << 2
  // = 1000.
  if (b < 0) {
    s -= subBucketHalfCount_;
    b = 0;
  }
  return s << (b + unitMagnitude_);
}

int64_t Histogram::highestEquivalentValue(int64_t v) const {
  const int32_t b = bucketIndex(v);
  const int32_t s = subBucketIndex(v, b);
  const int64_t lowestEquivalent = static_cast<int64_t>(s) << (b + unitMagnitude_);
  const int32_t adjusted = s >= subBucketCount_ ? b + 1 : b;
  const int64_t range = int64_t{1} << (unitMagnitude_ + adjusted);
  return lowestEquivalent + range - 1;
}

base::Status Histogram::RecordValues(int64_t v, int64_t n) {
  if (v < 0 || v > highest_) {
    return base::Errorf("value %d is out of the trackable range [0, %d]", v, highest_);
  }
  counts_[countsIndex(v)] += n;
  totalCount_ += n;
  return base::Ok();
}

int64_t Histogram::ValueAtQuantile(double q) const {
  if (totalCount_ == 0) {
    return 0;
  }
  q = std::clamp(q, 0.0, 100.0);
  // Quantile 0 is the smallest recorded value, so at least one count must be passed.
  const int64_t target =
      std::max<int64_t>(1, static_cast<int64_t>(q / 100 * static_cast<double>(totalCount_) + 0.5));
  // Walks up from the smallest value; with 3 counts, q 50 has target 2, the middle one.
  int64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); i++) {
    seen += counts_[i];
    if (seen >= target) {
      // The top slot can reach past highest_, hence the cap.
      return std::min(highestEquivalentValue(valueFromIndex(static_cast<int64_t>(i))), highest_);
    }
  }
  return 0;
}

int64_t Histogram::Merge(const Histogram& other) {
  // Equal parameters mean equal layouts, so slots add up one to one.
  if (other.lowest_ == lowest_ && other.highest_ == highest_ && other.sigfigs_ == sigfigs_) {
    for (size_t i = 0; i < counts_.size(); i++) {
      counts_[i] += other.counts_[i];
    }
    totalCount_ += other.totalCount_;
    return 0;
  }
  int64_t dropped = 0;
  for (size_t i = 0; i < other.counts_.size(); i++) {
    const int64_t n = other.counts_[i];
    if (n == 0) {
      continue;
    }
    // A slot moves under its lowest value, so a refusal drops all n counts.
    if (!RecordValues(other.valueFromIndex(static_cast<int64_t>(i)), n)) {
      dropped += n;
    }
  }
  return dropped;
}

void Histogram::Reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  totalCount_ = 0;
}

}  // namespace druvel::memmetrics::hdr
