// The circuit breaker of a backend: a middleware that records every answer of the handler it
// protects in rolling metrics, trips when its trip expression holds over them, serves a fallback
// (503 by default) for a fallback duration and then lets a growing share of requests through
// until it is back to standby. The backend chain builders create one per backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "druvel/cbreaker/predicates.h"
#include "druvel/cbreaker/ratio.h"
#include "druvel/memmetrics/roundtrip.h"
#include "platform/base/clock.h"
#include "platform/http/core/handler.h"

namespace druvel::cbreaker {

enum class cbState : int { standby = 0, tripped = 1, recovering = 2 };

// "standby", "tripped", "recovering", or "undefined" for any other value.
std::string String(cbState s);
inline void GoFormat(base::Formatter& f, cbState s) { f.FormatString(String(s)); }

// Run when the breaker enters a state, on a thread of its own.
class SideEffect {
 public:
  virtual ~SideEffect() = default;
  virtual base::Status Exec() = 0;
};

class CircuitBreaker;
using CircuitBreakerOption = std::function<base::Status(CircuitBreaker&)>;

// Shared by every worker that forwards to the backend. The common path (standby) takes the read
// lock only; state changes take the write lock. No lock is held while a request is forwarded or
// the fallback answers.
class CircuitBreaker final : public http::Handler {
 public:
  // A breaker in front of `next`: defaults, then the options in order, then the compiled
  // expression and the metrics; the first error ends construction.
  static base::Result<std::shared_ptr<CircuitBreaker>> New(
      http::HandlerPtr next, std::string_view expression,
      const std::vector<CircuitBreakerOption>& options = {});

  // Serves the fallback when activateFallback says so; otherwise forwards to the protected
  // handler, timing it, and records its answer.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Replaces the protected handler; for building, before requests arrive.
  void Wrap(http::HandlerPtr next) { next_ = std::move(next); }

  // Whether this request gets the fallback instead of being forwarded; moves a tripped breaker
  // into recovery and a recovered one back to standby as time passes.
  bool activateFallback();
  // Records the answer of a forwarded request (status 200 when the handler set none) and its
  // latency, then runs the trip check if the check period has passed.
  void recordAndCheck(int code, base::Duration latency);

  // "CircuitBreaker(state=%v, until=%v)" while tripped or recovering, else
  // "CircuitBreaker(state=%v)".
  std::string String() const;

  cbState state() const { return state_.load(std::memory_order_acquire); }
  base::Time until() const { return base::Time(base::Duration(until_.load())); }
  memmetrics::RTMetrics& metrics() const { return *metrics_; }
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }

 private:
  friend CircuitBreakerOption Fallback(http::HandlerPtr);
  friend CircuitBreakerOption Clock(std::shared_ptr<base::Clock>);
  friend CircuitBreakerOption OnTripped(std::shared_ptr<SideEffect>);
  friend CircuitBreakerOption OnStandby(std::shared_ptr<SideEffect>);
  CircuitBreaker() = default;

  bool isStandby() const;
  bool timeToCheck() const;
  void checkAndSet();
  void setState(cbState s, base::Time until);
  void setRecovering();
  void exec(const std::shared_ptr<SideEffect>& effect) const;

  // Guards state changes, rc_ and lastCheck_. state_ and until_ are atomics as well so that
  // String() (log lines, also under the lock) reads them safely.
  mutable std::shared_mutex m_;
  std::unique_ptr<memmetrics::RTMetrics> metrics_;
  hpredicate condition_;
  base::Duration fallbackDuration_ = std::chrono::seconds(10);
  base::Duration recoveryDuration_ = std::chrono::seconds(10);
  std::shared_ptr<SideEffect> onTripped_;
  std::shared_ptr<SideEffect> onStandby_;
  std::atomic<cbState> state_{cbState::standby};
  std::atomic<int64_t> until_{0};
  std::optional<ratioController> rc_;
  base::Duration checkPeriod_ = std::chrono::milliseconds(100);
  base::Time lastCheck_{};
  http::HandlerPtr fallback_;
  http::HandlerPtr next_;
  std::shared_ptr<base::Clock> clock_;
};

// Serves `h` instead of the built-in fallback (503 "Service Unavailable"); never fails.
CircuitBreakerOption Fallback(http::HandlerPtr h);

// The time source of the breaker and its metrics; the real clock by default.
CircuitBreakerOption Clock(std::shared_ptr<base::Clock> clock);
CircuitBreakerOption OnTripped(std::shared_ptr<SideEffect> effect);
CircuitBreakerOption OnStandby(std::shared_ptr<SideEffect> effect);

}  // namespace druvel::cbreaker
