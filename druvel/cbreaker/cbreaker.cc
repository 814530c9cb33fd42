#include "druvel/cbreaker/cbreaker.h"

#include <mutex>
#include <thread>

#include "korvane/log/log.h"

namespace druvel::cbreaker {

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

base::Result<std::unique_ptr<CircuitBreaker>> CircuitBreaker::New(
    std::string_view expression, const std::vector<CircuitBreakerOption>& options) {
  std::unique_ptr<CircuitBreaker> cb(new CircuitBreaker());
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

bool CircuitBreaker::isStandby() const {
  std::shared_lock lock(m_);
  return state() == cbState::standby;
}

bool CircuitBreaker::activateFallback() {
  if (isStandby()) {
    return false;
  }
  std::unique_lock lock(m_);
  korvane::log::Warnf("%v is in error state", *this);
  switch (state()) {
    case cbState::standby:
      // Another request has just brought it back.
      return false;
    case cbState::tripped:
      if (clock_->Now() < until()) {
        return true;
      }
      setRecovering();
      [[fallthrough]];
    case cbState::recovering:
      if (clock_->Now() > until()) {
        setState(cbState::standby, clock_->Now());
        return false;
      }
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
  lastCheck_ = clock_->Now() + checkPeriod_;
  if (state() == cbState::tripped) {
    korvane::log::Debugf("%v skip set tripped", *this);
    return;
  }
  if (!condition_(*this)) {
    return;
  }
  setState(cbState::tripped, clock_->Now() + fallbackDuration_);
  metrics_->Reset();
}

void CircuitBreaker::setState(cbState s, base::Time until) {
  korvane::log::Debugf("%v setting state to %v, until %v", *this, s, until);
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

void CircuitBreaker::exec(const std::shared_ptr<SideEffect>& effect) const {
  if (effect == nullptr) {
    return;
  }
  // The breaker's text is taken now: the thread may outlive the breaker.
  std::thread([effect, text = String()] {
    if (auto st = effect->Exec(); !st) {
      korvane::log::Errorf("%v side effect failure: %v", text, st.error());
    }
  }).detach();
}

}  // namespace druvel::cbreaker
