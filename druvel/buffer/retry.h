// The retry predicate of the buffering middleware: an expression such as
// "IsNetworkError() && Attempts() <= 2" compiled once and asked after every attempt whether the
// buffered request is sent again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace druvel::buffer {

// What the predicate sees of one attempt; the middleware implements it over the incoming
// request and the answer it buffered.
class context {
 public:
  virtual ~context() = default;
  // The method of the incoming request.
  virtual std::string_view method() const = 0;
  // 1 for the first forwarding.
  virtual int attempt() const = 0;
  // The status code that the attempt's answer set; 0 when it set none.
  virtual int responseCode() const = 0;
};

struct hpredicate {
  std::function<bool(const context&)> fn;
  bool operator()(const context& c) const { return fn(c); }
};
struct toInt {
  std::function<int64_t(const context&)> fn;
};
struct toString {
  std::function<std::string(const context&)> fn;
};

// Compiles a retry expression; the whole expression must be a condition.
base::Result<hpredicate> parseExpression(std::string_view in);

}  // namespace druvel::buffer

BASE_TYPE_NAME(druvel::buffer::hpredicate, "buffer.hpredicate");
BASE_TYPE_NAME(druvel::buffer::toInt, "buffer.toInt");
BASE_TYPE_NAME(druvel::buffer::toString, "buffer.toString");
