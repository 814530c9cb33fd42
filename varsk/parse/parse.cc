/*
 * Turns option text into typed values and back. The free Parse functions do the reading and report
 * errors, while the Set methods store the outcome in value_; the narrower integer types go through
 * their 64-bit counterparts. What a failed Set leaves behind depends on the type: booleans,
 * integers and times are overwritten, a double keeps its earlier value. LoadParsers gathers one
 * new parser per basic type into a table and lays the caller's entries over it.
 */
#include "varsk/parse/parse.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace varsk::parse {

namespace {

// Touches ASCII letters only and ignores the locale; other bytes pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

base::Error SyntaxError(std::string_view fn, std::string_view text) {
  return base::Errorf("strconv.%s: parsing %s: invalid syntax", fn, base::Quote(text));
}

base::Error RangeError(std::string_view fn, std::string_view text) {
  return base::Errorf("strconv.%s: parsing %s: value out of range", fn, base::Quote(text));
}

}  // namespace

// Base 0 lets the prefix choose the base, so "010" is 8 here, whereas Duration::Set reads in base
// 10 and takes it as ten seconds.
base::Result<uint64_t> ParseUint(std::string_view text) { return base::ParseUint(text, 0, 64); }

base::Result<int64_t> ParseInt(std::string_view text) { return base::ParseInt(text, 0, 64); }

// Only these exact spellings count; "yes" or "tRUE" is a syntax error.
base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return SyntaxError("ParseBool", text);
}

// Takes off the sign, lowercases the rest, settles infinities and NaN, then copies the remaining
// characters into digits for std::from_chars. The sign is put back at the end because from_chars
// does not accept a leading plus.
base::Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower;
  for (char c : s) {
    lower.push_back(Lower(c));
  }
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Decimal digits with an optional fraction and exponent, or a hexadecimal mantissa with a
  // binary exponent; underscores only with a base prefix, as Go's reader allows.
  std::string digits;
  bool hex = lower.size() > 2 && lower[0] == '0' && lower[1] == 'x';
  // The prefix is skipped because from_chars in hex format expects the mantissa without "0x".
  size_t i = hex ? 2 : 0;
  bool sawDigit = false;
  bool sawExp = false;
  for (; i < lower.size(); i++) {
    char c = lower[i];
    if (c == '_') {
      // Underscores are dropped from digits, so their placement is checked later against the
      // original text by UnderscoreOK.
      if (!hex) {
        return SyntaxError("ParseFloat", text);
      }
      continue;
    }
    // In a hex mantissa 'e' is a digit; after the 'p' the exponent is decimal, so letters stop
    // counting.
    bool digit = (c >= '0' && c <= '9') || (hex && !sawExp && c >= 'a' && c <= 'f');
    if (digit) {
      // This filter looks at characters, not their order. For "1.2.3" it lets both points through,
      // and from_chars then stops at the second one, which the ptr != end test turns into a syntax
      // error.
      sawDigit = true;
    } else if (c == '.' || c == '+' || c == '-' || c == (hex ? 'p' : 'e')) {
      if (c == (hex ? 'p' : 'e')) {
        sawExp = true;
      }
    } else {
      return SyntaxError("ParseFloat", text);
    }
    digits.push_back(c);
  }
  if (!sawDigit || (hex && !sawExp) || (hex && !base::UnderscoreOK(text))) {
    return SyntaxError("ParseFloat", text);
  }
  double v = 0;
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(begin, end, v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves v untouched, so strtod
  // reads the number again to tell them apart: 1e400 becomes infinity and fails, 1e-400 becomes 0
  // and is returned. strtod needs a terminated string with the "0x" restored.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error (±Inf); underflow reads as the nearest value, as Go does.
    std::string full = (hex ? "0x" : "") + digits;
    errno = 0;
    v = std::strtod(full.c_str(), nullptr);
    if (std::isinf(v)) {
      return RangeError("ParseFloat", text);
    }
  } else if (ec != std::errc() || ptr != end) {
    return SyntaxError("ParseFloat", text);
  }
  return negative ? -v : v;
}

// A failed parse stores false, even over an earlier true.
base::Status BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  value_ = v.value_or(false);
  if (!v) {
    return v.error();
  }
  return base::Ok();
}

std::string BoolValue::String() const { return value_ ? "true" : "false"; }

base::Status Int64Value::Set(std::string_view text) {
  auto v = ParseInt(text);
  if (!v) {
    // Go keeps zero after a syntax error and the nearest limit after a range error.
    bool negative = !text.empty() && text[0] == '-';
    // The kind of failure is recognised by the end of the message, so this depends on the wording
    // of base::ParseInt's range error. For "9223372036854775808" the maximum is stored and the
    // error is still returned.
    value_ = v.error().Message().ends_with("value out of range")
                 ? (negative ? std::numeric_limits<int64_t>::min()
                             : std::numeric_limits<int64_t>::max())
                 : 0;
    return v.error();
  }
  value_ = *v;
  return base::Ok();
}

std::string Int64Value::String() const { return std::to_string(value_); }

