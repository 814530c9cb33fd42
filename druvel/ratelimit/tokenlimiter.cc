/*
 * Answers requests that exceed their source's rate with an error and passes the others to the next
 * handler. ServeHTTP extracts the source and amount, then consumeRates picks the rates, finds or
 * creates the source's buckets and consumes from them under one mutex. A refusal travels as an
 * error whose message holds the delay, which RateErrHandler reads back to fill the response
 * headers. Buckets live in a map with limited capacity and expiry, so idle sources are forgotten.
 */
#include "druvel/ratelimit/tokenlimiter.h"

#include "platform/base/fmt.h"
#include "platform/logging/process.h"

namespace druvel::ratelimit {

namespace {

constexpr int kDefaultCapacity = 65536;
constexpr std::string_view kMaxRatePrefix = "max rate reached: retry-in ";

// How long a source's buckets are kept after its last request.
int64_t ttlSeconds(const TokenBucketSet& s) {
  // Ten times the longest period, cut to whole seconds, plus one: 1 s gives 11 and 1 minute gives
  // 601. For 500 ms the cast gives 0, and the added second keeps the result positive.
  return std::chrono::duration_cast<std::chrono::seconds>(s.GetMaxPeriod()).count() * 10 + 1;
}

}  // namespace

const base::ErrorIdentity kMaxRateError{"max rate"};

base::Error MaxRateError(base::Duration delay) {
  return base::Error(base::Sprintf("%s%v", kMaxRatePrefix, delay), &kMaxRateError);
}

std::optional<base::Duration> MaxRateDelay(const base::Error& err) {
  // Identity is compared by address, not by text. An error from MaxRateError begins with the
  // prefix, so cutting it off below leaves just the duration.
  if (err.Identity() != &kMaxRateError) {
    return std::nullopt;
  }
  // The duration text is exact to the nanosecond, so the delay reads back unchanged.
  auto d = base::ParseDuration(std::string_view(err.Message()).substr(kMaxRatePrefix.size()));
  if (!d) {
    return std::nullopt;
  }
  return *d;
}

http::Task<void> RateErrHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                           const base::Error& err) {
  const std::optional<base::Duration> delay = MaxRateDelay(err);
  if (!delay) {
    co_await utils::DefaultErrorHandler->ServeHTTP(w, r, err);
    co_return;
  }
  const double seconds = std::chrono::duration<double>(*delay).count();
  w.Header().Set("Retry-After", base::Sprintf("%.0f", seconds));
  // Carries the delay unrounded, unlike Retry-After: 20 s gives "20" there and "20s" here.
  w.Header().Set("X-Retry-In", base::FormatDuration(*delay));
  w.WriteHeader(http::StatusTooManyRequests);
  co_await w.Write(err.Message());
}

TokenLimiterOption ExtractRates(RateExtractorPtr e) {
  return [e = std::move(e)](TokenLimiter& tl) -> base::Status {
    tl.extractRates_ = e;
    return base::Ok();
  };
}

TokenLimiterOption Clock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](TokenLimiter& tl) -> base::Status {
    tl.clock_ = clock;
    return base::Ok();
  };
}

TokenLimiterOption Capacity(int capacity) {
  return [capacity](TokenLimiter& tl) -> base::Status {
    tl.capacity_ = capacity;
    return base::Ok();
  };
}

base::Result<std::shared_ptr<TokenLimiter>> TokenLimiter::New(
    http::HandlerPtr next, utils::SourceExtractorPtr extract, const RateSet& defaultRates,
    const std::vector<TokenLimiterOption>& options) {
  if (defaultRates.empty()) {
    return base::NewError("provide default rates");
  }
  if (extract == nullptr) {
    return base::NewError("provide extract function");
  }
  // Key can only be made by TokenLimiter, so the constructor is public enough for make_shared
  // while New stays the way to create a limiter.
  auto tl =
      std::make_shared<TokenLimiter>(Key{}, std::move(next), std::move(extract), defaultRates);
  for (const TokenLimiterOption& o : options) {
    if (auto st = o(*tl); !st) {
      return st.error();
    }
  }
  // Defaults follow the options, so zero and negative capacities are replaced as well. The map
  // comes last because it needs the final capacity and clock.
  if (tl->capacity_ <= 0) {
    tl->capacity_ = kDefaultCapacity;
  }
  if (tl->clock_ == nullptr) {
    tl->clock_ = base::RealClock();
  }
  if (tl->errHandler_ == nullptr) {
    tl->errHandler_ = std::make_shared<RateErrHandler>();
  }
  auto m = TtlMap<TokenBucketSet>::New(tl->capacity_, tl->clock_);
  if (!m) {
    return m.error();
  }
  tl->bucketSets_.emplace(std::move(*m));
  return tl;
}

http::Task<void> TokenLimiter::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto source = extract_->Extract(r);
  if (!source) {
    // RateErrHandler finds no delay in an extraction error and leaves it to the default error
    // handler.
    co_await errHandler_->ServeHTTP(w, r, source.error());
    co_return;
  }
  if (auto st = consumeRates(r, source->Token, source->Amount); !st) {
    logging::process::Warnf("limiting request %v %v, limit: %v", r.Method(), r.URL(), st.error());
    co_await errHandler_->ServeHTTP(w, r, st.error());
    co_return;
  }
  co_await next_->ServeHTTP(w, r);
}

RateSet TokenLimiter::resolveRates(const http::Request& r) const {
  if (extractRates_ == nullptr) {
    return defaultRates_;
  }
  auto rates = extractRates_->Extract(r);
  if (!rates) {
    // A failing extractor does not refuse the request or lift the limit; the default rates apply.
    logging::process::Errorf("Failed to retrieve rates: %v", rates.error());
    return defaultRates_;
  }
  if (rates->empty()) {
    return defaultRates_;
  }
  return std::move(*rates);
}

base::Status TokenLimiter::consumeRates(const http::Request& r, const std::string& source,
                                        int64_t amount) {
  std::lock_guard lock(mutex_);
  // The extractor runs with mutex_ held, so a slow one makes other requests to this limiter wait.
  const RateSet rates = resolveRates(r);
  TokenBucketSet* set = bucketSets_->Get(source);
  if (set != nullptr) {
    // Updated before consuming, so changed rates already count for this request, while buckets of
    // unchanged periods keep their tokens.
    set->Update(rates);
    // Kept while the source is active: an active source that lost its buckets would start
    // again from full bursts and exceed its rate.
    bucketSets_->Touch(source, ttlSeconds(*set));
  } else {
    TokenBucketSet fresh = NewTokenBucketSet(rates, clock_);
    // Computed before fresh is moved into the map.
    const int64_t ttl = ttlSeconds(fresh);
    set = &bucketSets_->Set(source, std::move(fresh), ttl);
  }
  auto delay = set->Consume(amount);
  if (!delay) {
    return delay.error();
  }
  if (*delay > base::Duration::zero()) {
    return MaxRateError(*delay);
  }
  return base::Ok();
}

}  // namespace druvel::ratelimit
