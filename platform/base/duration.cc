/*
 * Converts nanosecond counts to unit-suffixed text and back. Formatting fills a fixed buffer from
 * its end towards its start, so the smallest unit is written first and each helper takes the
 * current start index and returns the new one. Parsing goes left to right, adding number-and-unit
 * pairs into an unsigned total and applying the sign last.
 */
#include "platform/base/duration.h"

#include <cstdint>

#include "platform/base/fmt.h"

namespace base {
namespace {

// Writes the fraction of v / 10^prec into buf before w, without trailing zeros (and without the
// point when the fraction is zero). Returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Stays set from the first nonzero digit on, counting from the right: 1500000000 with prec 9
    // skips eight zeros, writes 5 and the point, and leaves v at 1.
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return w;
}

// Zero needs its own case, as the loop would write no digit for it; "1h0m0s" depends on this.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) {
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
    // int64_t.
    u = ~u + 1;
  }
  // Below one second the unit is chosen to keep the integer part nonzero: 1500000 takes prec 6 and
  // gives "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN.
      buf[--w] = '\xb5';
      // The lead byte of the UTF-8 pair goes in second because the buffer fills backwards.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return Duration(0);
  }
  if (s.empty()) {
    return invalid();
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // Units may come in any order and repeat: "1s1s" is two seconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return invalid();
    }
    // Integer part.
    size_t i = 0;
    uint64_t v = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, since v * 10 + 9 could wrap; the flag keeps a wrapped v from
      // being accepted.
      if (v > (UINT64_MAX - 9) / 10) {
        overflow = true;
      }
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
    }
    if (overflow || v > kMax) {
      return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool fracOverflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that no longer fit are consumed but dropped, and scale stops with f so that their
        // ratio holds.
        if (!fracOverflow) {
          if (f > (kMax - 9) / 10) {
            fracOverflow = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        i++;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass, but a lone point has no digits on either side.
    if (!pre && !post) {
      return invalid();
    }
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) {
      i++;
    }
    if (i == 0) {
      return Errorf("time: missing unit in duration %s", Quote(orig));
    }
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000ULL;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Errorf("time: unknown unit %s in duration %s", Quote(unitText), Quote(orig));
    }
    if (v > kMax / unit) {
      return invalid();
    }
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 1800000000000 to v. Anything under a nanosecond is
      // truncated.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) {
        return invalid();
      }
    }
    total += v;
    // Both addends are at most kMax, so the sum cannot wrap before this test.
    if (total > kMax) {
      return invalid();
    }
  }
  int64_t result = static_cast<int64_t>(total);
  return Duration(neg ? -result : result);
}

}  // namespace base
