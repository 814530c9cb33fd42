/*
 * Turns a retry expression into one callable over a context. While parsing, the functions named in
 * the expression give back closures instead of values, and the comparison operators join such a
 * closure with a literal into an hpredicate. The status, method and attempt number are read only
 * when that predicate is called for an attempt.
 */
#include "druvel/buffer/retry.h"

#include "platform/predicate/predicate.h"

namespace druvel::buffer {

namespace {

using predicate::Value;

toInt attempts() {
  return toInt{[](const context& c) { return static_cast<int64_t>(c.attempt()); }};
}

toInt responseCode() {
  return toInt{[](const context& c) { return static_cast<int64_t>(c.responseCode()); }};
}

toString requestMethod() {
  return toString{[](const context& c) { return std::string(c.method()); }};
}

hpredicate isNetworkError() {
  // Just these two codes count: 503 does not, nor does 0 for an attempt that set no status.
  return hpredicate{
      [](const context& c) { return c.responseCode() == 502 || c.responseCode() == 504; }};
}

template <class Cmp>
base::Result<hpredicate> intCompare(const toInt& m, const Value& v) {
  const auto* value = v.As<int64_t>();
  if (value == nullptr) {
    return base::Errorf("expected int, got %s", v.TypeName());
  }
  // The closure and the literal are copied in, as the predicate outlives the parsed values.
  return hpredicate{[fn = m.fn, value = *value](const context& c) { return Cmp()(fn(c), value); }};
}

base::Result<hpredicate> eq(Value m, Value v) {
  // The function must be the first operand; a literal there ends in "unsupported argument".
  if (const auto* mapper = m.As<toInt>()) {
    return intCompare<std::equal_to<int64_t>>(*mapper, v);
  }
  if (const auto* mapper = m.As<toString>()) {
    const auto* value = v.As<std::string>();
    if (value == nullptr) {
      return base::Errorf("expected string, got %s", v.TypeName());
    }
    return hpredicate{
        [fn = mapper->fn, value = *value](const context& c) { return fn(c) == value; }};
  }
  return base::Errorf("unsupported argument: %s", m.TypeName());
}

base::Result<hpredicate> neq(Value m, Value v) {
  auto p = eq(m, v);
  if (!p) {
    // An operand error passes through unchanged, so != accepts exactly what == accepts.
    return p;
  }
  return predicate::Negate(std::move(*p));
}

template <class Cmp>
base::Result<hpredicate> order(Value m, Value v) {
  if (const auto* mapper = m.As<toInt>()) {
    return intCompare<Cmp>(*mapper, v);
  }
  // Strings have no order here: RequestMethod() < "Z" is refused.
  return base::Errorf("unsupported argument: %s", m.TypeName());
}

const predicate::Parser& parser() {
  // Built on first use and then shared, which C++ makes safe across threads.
  static const predicate::Parser p([] {
    using predicate::Bind;
    predicate::Def d;
    d.operators = predicate::Comparisons<hpredicate, eq, neq, order<std::less<int64_t>>,
                                         order<std::greater<int64_t>>>();
    d.functions["Attempts"] = Bind("Attempts", attempts);
    d.functions["ResponseCode"] = Bind("ResponseCode", responseCode);
    d.functions["RequestMethod"] = Bind("RequestMethod", requestMethod);
    d.functions["IsNetworkError"] = Bind("IsNetworkError", isNetworkError);
    return d;
  }());
  return p;
}

}  // namespace

base::Result<hpredicate> parseExpression(std::string_view in) {
  return parser().ParseTo<hpredicate>(in, "predicate");
}

}  // namespace druvel::buffer
