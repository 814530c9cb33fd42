/*
 * Converts text to integers in three layers. ReadUint does the digit work for an unsigned
 * magnitude, ReadInt strips a sign and fits that magnitude into the signed range, and both report
 * only a status and a value. Parse wraps either reader for the public functions, checks the
 * arguments first and turns the status into an error that names the entry point. The literal
 * functions skip that wrapper and call the readers with base 0 and 64 bits.
 */
#include "platform/base/strconv.h"

#include <limits>
#include <optional>

#include "platform/base/fmt.h"

namespace base {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The magnitude in `base` (0: a literal with its prefix) of at most bitSize bits (1 to 64).
NumStatus ReadUint(std::string_view s0, int base, int bitSize, uint64_t& out) {
  out = 0;
  if (s0.empty()) {
    return NumStatus::kSyntax;
  }
  std::string_view s = s0;
  const bool literal = base == 0;
  if (literal) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only when something follows it. "0x" alone is taken as octal, loses its
      // "0", and then fails on 'x'. A plain "0" leaves no digits and reads as 0.
      char p = s.size() >= 3 ? Lower(s[1]) : '\0';
      base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
      s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const uint64_t maxVal =
      bitSize >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  const uint64_t b = static_cast<uint64_t>(base);
  // At or above it, multiplying by the base overflows 64 bits.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / b + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_' && literal) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return NumStatus::kSyntax;
    }
    // Letters run from 10 to 35 whatever the base, so this test is what refuses 'g' (16) in base
    // 16.
    if (d >= b) {
      return NumStatus::kSyntax;
    }
    if (n >= cutoff) {
      out = maxVal;
      return NumStatus::kRange;
    }
    n *= b;
    // The product cannot wrap after the cutoff test, but the sum can, hence n1 < n. With 8 bits,
    // "256" reaches n = 25, then 250 + 6 = 256 exceeds 255.
    uint64_t n1 = n + d;
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return NumStatus::kRange;
    }
    n = n1;
  }
  // The check needs the whole text, since s has lost the prefix that may stand before an
  // underscore, as in "0x_1".
  if (underscores && !UnderscoreOK(s0)) {
    return NumStatus::kSyntax;
  }
  out = n;
  return NumStatus::kOk;
}

NumStatus ReadInt(std::string_view s, int base, int bitSize, int64_t& out) {
  out = 0;
  if (s.empty()) {
    return NumStatus::kSyntax;
  }
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (ReadUint(s, base, bitSize, u) == NumStatus::kSyntax) {
    return NumStatus::kSyntax;
  }
  // Past the magnitude's own range u is its largest value, which fails here too.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!negative && u >= cutoff) {
    out = static_cast<int64_t>(cutoff - 1);
    return NumStatus::kRange;
  }
  // The negative side reaches one further: with 8 bits the cutoff is 128, so -128 passes and -129
  // does not.
  if (negative && u > cutoff) {
    out = static_cast<int64_t>(0 - cutoff);
    return NumStatus::kRange;
  }
  // Negating while unsigned keeps a magnitude of 2^63 from overflowing a signed type.
  out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumStatus::kOk;
}

Error NumError(std::string_view fn, std::string_view s, std::string_view what) {
  return Errorf("strconv.%s: parsing %q: %s", fn, s, what);
}

// The failure of a base or bit size outside what Go allows; bitSize 0 becomes 64.
std::optional<Error> CheckArgs(std::string_view fn, std::string_view s, int base, int& bitSize) {
  if (base != 0 && (base < 2 || base > 36)) {
    return NumError(fn, s, Sprintf("invalid base %d", base));
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return NumError(fn, s, Sprintf("invalid bit size %d", bitSize));
  }
  return std::nullopt;
}

// One of Go's entry points, named `fn` in its errors, over the reader of its number kind.
template <class T>
Result<T> Parse(std::string_view fn, std::string_view s, int base, int bitSize,
                NumStatus (*read)(std::string_view, int, int, T&)) {
  // Tested before the arguments, so an empty text with a bad base reports invalid syntax.
  if (s.empty()) {
    return NumError(fn, s, "invalid syntax");
  }
  if (auto err = CheckArgs(fn, s, base, bitSize)) {
    return *err;
  }
  T v;
  switch (read(s, base, bitSize, v)) {
    case NumStatus::kOk:
      return v;
    case NumStatus::kRange:
      return NumError(fn, s, "value out of range");
    case NumStatus::kSyntax:
      break;
  }
  return NumError(fn, s, "invalid syntax");
}

}  // namespace

bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '0' for a digit or base prefix, '_' for an underscore,
  // '!' for anything else, '^' at the start.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

NumStatus ParseUintLiteral(std::string_view s, uint64_t& out) { return ReadUint(s, 0, 64, out); }

NumStatus ParseIntLiteral(std::string_view s, int64_t& out) {
  NumStatus st = ReadInt(s, 0, 64, out);
  // ReadInt leaves the nearest limit in out when the value is out of range; callers here get 0
  // instead.
  if (st != NumStatus::kOk) {
    out = 0;
  }
  return st;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  return Parse<uint64_t>("ParseUint", s, base, bitSize, ReadUint);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  return Parse<int64_t>("ParseInt", s, base, bitSize, ReadInt);
}

Result<int64_t> Atoi(std::string_view s, int bitSize) {
  return Parse<int64_t>("Atoi", s, 10, bitSize, ReadInt);
}

}  // namespace base
