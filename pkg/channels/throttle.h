// A channel that passes values from any number of senders to one reader, at most one value per
// throttle period, keeping only the newest values that arrive while the reader or the pause
// holds it back. The providers runner of a control node puts one in front of each provider.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "korvane/safe/pool.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace quorvessa::channels {

namespace internal {
// Panics with "channels: invalid negative duration in NewThrottleChannel".
[[noreturn]] void PanicNegativeDuration();
}  // namespace internal

template <class T>
class ThrottleChannel {
 public:
  ThrottleChannel(const ThrottleChannel&) = delete;
  ThrottleChannel& operator=(const ThrottleChannel&) = delete;

  // The sending side: a send never waits; beyond the capacity the oldest held value is dropped.
  const base::Chan<T>& In() const { return ring_; }
  // The reading side, unbuffered.
  const base::Chan<T>& Out() const { return output_; }
  // Cancels the forwarding task and waits until it has ended, which may take up to one
  // throttle period. Neither side is closed.
  void Stop() { pool_->Stop(); }

 private:
  template <class U>
  friend std::unique_ptr<ThrottleChannel<U>> NewThrottleChannel(const base::Context&,
                                                                base::Duration, size_t);

  ThrottleChannel(const base::Context& ctx, base::Duration throttleDuration, size_t capacity)
      : throttleDuration_(throttleDuration), ring_(capacity), pool_(korvane::safe::NewPool(ctx)) {}

  void start() {
    pool_->GoCtx([output = output_, ring = ring_, pause = throttleDuration_](base::Context ctx) {
      for (;;) {
        bool cancelled = false;
        std::optional<T> value;
        base::Select()
            .Recv(ctx.Done(), [&](std::optional<base::Unit>) { cancelled = true; })
            .Recv(static_cast<const base::Chan<T>&>(ring),
                  [&](std::optional<T> v) { value = std::move(v); })
            .Wait();
        if (cancelled || !value) {
          return;
        }
        base::Select()
            .Recv(ctx.Done(), [&](std::optional<base::Unit>) { cancelled = true; })
            .Send(output, std::move(*value), [](bool) {})
            .Wait();
        if (cancelled) {
          return;  // the held value is dropped
        }
        // Not cut short by cancellation: the next turn sees it.
        std::this_thread::sleep_for(pause);
      }
    });
  }

  base::Chan<T> output_;
  base::Duration throttleDuration_;
  base::RingChan<T> ring_;
  std::unique_ptr<korvane::safe::Pool> pool_;
};

// Builds the channel and starts its forwarding task, which runs until `ctx` ends or Stop is
// called. A negative duration is a programming error and panics.
template <class T>
std::unique_ptr<ThrottleChannel<T>> NewThrottleChannel(const base::Context& ctx,
                                                       base::Duration throttleDuration,
                                                       size_t capacity) {
  if (throttleDuration < base::Duration::zero()) {
    internal::PanicNegativeDuration();
  }
  std::unique_ptr<ThrottleChannel<T>> c(new ThrottleChannel<T>(ctx, throttleDuration, capacity));
  c->start();
  return c;
}

}  // namespace quorvessa::channels
