/*
 * Limits requests with one token bucket per period. A bucket has no timer: consume first adds the
 * tokens earned since the last refill, then takes the requested amount or tells how long to wait.
 * TokenBucketSet asks all its buckets and, if one refuses or fails, rolls the others back, so a
 * request is charged everywhere or nowhere. Rollback knows only the latest consume, so it must
 * follow that call directly.
 */
#include "druvel/ratelimit/ratelimit.h"

#include "platform/base/fmt.h"

namespace druvel::ratelimit {

std::string rate::String() const {
  return base::Sprintf("rate(%v/%v, burst=%v)", average, period, burst);
}

base::Status RateSet::Add(base::Duration period, int64_t average, int64_t burst) {
  if (period <= base::Duration::zero()) {
    return base::Errorf("invalid period: %v", period);
  }
  if (average <= 0) {
    return base::Errorf("invalid average: %v", average);
  }
  if (burst <= 0) {
    return base::Errorf("invalid burst: %v", burst);
  }
  // Reached only after the checks, so a refused rate leaves the set unchanged and a stored average
  // is never zero when a bucket divides by it.
  m_[period] = rate{period, average, burst};
  return base::Ok();
}

std::string RateSet::String() const { return base::Sprintf("%v", m_); }

// A bucket starts full. At 100 tokens per 1 s, timePerToken_ is 10 ms. The clock_ read for
// lastRefresh_ is the member, already set because it is declared earlier.
tokenBucket::tokenBucket(const rate& r, std::shared_ptr<base::Clock> clock)
    : period_(r.period),
      timePerToken_(r.period / r.average),
      burst_(r.burst),
      availableTokens_(r.burst),
      clock_(std::move(clock)),
      lastRefresh_(clock_->Now()) {}

void tokenBucket::updateAvailableTokens() {
  const base::Time now = clock_->Now();
  // 2000000000 tokens per second make the integer division give 0, so this case must return before
  // the division by timePerToken_ below.
  if (timePerToken_ <= base::Duration::zero()) {
    availableTokens_ = burst_;
    lastRefresh_ = now;
    return;
  }
  if (now < lastRefresh_) {
    // The wall clock was set back: count from the new time instead of taking tokens away or
    // waiting for the clock to catch up.
    lastRefresh_ = now;
    return;
  }
  const int64_t accrued = (now - lastRefresh_) / timePerToken_;
  // Without a whole new token the last refill stays, so that frequent requests do not hold the
  // refill back; the fraction of a token is dropped when one accrues.
  if (accrued != 0) {
    lastRefresh_ = now;
    // Compared with the room left instead of added first, so a huge accrual after a long pause
    // cannot overflow. With burst 10 and 7 tokens, 5 accrued exceed the room of 3 and give 10.
    availableTokens_ = accrued >= burst_ - availableTokens_ ? burst_ : availableTokens_ + accrued;
  }
  if (availableTokens_ > burst_) {
    availableTokens_ = burst_;
  }
}

base::Result<base::Duration> tokenBucket::consume(int64_t tokens) {
  updateAvailableTokens();
  // Cleared before the early returns, so a rollback after a refusal gives nothing back.
  lastConsumed_ = 0;
  if (tokens > burst_) {
    return base::NewError("requested tokens larger than max tokens");
  }
  if (availableTokens_ < tokens) {
    // With no tokens left at 10 ms each, a request for 3 waits 30 ms.
    return timePerToken_ * (tokens - availableTokens_);
  }
  availableTokens_ -= tokens;
  lastConsumed_ = tokens;
  return base::Duration::zero();
}

void tokenBucket::rollback() {
  availableTokens_ += lastConsumed_;
  lastConsumed_ = 0;
}

base::Status tokenBucket::update(const rate& r) {
  if (r.period != period_) {
    return base::Errorf("period mismatch: %v != %v", period_, r.period);
  }
  timePerToken_ = period_ / r.average;
  burst_ = r.burst;
  if (availableTokens_ > r.burst) {
    availableTokens_ = r.burst;
  }
  return base::Ok();
}

TokenBucketSet NewTokenBucketSet(const RateSet& rates, std::shared_ptr<base::Clock> clock) {
  TokenBucketSet s;
  s.clock_ = clock != nullptr ? std::move(clock) : base::RealClock();
  for (const auto& [period, r] : rates.rates()) {
    s.buckets_.emplace(period, tokenBucket(r, s.clock_));
    s.maxPeriod_ = std::max(s.maxPeriod_, period);
  }
  return s;
}

void TokenBucketSet::Update(const RateSet& rates) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (auto r = rates.rates().find(it->first); r != rates.rates().end()) {
      (void)it->second.update(r->second);
      ++it;
    } else {
      it = buckets_.erase(it);
    }
  }
  for (const auto& [period, r] : rates.rates()) {
    if (!buckets_.contains(period)) {
      buckets_.emplace(period, tokenBucket(r, clock_));
    }
  }
  // Recomputed from zero, because the bucket with the longest period may just have been erased.
  maxPeriod_ = base::Duration::zero();
  for (const auto& [period, b] : buckets_) {
    maxPeriod_ = std::max(maxPeriod_, period);
  }
}

base::Result<base::Duration> TokenBucketSet::Consume(int64_t tokens) {
  // Starts at -1, so a bucket's 0 already raises it; it stays -1 only when there are no buckets.
  base::Duration maxDelay = UndefinedDelay;
  std::optional<base::Error> firstErr;
  // Every bucket is asked even after a failure, so that one rollback pass undoes them all.
  for (auto& [period, b] : buckets_) {
    auto delay = b.consume(tokens);
    if (firstErr) {
      continue;
    }
    if (!delay) {
      firstErr = delay.error();
    } else if (*delay > maxDelay) {
      maxDelay = *delay;
    }
  }
  if (firstErr || maxDelay > base::Duration::zero()) {
    for (auto& [period, b] : buckets_) {
      b.rollback();
    }
  }
  if (firstErr) {
    return *firstErr;
  }
  return maxDelay;
}

}  // namespace druvel::ratelimit
