/*
 * Checks integer parsing through tables of inputs and expected texts. A result is flattened to one
 * string, either the number or the full error message, so a single comparison covers both success
 * and failure. The expected messages are built by the helpers with the same format verbs the
 * parser uses, apart from the argument errors, which are written out. The literal readers return a
 * status instead, so they are checked directly at the end.
 */
#include "platform/base/strconv.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/fmt.h"

namespace {

std::string Syntax(std::string_view fn, std::string_view s) {
  return base::Sprintf("strconv.%s: parsing %q: invalid syntax", fn, s);
}
std::string Range(std::string_view fn, std::string_view s) {
  return base::Sprintf("strconv.%s: parsing %q: value out of range", fn, s);
}

// T must be a type std::to_string accepts; a failed result gives its message, so a wrong function
// name or quoting fails the test as well.
template <class T>
std::string Outcome(const base::Result<T>& r) {
  return r ? std::to_string(*r) : r.error().Message();
}

TEST(Strconv, ParseIntReadsGoTextsWithGoErrors) {
  struct Case {
    std::string text;
    int base;
    int bitSize;
    std::string want;  // the number, or the error
  };
  // Limits are tried on both sides: 2147483647 fits 32 signed bits and 2147483648 does not. "Zz"
  // in base 36 is 35 * 36 + 35 = 1295. "09" in base 0 drops its leading zero and then meets 9,
  // which is no octal digit.
  const Case cases[] = {
      {"08", 10, 64, "8"},
      {"+42", 10, 32, "42"},
      {"-2147483648", 10, 32, "-2147483648"},
      {"2147483647", 10, 32, "2147483647"},
      {"2147483648", 10, 32, Range("ParseInt", "2147483648")},
      {"-2147483649", 10, 32, Range("ParseInt", "-2147483649")},
      {"-9223372036854775808", 10, 0, "-9223372036854775808"},
      {"9223372036854775808", 10, 64, Range("ParseInt", "9223372036854775808")},
      {"18446744073709551616", 10, 64, Range("ParseInt", "18446744073709551616")},
      {"127", 10, 8, "127"},
      {"-129", 10, 8, Range("ParseInt", "-129")},
      {"", 10, 64, Syntax("ParseInt", "")},
      {"-", 10, 64, Syntax("ParseInt", "-")},
      {"+-1", 10, 64, Syntax("ParseInt", "+-1")},
      {" 8", 10, 64, Syntax("ParseInt", " 8")},
      {"8.0", 10, 64, Syntax("ParseInt", "8.0")},
      {"0x10", 10, 64, Syntax("ParseInt", "0x10")},
      {"1_000", 10, 64, Syntax("ParseInt", "1_000")},
      // The magnitude has bitSize bits: an overflow met before the bad character is reported.
      {"2147483648x", 10, 32, Syntax("ParseInt", "2147483648x")},
      {"4294967296x", 10, 32, Range("ParseInt", "4294967296x")},
      {"99999999999999999999x", 10, 64, Range("ParseInt", "99999999999999999999x")},
      // Go's literals with base 0, and other bases.
      {"0x1F", 0, 64, "31"},
      {"-0b101", 0, 64, "-5"},
      {"0o17", 0, 64, "15"},
      {"017", 0, 64, "15"},
      {"1_000", 0, 64, "1000"},
      {"1__0", 0, 64, Syntax("ParseInt", "1__0")},
      {"0x", 0, 64, Syntax("ParseInt", "0x")},
      {"09", 0, 64, Syntax("ParseInt", "09")},
      {"ff", 16, 64, "255"},
      {"Zz", 36, 64, "1295"},
      {"2", 2, 64, Syntax("ParseInt", "2")},
      {"1", 1, 64, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 37, 64, "strconv.ParseInt: parsing \"1\": invalid base 37"},
      {"1", 10, 65, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(base::ParseInt(c.text, c.base, c.bitSize)), c.want)
        << c.text << " base " << c.base << " bits " << c.bitSize;
  }
}

TEST(Strconv, ParseUintAndAtoi) {
  struct Case {
    base::Result<uint64_t> got;
    std::string want;
  };
  // A sign is no digit to the unsigned reader, so "+1" is bad syntax. "0xff" gives 255, the
  // largest value that 8 bits hold.
  const Case unsignedCases[] = {
      {base::ParseUint("18446744073709551615", 10, 64), "18446744073709551615"},
      {base::ParseUint("18446744073709551616", 10, 64), Range("ParseUint", "18446744073709551616")},
      {base::ParseUint("256", 10, 8), Range("ParseUint", "256")},
      {base::ParseUint("+1", 10, 64), Syntax("ParseUint", "+1")},
      {base::ParseUint("0xff", 0, 8), "255"},
  };
  for (const auto& c : unsignedCases) {
    EXPECT_EQ(Outcome(c.got), c.want);
  }

  struct SignedCase {
    base::Result<int64_t> got;
    std::string want;
  };
  // 3000000000 fits 64 bits but is above 2147483647, so only the call that asks for 32 bits
  // refuses it.
  const SignedCase atoiCases[] = {
      {base::Atoi("-12"), "-12"},
      {base::Atoi("x"), Syntax("Atoi", "x")},
      {base::Atoi("0x10"), Syntax("Atoi", "0x10")},
      {base::Atoi("99999999999999999999"), Range("Atoi", "99999999999999999999")},
      {base::Atoi("3000000000"), "3000000000"},
      {base::Atoi("3000000000", 32), Range("Atoi", "3000000000")},
  };
  for (const auto& c : atoiCases) {
    EXPECT_EQ(Outcome(c.got), c.want);
  }

  // The literal readers give the largest value on overflow and zero on bad syntax.
  uint64_t u = 1;
  EXPECT_EQ(base::ParseUintLiteral("99999999999999999999", u), base::NumStatus::kRange);
  EXPECT_EQ(u, UINT64_MAX);
  int64_t i = 1;
  // The magnitude 2^63 + 1 fits the unsigned read and fails only at the signed limit. Unlike the
  // unsigned reader, this one then gives 0.
  EXPECT_EQ(base::ParseIntLiteral("-0x8000000000000001", i), base::NumStatus::kRange);
  EXPECT_EQ(i, 0);
  // A trailing underscore has no digit after it.
  EXPECT_EQ(base::ParseIntLiteral("1_", i), base::NumStatus::kSyntax);
  // Here the magnitude is exactly 2^63, which only a negative number may have.
  EXPECT_EQ(base::ParseIntLiteral("-0x8000000000000000", i), base::NumStatus::kOk);
  EXPECT_EQ(i, INT64_MIN);
}

}  // namespace
