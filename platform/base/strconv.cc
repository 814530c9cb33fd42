#include "platform/base/strconv.h"

#include <limits>

namespace base {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool UnderscoreOK(std::string_view s) {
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

NumStatus ParseUintLiteral(std::string_view s0, uint64_t& out) {
  std::string_view s = s0;
  out = 0;
  if (s.empty()) {
    return NumStatus::kSyntax;
  }
  uint64_t base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? Lower(s[1]) : '\0';
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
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
    if (d >= base) {
      return NumStatus::kSyntax;
    }
    if (overflow) {
      continue;
    }
    if (out > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    out = out * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) {
    out = 0;
    return NumStatus::kSyntax;
  }
  if (overflow) {
    out = std::numeric_limits<uint64_t>::max();
    return NumStatus::kRange;
  }
  return NumStatus::kOk;
}

NumStatus ParseIntLiteral(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  NumStatus st = ParseUintLiteral(s, u);
  out = 0;
  if (st != NumStatus::kOk) {
    return st;
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if ((!negative && u >= kCutoff) || (negative && u > kCutoff)) {
    return NumStatus::kRange;
  }
  out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumStatus::kOk;
}

}  // namespace base
