/*
 * Finds outliers by comparing values with a limit built from their median and the median distance
 * to it, which a few extreme values hardly move.
 */
#include "druvel/memmetrics/anomaly.h"

#include <algorithm>
#include <cmath>

namespace druvel::memmetrics {

// Takes a copy because it sorts; an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n % 2 == 1) {
    return values[n / 2];
  }
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

double medianAbsoluteDeviation(const std::vector<double>& values) {
  const double m = median(values);
  std::vector<double> deviations;
  deviations.reserve(values.size());
  for (double v : values) {
    deviations.push_back(std::abs(v - m));
  }
  return median(std::move(deviations));
}

std::pair<std::set<double>, std::set<double>> SplitFloat64(double threshold, double sentinel,
                                                           const std::vector<double>& values) {
  std::set<double> good;
  std::set<double> bad;
  std::vector<double> stats = values;
  if (stats.size() % 2 == 0) {
    stats.push_back(sentinel);
  }
  const double m = median(stats);
  const double d = medianAbsoluteDeviation(stats);
  // Walks the original values, so the sentinel never shows up in a result. With 1, 1, 1, 10,
  // sentinel 0 and threshold 1.5, the median is 1, the deviation 0 and the limit 1.5: good is {1},
  // bad is {10}.
  for (double v : values) {
    if (v > (m + d) * threshold) {
      bad.insert(v);
    } else {
      good.insert(v);
    }
  }
  return {std::move(good), std::move(bad)};
}

}  // namespace druvel::memmetrics
