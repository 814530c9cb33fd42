/*
 * Checks the compiler for retry expressions: parseExpression turns a text into a predicate over
 * one request attempt, or into an error. One table runs valid texts against fixed attempts and
 * compares the decision; the other feeds texts that must be refused and compares the error message
 * exactly. Both tests stop at the first wrong parse, since there is then no predicate or error to
 * look at.
 */
#include "druvel/buffer/retry.h"

#include <gtest/gtest.h>

namespace druvel::buffer {
namespace {

// Answers the three context calls from values fixed at construction, so a table row fully
// describes the attempt a predicate sees.
class Attempt final : public context {
 public:
  Attempt(std::string method, int attempt, int code)
      : method_(std::move(method)), attempt_(attempt), code_(code) {}
  std::string_view method() const override { return method_; }
  int attempt() const override { return attempt_; }
  int responseCode() const override { return code_; }

 private:
  std::string method_;
  int attempt_;
  int code_;
};

TEST(RetryExpression, DecidesPerAttempt) {
  struct Case {
    const char* expr;
    Attempt at;
    bool want;
  };
  // Rows sit on both sides of a limit: attempt 2 passes <= 2, attempt 3 does not. The row with 500
  // on attempt 1 is refused by IsNetworkError() alone, because 1 <= 2 holds. The "get" row shows
  // that method names compare case-sensitively.
  const Case cases[] = {
      {"IsNetworkError() && Attempts() <= 2", {"GET", 1, 502}, true},
      {"IsNetworkError() && Attempts() <= 2", {"GET", 2, 504}, true},
      {"IsNetworkError() && Attempts() <= 2", {"GET", 3, 502}, false},
      {"IsNetworkError() && Attempts() <= 2", {"GET", 1, 500}, false},
      {"RequestMethod() == \"GET\" && ResponseCode() >= 500", {"GET", 1, 500}, true},
      {"RequestMethod() == \"GET\" && ResponseCode() >= 500", {"POST", 1, 500}, false},
      {"RequestMethod() == \"GET\" && ResponseCode() >= 500", {"GET", 1, 499}, false},
      {"RequestMethod() != `POST` || Attempts() < 2", {"POST", 1, 200}, true},
      {"RequestMethod() != `POST` || Attempts() < 2", {"POST", 2, 200}, false},
      {"RequestMethod() == \"get\"", {"GET", 1, 200}, false},
      {"ResponseCode() == 0", {"GET", 1, 0}, true},
      {"ResponseCode() != 200 && ResponseCode() > 100", {"GET", 1, 503}, true},
      {"Attempts() < 3", {"GET", 3, 502}, false},
      {"IsNetworkError() || IsNetworkError()", {"GET", 9, 504}, true},
  };
  for (const auto& c : cases) {
    auto p = parseExpression(c.expr);
    ASSERT_TRUE(p.has_value()) << c.expr << ": " << p.error().Message();
    EXPECT_EQ((*p)(c.at), c.want) << c.expr;
  }
}

TEST(RetryExpression, InvalidTexts) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Messages are compared whole, so rewording one or renaming a type such as buffer.toInt breaks
  // these rows.
  const Case cases[] = {
      {"ResponseCode() == \"500\"", "expected int, got string"},
      {"ResponseCode() > 499.0", "expected int, got float64"},
      {"RequestMethod() < \"Z\"", "unsupported argument: buffer.toString"},
      {"RequestMethod() >= \"Z\"", "unsupported argument: buffer.toString"},
      {"RequestMethod() == 1", "expected string, got int"},
      {"IsNetworkError() == 1", "unsupported argument: buffer.hpredicate"},
      {"!IsNetworkError()", "! is not supported"},
      {"Attempts()", "expected predicate, got buffer.toInt"},
      {"RequestMethod()", "expected predicate, got buffer.toString"},
      {"Attempts(1) > 1", "wrong number of arguments in call to Attempts: got 1, want 0"},
      {"IsNetworkError() && Attempts()",
       "cannot use buffer.toInt as buffer.hpredicate in argument 2 to &&"},
      {"Retries() > 1", "unsupported function: Retries"},
  };
  for (const auto& c : cases) {
    auto p = parseExpression(c.expr);
    ASSERT_FALSE(p.has_value()) << c.expr;
    EXPECT_EQ(p.error().Message(), c.want) << c.expr;
  }
}

}  // namespace
}  // namespace druvel::buffer
