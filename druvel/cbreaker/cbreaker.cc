/*
 * Decides per request whether to forward it or answer with the fallback, and moves the breaker
 * between its states. ServeHTTP asks activateFallback first, then forwards and hands status and
 * latency to recordAndCheck, which may trip the breaker. No timer runs: a change that depends on
 * time happens when a request arrives and activateFallback compares the clock with until_. State
 * changes go through setState with m_ held exclusively, which also starts the side effects.
 */
#include "druvel/cbreaker/cbreaker.h"

#include <mutex>
#include <thread>

#include "druvel/utils/dumpreq.h"
#include "druvel/utils/netutils.h"
#include "platform/logging/process.h"

namespace druvel::cbreaker {

namespace {

// The built-in fallback: the answer of a breaker that refuses a request.
class fallback final : public http::Handler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    w.WriteHeader(http::StatusServiceUnavailable);
    co_await w.Write(http::StatusText(http::StatusServiceUnavailable));
  }
};

const http::HandlerPtr kDefaultFallback = std::make_shared<fallback>();

}  // namespace

std::string String(cbState s) {
  switch (s) {
    case cbState::standby:
      return "standby";
    case cbState::tripped:
      return "tripped";
    case cbState::recovering:
      return "recovering";
  }
  return "undefined";
}

// The options run before the clock default and the metrics, so a Clock option reaches both the
// breaker and its metrics.
base::Result<std::shared_ptr<CircuitBreaker>> CircuitBreaker::New(
    http::HandlerPtr next, std::string_view expression,
    const std::vector<CircuitBreakerOption>& options) {
  std::shared_ptr<CircuitBreaker> cb(new CircuitBreaker());
  cb->next_ = std::move(next);
  cb->fallback_ = kDefaultFallback;
  for (const auto& o : options) {
    if (auto st = o(*cb); !st) {
      return st.error();
    }
  }
  if (cb->clock_ == nullptr) {
    cb->clock_ = base::RealClock();
  }
  auto condition = parseExpression(expression);
  if (!condition) {
    return condition.error();
  }
  cb->condition_ = std::move(*condition);
  auto metrics = memmetrics::NewRTMetrics({memmetrics::RTClock(cb->clock_)});
  if (!metrics) {
    return metrics.error();
  }
  cb->metrics_ = std::move(*metrics);
  return cb;
}

CircuitBreakerOption Fallback(http::HandlerPtr h) {
  return [h = std::move(h)](CircuitBreaker& cb) {
    cb.fallback_ = h;
    return base::Ok();
  };
}

CircuitBreakerOption Clock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](CircuitBreaker& cb) {
    cb.clock_ = clock;
    return base::Ok();
  };
}

CircuitBreakerOption OnTripped(std::shared_ptr<SideEffect> effect) {
  return [effect = std::move(effect)](CircuitBreaker& cb) {
    cb.onTripped_ = effect;
    return base::Ok();
  };
}

CircuitBreakerOption OnStandby(std::shared_ptr<SideEffect> effect) {
  return [effect = std::move(effect)](CircuitBreaker& cb) {
    cb.onStandby_ = effect;
    return base::Ok();
  };
}

std::string CircuitBreaker::String() const {
  const cbState s = state();
  if (s == cbState::recovering || s == cbState::tripped) {
    return base::Sprintf("CircuitBreaker(state=%v, until=%v)", s, until());
  }
  return base::Sprintf("CircuitBreaker(state=%v)", s);
}

http::Task<void> CircuitBreaker::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  utils::ServeTrace trace("trindle/druvel/circuitbreaker: ", r);
  if (activateFallback()) {
    co_await fallback_->ServeHTTP(w, r);
    co_return;
  }
  // Fallback answers have returned above and never enter the metrics, so the fallback's own 503
  // cannot count as a backend failure.
  const base::Time start = clock_->Now();
  utils::ProxyWriter p(w);
  co_await next_->ServeHTTP(p, r);
  recordAndCheck(p.StatusCode(), clock_->Now() - start);
}

bool CircuitBreaker::isStandby() const {
  std::shared_lock lock(m_);
  return state() == cbState::standby;
}

bool CircuitBreaker::activateFallback() {
  if (isStandby()) {
    return false;
  }
  // isStandby has released its read lock and the state may have changed since, so the switch reads
  // it again under the write lock.
  std::unique_lock lock(m_);
  logging::process::Warnf("%v is in error state", *this);
  switch (state()) {
    case cbState::standby:
      // Another request has just brought it back.
      return false;
    case cbState::tripped:
      if (clock_->Now() < until()) {
        return true;
      }
      // Recovery starts with the first request at or after until_. This moves until_ 10 s ahead,
      // so the case below goes on to ask the new rc_, whose target starts at 0.
      setRecovering();
      [[fallthrough]];
    case cbState::recovering:
      if (clock_->Now() > until()) {
        setState(cbState::standby, clock_->Now());
        return false;
      }
      // rc_ has a value here: setRecovering is the only way into this state and fills it under the
      // same lock.
      return !rc_->allowRequest();
  }
  return false;
}

void CircuitBreaker::recordAndCheck(int code, base::Duration latency) {
  metrics_->Record(code, latency);
  checkAndSet();
}

bool CircuitBreaker::timeToCheck() const {
  std::shared_lock lock(m_);
  return clock_->Now() > lastCheck_;
}

void CircuitBreaker::checkAndSet() {
  if (!timeToCheck()) {
    return;
  }
  std::unique_lock lock(m_);
  // Another request may have run the check while this one waited for the lock.
  if (!(clock_->Now() > lastCheck_)) {
    return;
  }
  // Despite its name, lastCheck_ holds the moment after which the next check may run. A check at 0
  // ms sets 100 ms: an answer at 100 ms is still skipped, one at 101 ms is checked.
  lastCheck_ = clock_->Now() + checkPeriod_;
  if (state() == cbState::tripped) {
    logging::process::Debugf("%v skip set tripped", *this);
    return;
  }
  // The condition runs with m_ held, so it must not call anything that takes m_.
  if (!condition_(*this)) {
    return;
  }
  setState(cbState::tripped, clock_->Now() + fallbackDuration_);
  // Without the reset, the failures that tripped the breaker could count again at the first check
  // during recovery.
  metrics_->Reset();
}

void CircuitBreaker::setState(cbState s, base::Time until) {
  logging::process::Debugf("%v setting state to %v, until %v", *this, s, until);
  state_.store(s, std::memory_order_release);
  until_.store(until.time_since_epoch().count());
  if (s == cbState::standby) {
    exec(onStandby_);
  } else if (s == cbState::tripped) {
    exec(onTripped_);
  }
}

void CircuitBreaker::setRecovering() {
  setState(cbState::recovering, clock_->Now() + recoveryDuration_);
  rc_.emplace(clock_, recoveryDuration_);
}

// setState calls this with m_ held, so the effect gets a detached thread and cannot hold up
// requests; the captured copy keeps it alive.
void CircuitBreaker::exec(const std::shared_ptr<SideEffect>& effect) const {
  if (effect == nullptr) {
    return;
  }
  // The breaker's text is taken now: the thread may outlive the breaker.
  std::thread([effect, text = String()] {
    if (auto st = effect->Exec(); !st) {
      logging::process::Errorf("%v side effect failure: %v", text, st.error());
    }
  }).detach();
}

}  // namespace druvel::cbreaker
