// Wall-clock time in UTC behind a small interface, so that everything that counts time (rolling
// metrics, breakers, rate limits, caches) can be driven by a fake clock in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/fmt.h"

namespace base {

// A point in time, UTC, with nanosecond resolution. Time{} (the Unix epoch) is the zero time.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's real-time clock; one shared instance.
std::shared_ptr<Clock> RealClock();

// A clock that moves only when told to. Safe to read and move from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : ns_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Duration(ns_.load(std::memory_order_acquire))); }
  void Set(Time t) { ns_.store(t.time_since_epoch().count(), std::memory_order_release); }
  void Advance(Duration d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<int64_t> ns_;
};

// The time of `sec` seconds and `nsec` nanoseconds after the Unix epoch.
inline Time UnixTime(int64_t sec, int64_t nsec = 0) {
  return Time(std::chrono::seconds(sec) + Duration(nsec));
}
// Whole seconds since the Unix epoch, rounded towards the past.
inline int64_t Unix(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The default text of a time: "2006-01-02 15:04:05.999999999 +0000 UTC", with the fraction's
// trailing zeros dropped (no fraction at all on a whole second).
std::string FormatTime(Time t);

template <>
struct FormatExtension<Time> {
  static void Format(Formatter& f, const Time& t) { f.FormatString(FormatTime(t)); }
};

}  // namespace base

BASE_TYPE_NAME(base::Time, "time.Time");