base::Status IntValue::Set(std::string_view text) {
  Int64Value wide;
  auto status = wide.Set(text);
  // The narrowing happens after the status is fixed: "4294967297" stores 1 and reports success.
  value_ = static_cast<int>(wide.Value());
  return status;
}

std::string IntValue::String() const { return std::to_string(value_); }

base::Status Uint64Value::Set(std::string_view text) {
  auto v = ParseUint(text);
  if (!v) {
    // There is just one limit to clamp to here, so no sign test is needed; other failures store 0.
    value_ = v.error().Message().ends_with("value out of range")
                 ? std::numeric_limits<uint64_t>::max()
                 : 0;
    return v.error();
  }
  value_ = *v;
  return base::Ok();
}

std::string Uint64Value::String() const { return std::to_string(value_); }

base::Status UintValue::Set(std::string_view text) {
  Uint64Value wide;
  auto status = wide.Set(text);
  value_ = static_cast<unsigned>(wide.Value());
  return status;
}

std::string UintValue::String() const { return std::to_string(value_); }

base::Status StringValue::Set(std::string_view text) {
  value_ = std::string(text);
  return base::Ok();
}

// Unlike the integer parsers, a failure returns before value_ is touched.
base::Status Float64Value::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) {
    return v.error();
  }
  value_ = *v;
  return base::Ok();
}

std::string Float64Value::String() const { return base::FormatFloat(value_, 'g', -1, 64); }

namespace {


// Reads exactly n decimal digits, leading zeros included, and fails if the text ends sooner. out
// is meaningful only after a true return.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Shifts the instant by its offset to get local wall-clock time, then splits that into a calendar
// day and seconds within the day.
std::string Time::String() const {
  using namespace std::chrono;
  int64_t local = UnixSeconds + OffsetSeconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 and
  // second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60,
                                  secs % 60);
  if (Nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 120000000 prints as .12, and 5 as
    // .000000005.
    std::string frac = base::Sprintf("%09d", Nanos);
    while (!frac.empty() && frac.back() == '0') {
      frac.pop_back();
    }
    out += "." + frac;
  }
  int off = OffsetSeconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that hours and minutes divide as positive numbers: -19800 prints as
  // -0530.
  if (off < 0) {
    off = -off;
  }
  std::string offset = base::Sprintf("%c%02d%02d", sign, off / 3600, off / 60 % 60);
  return out + " " + offset + " " + (Zone.empty() ? offset : Zone);
}

base::Status TimeValue::Set(std::string_view text) {
  using namespace std::chrono;
  value_ = Time{};
  auto fail = [&](std::string_view why) {
    value_ = Time{};
    return base::Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": %s",
                        base::Quote(text), why);
  };
  int y, mo, d, h, mi, s;
  // The length test must come before the direct indexing; 19 is the length of the date and time up
  // to the seconds. The six integers are set only once every Digits call has succeeded.
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return fail("cannot parse");
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2021-02-30 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
    return fail("value out of range");
  }
  size_t i = 19;
  int nanos = 0;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    size_t start = ++i;
    // The first digit is worth 10^8 nanoseconds: ".12" adds 100000000 and 20000000. After nine
    // digits scale is 0, so further digits are consumed but add nothing.
    int scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) {
      return fail("cannot parse fraction");
    }
  }
  int offset = 0;
  std::string zone;
  if (i < text.size() && text[i] == 'Z') {
    zone = "UTC";
    i++;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    // i is at the sign, with hours at i + 1, the colon at i + 3 and minutes at i + 4, six
    // characters in all.
    if (!Digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !Digits(text, i + 4, 2, om) || oh > 23 || om > 59) {
      return fail("cannot parse zone offset");
    }
    offset = (oh * 3600 + om * 60) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("missing zone");
  }
  if (i != text.size()) {
    return fail("extra text");
  }
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Subtracting the offset gives UTC: 15:04:05-07:00 is stored as 22:04:05. Time::String adds it
  // back.
  value_.UnixSeconds = days * 86400 + h * 3600 + mi * 60 + s - offset;
  value_.Nanos = nanos;
  value_.OffsetSeconds = offset;
  // "+00:00" leaves the zone empty and prints "+0000 +0000", while "Z" prints "+0000 UTC".
  value_.Zone = offset == 0 && zone.empty() ? "" : zone;
  return base::Ok();
}

base::Result<ParserTable> LoadParsers(const ParserTable& custom) {
  ParserTable table;
  table[typeid(bool)] = std::make_shared<BoolValue>();
  table[typeid(int)] = std::make_shared<IntValue>();
  table[typeid(int64_t)] = std::make_shared<Int64Value>();
  table[typeid(unsigned)] = std::make_shared<UintValue>();
  table[typeid(uint64_t)] = std::make_shared<Uint64Value>();
  table[typeid(std::string)] = std::make_shared<StringValue>();
  table[typeid(double)] = std::make_shared<Float64Value>();
  table[typeid(Duration)] = std::make_shared<MethodParser<Duration>>();
  table[typeid(Time)] = std::make_shared<TimeValue>();
  // Custom entries go in last so that they replace defaults. The pointers are shared with the
  // caller's table, not cloned.
  for (const auto& [type, parser] : custom) {
    table[type] = parser;
  }
  return table;
}

}  // namespace varsk::parse
