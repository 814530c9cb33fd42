/*
 * Repeats an operation until it succeeds, the back-off gives up or a stop signal arrives. Both
 * RetryNotify overloads share the loop in Retry and differ in the wait they hand it, which reports
 * whether the full time passed. ExponentialBackOff supplies the waits: Reset sets the interval and
 * start time that NextBackOff then reads, so it must come first.
 */
#include "platform/base/backoff.h"

#include <memory>
#include <random>

namespace base {
namespace {

// `wait` returns false when the loop must stop instead of trying again.
Status Retry(const RetryOperation& operation, BackOff& backOff, const RetryNotifyFunc& notify,
             const std::function<bool(Duration)>& wait) {
  backOff.Reset();
  for (;;) {
    Status st = operation();
    if (st) {
      return st;
    }
    // The back-off is asked after a failure, so the operation runs at least once.
    Duration next = backOff.NextBackOff();
    if (next == BackOff::kStop) {
      return st;
    }
    if (notify) {
      notify(st.error(), next);
    }
    if (!wait(next)) {
      return st;
    }
  }
}

}  // namespace

ExponentialBackOff::TimePoint ExponentialBackOff::DefaultClock() {
  return std::chrono::steady_clock::now();
}

double ExponentialBackOff::DefaultRandom() {
  thread_local std::mt19937_64 engine(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

Duration ExponentialBackOff::GetElapsedTime() const { return Clock() - startTime_; }

void ExponentialBackOff::Reset() {
  currentInterval_ = InitialInterval;
  startTime_ = Clock();
}

Duration ExponentialBackOff::NextBackOff() {
  if (MaxElapsedTime != Duration::zero() && GetElapsedTime() > MaxElapsedTime) {
    return kStop;
  }
  const auto current = static_cast<double>(currentInterval_.count());
  const double delta = RandomizationFactor * current;
  const double minInterval = current - delta;
  const double maxInterval = current + delta;
  // With c = 500 ms and f = 0.5 the range is 250 to 750 ms; the extra nanosecond lets truncation
  // reach the upper end.
  const Duration next(
      static_cast<Duration::rep>(minInterval + Random() * (maxInterval - minInterval + 1)));
  // Comparing before multiplying keeps the interval from passing the cap: at the defaults, 40 s or
  // more goes straight to 60 s.
  if (current >= static_cast<double>(MaxInterval.count()) / Multiplier) {
    currentInterval_ = MaxInterval;
  } else {
    currentInterval_ = Duration(static_cast<Duration::rep>(current * Multiplier));
  }
  return next;
}

ExponentialBackOff NewExponentialBackOff() {
  ExponentialBackOff b;
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  b.Random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  b.Reset();
  return b;
}

Status RetryNotify(const RetryOperation& operation, BackOff& backOff, const RetryNotifyFunc& notify,
                   const Context& ctx) {
  return Retry(operation, backOff, notify, [&](Duration d) {
    bool timedOut = false;
    ctx.Done().RecvFor(d, &timedOut);
    return timedOut;
  });
}

Status RetryNotify(const RetryOperation& operation, BackOff& backOff, const RetryNotifyFunc& notify,
                   const Chan<bool>& stop) {
  return Retry(operation, backOff, notify, [&](Duration d) {
    bool timedOut = false;
    std::optional<bool> got = stop.RecvFor(d, &timedOut);
    // A close gives no value and no time-out, so it ends the loop with nothing to put back.
    if (got) {
      stop.TrySend(*got);
    }
    return timedOut;
  });
}

}  // namespace base
