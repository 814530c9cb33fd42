/*
 * Reads the system clock in nanoseconds and writes a time as UTC text, working from the count
 * since the epoch with no time-zone step.
 */
#include "platform/base/clock.h"

#include <cstdio>

namespace base {

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::string FormatTime(Time t) {
  using namespace std::chrono;
  // Rounds down, not towards zero: one second before the epoch falls on 1969-12-31, leaving a
  // positive 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  char buf[64];
  std::snprintf(
      buf, sizeof(buf), "%04d-%02u-%02u %02lld:%02lld:%02lld", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
      static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  std::string out(buf);
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), ".%09lld", static_cast<long long>(frac));
    std::string f(digits);
    // Stops at a nonzero digit, which frac != 0 guarantees: ".500000000" becomes ".5".
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace base
