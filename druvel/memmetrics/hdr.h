// A fixed-precision value histogram in the HDR layout: values are kept in power-of-two buckets,
// each split into linear sub-buckets fine enough for the requested number of significant
// figures. Memory is allocated once at construction; recording never allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/error.h"

namespace druvel::memmetrics::hdr {

class Histogram {
 public:
  // `lowest` >= 1 is the smallest value told apart from 0, `highest` >= 2 * `lowest` the largest
  // value accepted, `sigfigs` in [1, 5] the significant figures kept at every magnitude.
  static base::Result<Histogram> New(int64_t lowest, int64_t highest, int sigfigs);

  // Counts `v` `n` times; a negative value or one above the highest is refused, nothing counted.
  base::Status RecordValues(int64_t v, int64_t n);
  // The value below which `q` percent of the counts lie (q above 100 counts as 100); the
  // highest value equivalent to the recorded one within the precision; 0 when empty.
  int64_t ValueAtQuantile(double q) const;
  // Adds other's counts; values that this histogram cannot hold are dropped and counted in the
  // result.
  int64_t Merge(const Histogram& other);
  void Reset();

  int64_t TotalCount() const { return totalCount_; }
  int64_t LowestTrackableValue() const { return lowest_; }
  int64_t HighestTrackableValue() const { return highest_; }
  int SignificantFigures() const { return sigfigs_; }

 private:
  Histogram() = default;
  int32_t bucketIndex(int64_t v) const;
  int32_t subBucketIndex(int64_t v, int32_t bucketIdx) const;
  int64_t countsIndex(int64_t v) const;
  int64_t valueFromIndex(int64_t idx) const;
  int64_t highestEquivalentValue(int64_t v) const;

  int64_t lowest_ = 1;
  int64_t highest_ = 2;
  int sigfigs_ = 1;
  int32_t unitMagnitude_ = 0;
  int32_t subBucketHalfCountMagnitude_ = 0;
  int32_t subBucketHalfCount_ = 0;
  int32_t subBucketCount_ = 0;
  int64_t subBucketMask_ = 0;
  int32_t bucketCount_ = 0;
  int64_t totalCount_ = 0;
  std::vector<int64_t> counts_;
};

}  // namespace druvel::memmetrics::hdr
