// What every platform provider's loops are made of: the retried connection operation with the
// job back-off, the configuration hand-off that gives up when the provider stops, one-slot
// wake-up channels, tickers and one-shot timers, all on a clock that tests can drive. Every wait
// here ends as soon as the context it is given ends: a provider's routines stop with the pool
// that runs them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane/types/dynamic.h"
#include "platform/base/backoff.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace korvane::provider {

// The monotonic time of provider loops and a wait bound to a context.
class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual TimePoint Now() const = 0;
  // Waits until `until`; false when `ctx` ended first (at once when it already has).
  virtual bool SleepUntil(const base::Context& ctx, TimePoint until) = 0;
  bool Sleep(const base::Context& ctx, base::Duration d) { return SleepUntil(ctx, Now() + d); }
};

// The steady clock of the system.
LoopClock& SystemLoopClock();

// A clock that moves only when Advance is called. Sleeps are recorded, so that a test can wait
// until a loop has begun its n-th wait and read how long it asked for.
class TestLoopClock final : public LoopClock {
 public:
  TestLoopClock();
  TimePoint Now() const override;
  bool SleepUntil(const base::Context& ctx, TimePoint until) override;
  void Advance(base::Duration d);
  // Blocks until `n` sleeps have begun since the clock was made; the durations they asked for.
  std::vector<base::Duration> WaitForSleeps(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  std::vector<base::Duration> sleeps_;
};

// Runs `operation` until it succeeds or `ctx` ends. An exception thrown by the operation is
// logged with its stack and becomes the error "panic in operation: ..." (then retried like any
// other). After each failure `notify` gets the error and the wait that follows it: the job
// back-off (0.5 s first, ×1.5, randomised by half, at most 60 s, never giving up, starting over
// once 30 s have passed). Returns Ok on success, otherwise the last error once `ctx` ended.
// `random` (uniform in [0, 1)) replaces the back-off's random source when set.
base::Status RunWithRetry(const base::Context& ctx, const std::function<base::Status()>& operation,
                          const base::RetryNotifyFunc& notify, LoopClock& clock = SystemLoopClock(),
                          base::ExponentialBackOff::RandomFunc random = {});

// RunWithRetry of a provider's attempts that a stop ends quietly: an attempt that fails once `ctx`
// has ended, or with the cancellation itself, counts as a success.
base::Status RetryUntilStopped(const base::Context& ctx,
                               const std::function<base::Status()>& attempt,
                               const base::RetryNotifyFunc& notify,
                               LoopClock& clock = SystemLoopClock());

// The rest of a polling provider's attempt once its client is made: sends the configuration that
// `load` gives, named `providerName`, and with `watch` loads and sends again on every tick of
// `period` (`beforeWait`, when set, runs before each wait for a tick). Without `watch` it ends
// with Ok after the first send; otherwise with the first error of `load` or of the ticker, or
// base::ErrCanceled once `ctx` ends.
base::Status SendAndPoll(const base::Context& ctx, const base::Chan<types::ConfigMessage>& ch,
                         std::string_view providerName, bool watch, base::Duration period,
                         LoopClock& clock,
                         const std::function<base::Result<types::Configuration>()>& load,
                         const std::function<void()>& beforeWait = {});

// Hands `message` to the receiver of `ch`; false when `ctx` ended (or `ch` closed) first, and
// then nothing was sent.
bool SendConfiguration(const base::Context& ctx, const base::Chan<types::ConfigMessage>& ch,
                       types::ConfigMessage message);

// A one-slot wake-up: offers never block, and several offers before a receive wake once.
class WakeChan {
 public:
  WakeChan() : ch_(1) {}
  // Returns whether the offer filled the slot (false: a wake-up was already pending).
  bool Offer() const { return ch_.TrySend(base::Unit{}); }
  // The channel to receive from (in a Select).
  const base::Chan<base::Unit>& C() const { return ch_; }
  // Waits for a wake-up; false when `ctx` ended first.
  bool Wait(const base::Context& ctx) const;

 private:
  base::Chan<base::Unit> ch_;
};

// Ticks every period on a one-slot channel (ticks the receiver misses collapse into one), from
// a routine of its own that ends with Stop, the destructor, or `ctx`. `clock` must outlive it.
class Ticker {
 public:
  // Fails on a period of zero or less ("non-positive interval for NewTicker").
  static base::Result<std::unique_ptr<Ticker>> New(const base::Context& ctx, base::Duration period,
                                                   LoopClock& clock = SystemLoopClock());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  const base::Chan<base::Unit>& C() const { return wake_.C(); }
  // Waits for the next tick; false when `ctx` ended first.
  bool Wait(const base::Context& ctx) const { return wake_.Wait(ctx); }
  void Stop();

 private:
  Ticker() = default;
  WakeChan wake_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Fires once, `after` from now, on a one-slot channel; Stop before that keeps it from firing.
// `clock` must outlive it.
class Timer {
 public:
  Timer(const base::Context& ctx, base::Duration after, LoopClock& clock = SystemLoopClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  const base::Chan<base::Unit>& C() const { return wake_.C(); }
  bool Wait(const base::Context& ctx) const { return wake_.Wait(ctx); }
  void Stop();

 private:
  WakeChan wake_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace korvane::provider
