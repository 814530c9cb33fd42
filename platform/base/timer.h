// Timers for the control path: Go's time.Timer, time.Ticker and time.After over one process-wide
// timer thread, and AfterFunc for callbacks. Callbacks run on the timer thread: keep them short.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/chan.h"
#include "platform/base/duration.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace timer_internal {
struct Entry;
// Timers waiting in the timer thread's queue, stopped ones included; for tests.
size_t QueuedTimers();
}  // namespace timer_internal

// A scheduled callback; Stop cancels it. Dropping the handle does not cancel.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<timer_internal::Entry> e) : entry_(std::move(e)) {}
  // True when the callback had not run yet and now never will.
  bool Stop();

 private:
  std::shared_ptr<timer_internal::Entry> entry_;
};

TimerHandle AfterFunc(Duration d, std::function<void()> fn);
TimerHandle AtFunc(SteadyTime at, std::function<void()> fn);

// A channel that receives the time once `d` has passed.
Chan<SteadyTime> After(Duration d);

// Go's time.Timer: C() receives the firing time once (capacity 1).
class Timer {
 public:
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  const Chan<SteadyTime>& C() const { return c_; }
  // True when the timer was pending. A value already in C stays there.
  bool Stop();
  bool Reset(Duration d);

 private:
  Chan<SteadyTime> c_{1};
  TimerHandle handle_;
};

// Go's time.Ticker: C() receives a time every period; ticks are dropped for a slow reader.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  const Chan<SteadyTime>& C() const { return c_; }
  void Stop();
  void Reset(Duration period);

  struct State;

 private:
  Chan<SteadyTime> c_{1};
  std::shared_ptr<State> state_;
};

// Blocks the signals that the signal dispatcher handles (SIGINT, SIGTERM, SIGUSR1) in the calling
// thread. Every thread the platform starts calls it first, so only the dispatcher takes them.
void BlockDispatchedSignals();

}  // namespace base
