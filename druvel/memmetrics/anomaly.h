// Median-based split of values into good and bad ones; the rebalancer uses it to find the
// servers that answer worse than the rest.
#pragma once

#include <set>
#include <utility>
#include <vector>

namespace druvel::memmetrics {

// Values above (median + median absolute deviation) x `threshold` are bad, the rest good. An
// even number of values gets `sentinel` added for the statistics, so that the median is a value.
std::pair<std::set<double>, std::set<double>> SplitFloat64(double threshold, double sentinel,
                                                           const std::vector<double>& values);

double median(std::vector<double> values);
double medianAbsoluteDeviation(const std::vector<double>& values);

}  // namespace druvel::memmetrics
