// Token-bucket rate limits: a RateSet holds at most one rate per period, a TokenBucketSet the
// buckets of one source for such a set. Free of HTTP: the engine's limiter handler and the
// cluster-wide limiter of the node executor both build on them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace druvel::ratelimit {

// What Consume gives when no delay can be told.
inline constexpr base::Duration UndefinedDelay{-1};

// `average` tokens per `period`, at most `burst` at once.
struct rate {
  base::Duration period{};
  int64_t average = 0;
  int64_t burst = 0;
  // "rate(%v/%v, burst=%v)"
  std::string String() const;
};

class RateSet {
 public:
  // Stores the rate under its period, replacing a rate of the same period. Period, average and
  // burst must be positive ("invalid period: %v", "invalid average: %v", "invalid burst: %v").
  base::Status Add(base::Duration period, int64_t average, int64_t burst);
  // The rates in ascending period order: "map[1s:rate(100/1s, burst=200)]".
  std::string String() const;
  const std::map<base::Duration, rate>& rates() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  std::map<base::Duration, rate> m_;
};

inline RateSet NewRateSet() { return RateSet(); }

// One rate's bucket. No lock: its set's user serialises.
class tokenBucket {
 public:
  tokenBucket(const rate& r, std::shared_ptr<base::Clock> clock);

  // Takes `tokens` and gives 0, or takes nothing and gives how long until they are there.
  // More tokens than the burst fail with "requested tokens larger than max tokens".
  base::Result<base::Duration> consume(int64_t tokens);
  // Gives back what the last consume took; a second call does nothing.
  void rollback();
  // Takes the new average and burst of a rate of the same period; tokens above the new burst
  // are dropped. Fails with "period mismatch: %v != %v".
  base::Status update(const rate& r);

  base::Duration period() const { return period_; }
  int64_t availableTokens() const { return availableTokens_; }

 private:
  void updateAvailableTokens();

  base::Duration period_;
  base::Duration timePerToken_;  // 0 when the rate is finer than a nanosecond: never limited
  int64_t burst_;
  int64_t availableTokens_;
  std::shared_ptr<base::Clock> clock_;
  base::Time lastRefresh_;
  int64_t lastConsumed_ = 0;
};

// The buckets of one source, taken together: a request refused by one rate takes nothing from
// the others. No lock.
class TokenBucketSet {
 public:
  // Makes the set match `rates`: buckets of periods that stay keep their tokens.
  void Update(const RateSet& rates);
  // 0 when the tokens were taken from every bucket, else the longest wait; UndefinedDelay for a
  // set without buckets (nothing to limit).
  base::Result<base::Duration> Consume(int64_t tokens);
  base::Duration GetMaxPeriod() const { return maxPeriod_; }

  const std::map<base::Duration, tokenBucket>& buckets() const { return buckets_; }

 private:
  friend TokenBucketSet NewTokenBucketSet(const RateSet&, std::shared_ptr<base::Clock>);
  TokenBucketSet() = default;

  std::map<base::Duration, tokenBucket> buckets_;
  base::Duration maxPeriod_{};
  std::shared_ptr<base::Clock> clock_;
};

// One full bucket per rate; the real clock when `clock` is null.
TokenBucketSet NewTokenBucketSet(const RateSet& rates, std::shared_ptr<base::Clock> clock);

}  // namespace druvel::ratelimit
