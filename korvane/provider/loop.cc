#include "korvane/provider/loop.h"

#include "korvane/job/backoff.h"
#include "korvane/safe/routine.h"

namespace korvane::provider {

namespace {

class SystemClock final : public LoopClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const base::Context& ctx, TimePoint until) override {
    if (ctx.Ended()) {
      return false;
    }
    auto left = until - Now();
    if (left <= TimePoint::duration::zero()) {
      return true;
    }
    return !ctx.WaitFor(std::chrono::duration_cast<base::Duration>(left));
  }
};

// Waits on `ch` or the end of `ctx`; true when a value (or the close) arrived.
bool RecvOrEnd(const base::Context& ctx, const base::Chan<base::Unit>& ch) {
  bool got = false;
  base::Select()
      .Recv(ch, [&](std::optional<base::Unit>) { got = true; })
      .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return got;
}

}  // namespace

LoopClock& SystemLoopClock() {
  static SystemClock clock;
  return clock;
}

TestLoopClock::TestLoopClock() : now_(std::chrono::steady_clock::now()) {}

LoopClock::TimePoint TestLoopClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool TestLoopClock::SleepUntil(const base::Context& ctx, TimePoint until) {
  // The context's end wakes the wait; the callback takes the lock so that no wake-up is lost
  // between the check and the wait.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  sleeps_.push_back(std::chrono::duration_cast<base::Duration>(until - now_));
  cv_.notify_all();
  cv_.wait(lock, [&] { return ctx.Ended() || now_ >= until; });
  return !ctx.Ended();
}

void TestLoopClock::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

std::vector<base::Duration> TestLoopClock::WaitForSleeps(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleeps_.size() >= n; });
  return sleeps_;
}

base::Status RunWithRetry(const base::Context& ctx, const std::function<base::Status()>& operation,
                          const base::RetryNotifyFunc& notify, LoopClock& clock,
                          base::ExponentialBackOff::RandomFunc random) {
  base::ExponentialBackOff exp;
  exp.Clock = [&clock] { return clock.Now(); };
  if (random) {
    exp.Random = std::move(random);
  }
  job::BackOff backOff = job::NewBackOff(std::move(exp));
  backOff.Reset();
  auto guarded = safe::OperationWithRecover(operation);
  while (true) {
    base::Status st = guarded();
    if (st) {
      return st;
    }
    if (ctx.Ended()) {
      return st;
    }
    base::Duration wait = backOff.NextBackOff();
    if (notify) {
      notify(st.error(), wait);
    }
    if (!clock.Sleep(ctx, wait)) {
      return st;
    }
  }
}

base::Status RetryUntilStopped(const base::Context& ctx,
                               const std::function<base::Status()>& attempt,
                               const base::RetryNotifyFunc& notify, LoopClock& clock) {
  auto quietOnStop = [&]() -> base::Status {
    auto st = attempt();
    if (!st && (ctx.Ended() || st.error().Is(base::ErrCanceled))) {
      return base::Ok();
    }
    return st;
  };
  return RunWithRetry(ctx, quietOnStop, notify, clock);
}

base::Status SendAndPoll(const base::Context& ctx, const base::Chan<types::ConfigMessage>& ch,
                         std::string_view providerName, bool watch, base::Duration period,
                         LoopClock& clock,
                         const std::function<base::Result<types::Configuration>()>& load,
                         const std::function<void()>& beforeWait) {
  auto loadAndSend = [&]() -> base::Status {
    auto configuration = load();
    if (!configuration) {
      return configuration.error();
    }
    if (!SendConfiguration(
            ctx, ch,
            types::ConfigMessage{.ProviderName = std::string(providerName),
                                 .Configuration = std::make_shared<types::Configuration>(
                                     std::move(*configuration))})) {
      return base::ErrCanceled;
    }
    return base::Ok();
  };
  if (auto st = loadAndSend(); !st || !watch) {
    return st;
  }
  auto ticker = Ticker::New(ctx, period, clock);
  if (!ticker) {
    return ticker.error();
  }
  while (true) {
    if (beforeWait) {
      beforeWait();
    }
    if (!(*ticker)->Wait(ctx)) {
      return base::ErrCanceled;
    }
    if (auto st = loadAndSend(); !st) {
      return st;
    }
  }
}

bool SendConfiguration(const base::Context& ctx, const base::Chan<types::ConfigMessage>& ch,
                       types::ConfigMessage message) {
  if (ctx.Ended()) {
    return false;
  }
  bool sent = false;
  base::Select()
      .Send(ch, std::move(message), [&](bool ok) { sent = ok; })
      .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return sent;
}

bool WakeChan::Wait(const base::Context& ctx) const { return RecvOrEnd(ctx, ch_); }

base::Result<std::unique_ptr<Ticker>> Ticker::New(const base::Context& ctx, base::Duration period,
                                                  LoopClock& clock) {
  if (period <= base::Duration::zero()) {
    return base::Error("non-positive interval for NewTicker");
  }
  std::unique_ptr<Ticker> t(new Ticker());
  auto [tctx, cancel] = base::WithCancel(ctx);
  t->cancel_ = cancel;
  t->thread_ = std::thread([wake = t->wake_, tctx, period, &clock] {
    auto next = clock.Now() + period;
    while (clock.SleepUntil(tctx, next)) {
      wake.Offer();
      next += period;
      // A receiver slower than the period misses ticks instead of seeing a burst.
      if (auto now = clock.Now(); next <= now) {
        next = now + period;
      }
    }
  });
  return t;
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (cancel_) {
    cancel_();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

Timer::Timer(const base::Context& ctx, base::Duration after, LoopClock& clock) {
  auto [tctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([wake = wake_, tctx, after, &clock] {
    if (clock.Sleep(tctx, after)) {
      wake.Offer();
    }
  });
}

Timer::~Timer() { Stop(); }

void Timer::Stop() {
  if (cancel_) {
    cancel_();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace korvane::provider
