// Exponential back-off with randomisation, and the retry-with-notify loop that waits between
// failed attempts and wakes when it is told to stop. Provider connection loops and retried
// start-up steps use them; the clock and the random source are injectable for tests.
#pragma once

#include <chrono>
#include <functional>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace base {

// What a retry loop needs of a back-off.
class BackOff {
 public:
  // NextBackOff's answer for "give up".
  static constexpr Duration kStop = Duration(-1);

  virtual ~BackOff() = default;
  virtual Duration NextBackOff() = 0;
  virtual void Reset() = 0;
};

// Waits spread uniformly over [c·(1−f), c·(1+f)] around a current interval c that grows by
// Multiplier up to MaxInterval; gives up once MaxElapsedTime has passed (never when it is 0).
class ExponentialBackOff : public BackOff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ClockFunc = std::function<TimePoint()>;
  // Uniform in [0, 1).
  using RandomFunc = std::function<double()>;

  static constexpr Duration kDefaultInitialInterval = std::chrono::milliseconds(500);
  static constexpr double kDefaultRandomizationFactor = 0.5;
  static constexpr double kDefaultMultiplier = 1.5;
  static constexpr Duration kDefaultMaxInterval = std::chrono::seconds(60);
  static constexpr Duration kDefaultMaxElapsedTime = std::chrono::minutes(15);

  Duration InitialInterval = kDefaultInitialInterval;
  double RandomizationFactor = kDefaultRandomizationFactor;
  double Multiplier = kDefaultMultiplier;
  Duration MaxInterval = kDefaultMaxInterval;
  Duration MaxElapsedTime = kDefaultMaxElapsedTime;
  // The system's steady clock and a random source of the thread unless a test injects its own.
  ClockFunc Clock = DefaultClock;
  RandomFunc Random = DefaultRandom;

  // The wait before the next attempt: c − f·c + r·((c + f·c) − (c − f·c) + 1 ns) for the
  // current interval c and a random r; then c grows.
  Duration NextBackOff() override;
  // Current interval back to the initial one; the start time becomes now.
  void Reset() override;
  Duration GetElapsedTime() const;
  Duration CurrentInterval() const { return currentInterval_; }

  static TimePoint DefaultClock();
  static double DefaultRandom();

 private:
  Duration currentInterval_ = kDefaultInitialInterval;
  TimePoint startTime_{};
};

// The default settings, the system's steady clock and a seeded random source; already Reset.
ExponentialBackOff NewExponentialBackOff();

using RetryOperation = std::function<Status()>;
// Told of each failed attempt and the wait that follows it.
using RetryNotifyFunc = std::function<void(const Error& err, Duration wait)>;

// Runs `operation` until it succeeds, waiting NextBackOff() between attempts (Reset is called
// once first). Returns the operation's last result: success, or its last error when the
// back-off gives up or when `ctx` ends during a wait.
Status RetryNotify(const RetryOperation& operation, BackOff& backOff, const RetryNotifyFunc& notify,
                   const Context& ctx);
// The same, stopped by a value on (or the close of) a routine's stop channel. A value taken
// from the channel is put back, so the routine still sees it.
Status RetryNotify(const RetryOperation& operation, BackOff& backOff, const RetryNotifyFunc& notify,
                   const Chan<bool>& stop);

}  // namespace base
