// The trip-expression vocabulary of the circuit breaker: functions over its rolling metrics and
// the comparisons and connectives that turn them into the breaker's trip condition.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace druvel::cbreaker {

class CircuitBreaker;

// The compiled trip condition, and the two kinds of values the functions give; each reads the
// breaker's metrics every time it runs.
struct hpredicate {
  std::function<bool(const CircuitBreaker&)> fn;
  bool operator()(const CircuitBreaker& c) const { return fn(c); }
};
struct toInt {
  std::function<int64_t(const CircuitBreaker&)> fn;
};
struct toFloat64 {
  std::function<double(const CircuitBreaker&)> fn;
};

// Compiles a trip expression such as "NetworkErrorRatio() > 0.5"; the whole expression must be a
// condition.
base::Result<hpredicate> parseExpression(std::string_view in);

}  // namespace druvel::cbreaker

BASE_TYPE_NAME(druvel::cbreaker::hpredicate, "cbreaker.hpredicate");
BASE_TYPE_NAME(druvel::cbreaker::toInt, "cbreaker.toInt");
BASE_TYPE_NAME(druvel::cbreaker::toFloat64, "cbreaker.toFloat64");
