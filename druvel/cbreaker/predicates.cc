/*
 * Turns the text of a trip condition into a callable that tests a CircuitBreaker. Functions in the
 * expression yield toInt or toFloat64 closures, and a comparison joins such a closure with a
 * constant of the matching type into an hpredicate. Type mismatches come back as errors while the
 * condition is built, whereas metrics are read only when the finished predicate runs.
 */
#include "druvel/cbreaker/predicates.h"

#include "druvel/cbreaker/cbreaker.h"
#include "platform/logging/process.h"
#include "platform/predicate/predicate.h"

namespace druvel::cbreaker {

namespace {

using predicate::Value;

toInt latencyAtQuantile(double quantile) {
  return toInt{[quantile](const CircuitBreaker& c) -> int64_t {
    auto h = c.metrics().LatencyHistogram();
    // A failed histogram reads as 0 ms, so a "greater than 100" condition stays false while a
    // "less than 100" condition holds.
    if (!h) {
      logging::process::Errorf("Failed to get latency histogram, for %v error: %v", c, h.error());
      return 0;
    }
    // The cast truncates: a latency of 1900 microseconds becomes 1, so it does not count as
    // greater than 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(h->LatencyAtQuantile(quantile))
        .count();
  }};
}

toFloat64 networkErrorRatio() {
  return toFloat64{[](const CircuitBreaker& c) { return c.metrics().NetworkErrorRatio(); }};
}

toFloat64 responseCodeRatio(int64_t startA, int64_t endA, int64_t startB, int64_t endB) {
  return toFloat64{[=](const CircuitBreaker& c) {
    return c.metrics().ResponseCodeRatio(static_cast<int>(startA), static_cast<int>(endA),
                                         static_cast<int>(startB), static_cast<int>(endB));
  }};
}

// One comparison, for both kinds of values; `name` prefixes the message for other operands.
template <class IntCmp, class FloatCmp>
base::Result<hpredicate> compare(std::string_view name, const Value& m, const Value& v) {
  // The metric has to be the left operand, and its kind fixes the constant's type. Nothing is
  // converted: an int64_t 1 compared with a toFloat64 is an error, not 1.0.
  if (const auto* mapper = m.As<toInt>()) {
    const auto* value = v.As<int64_t>();
    if (value == nullptr) {
      return base::Errorf("expected int, got %s", v.TypeName());
    }
    // The closure and the constant are copied because the predicate outlives the operands m and v.
    return hpredicate{[fn = mapper->fn, value = *value](const CircuitBreaker& c) {
      return IntCmp()(fn(c), value);
    }};
  }
  if (const auto* mapper = m.As<toFloat64>()) {
    const auto* value = v.As<double>();
    if (value == nullptr) {
      return base::Errorf("expected float64, got %s", v.TypeName());
    }
    return hpredicate{[fn = mapper->fn, value = *value](const CircuitBreaker& c) {
      return FloatCmp()(fn(c), value);
    }};
  }
  return base::Errorf("%s: unsupported argument: %s", name, m.TypeName());
}

base::Result<hpredicate> eq(Value m, Value v) {
  return compare<std::equal_to<int64_t>, std::equal_to<double>>("eq", m, v);
}
base::Result<hpredicate> lt(Value m, Value v) {
  return compare<std::less<int64_t>, std::less<double>>("lt", m, v);
}
base::Result<hpredicate> gt(Value m, Value v) {
  return compare<std::greater<int64_t>, std::greater<double>>("gt", m, v);
}

base::Result<hpredicate> neq(Value m, Value v) {
  // Building on eq gives neq the same operand checks; an error has to be returned before the
  // result is dereferenced.
  auto p = eq(m, v);
  if (!p) {
    return p;
  }
  return predicate::Negate(std::move(*p));
}

const predicate::Parser& parser() {
  // Built once, on the first call, and shared by later ones; initialization of a local static is
  // thread-safe.
  static const predicate::Parser p([] {
    using predicate::Bind;
    predicate::Def d;
    d.operators = predicate::Comparisons<hpredicate, eq, neq, lt, gt>();
    d.functions["LatencyAtQuantileMS"] = Bind("LatencyAtQuantileMS", latencyAtQuantile);
    d.functions["NetworkErrorRatio"] = Bind("NetworkErrorRatio", networkErrorRatio);
    d.functions["ResponseCodeRatio"] = Bind("ResponseCodeRatio", responseCodeRatio);
    return d;
  }());
  return p;
}

}  // namespace

base::Result<hpredicate> parseExpression(std::string_view in) {
  return parser().ParseTo<hpredicate>(in, "predicate");
}

}  // namespace druvel::cbreaker
