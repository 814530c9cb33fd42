// TokenLimiter: the backend middleware limiting request rates per source with the token buckets
// of ratelimit.h. Built by the backend chain from a frontend's rate limit; requests over a rate
// are answered 429 with the time to wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "druvel/ratelimit/ratelimit.h"
#include "druvel/ratelimit/ttlmap.h"
#include "druvel/utils/handler.h"
#include "druvel/utils/source.h"
#include "platform/http/core/http.h"

namespace druvel::ratelimit {

// Rates chosen per request, in place of the limiter's defaults.
class RateExtractor {
 public:
  virtual ~RateExtractor() = default;
  virtual base::Result<RateSet> Extract(const http::Request& r) const = 0;
};

using RateExtractorPtr = std::shared_ptr<const RateExtractor>;

// Identity of the error a request over a rate gets: "max rate reached: retry-in %v".
extern const base::ErrorIdentity kMaxRateError;
base::Error MaxRateError(base::Duration delay);
// The delay a MaxRateError carries; none for any other error.
std::optional<base::Duration> MaxRateDelay(const base::Error& err);

// Answers a request over a rate with 429, "Retry-After" (whole seconds) and "X-Retry-In" (the
// delay's text); anything else goes to the default error handler.
class RateErrHandler final : public utils::ErrorHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             const base::Error& err) override;
};

class TokenLimiter;
using TokenLimiterOption = std::function<base::Status(TokenLimiter&)>;

// Per-request rates; the defaults apply when it fails or gives none.
TokenLimiterOption ExtractRates(RateExtractorPtr e);
TokenLimiterOption Clock(std::shared_ptr<base::Clock> clock);
// Most sources kept at once (65536 otherwise).
TokenLimiterOption Capacity(int capacity);

class TokenLimiter final : public http::Handler {
 public:
  // Fails with "provide default rates" for an empty rate set and "provide extract function"
  // without an extractor; options are applied in order, the first that fails ends construction.
  static base::Result<std::shared_ptr<TokenLimiter>> New(
      http::HandlerPtr next, utils::SourceExtractorPtr extract, const RateSet& defaultRates,
      const std::vector<TokenLimiterOption>& options = {});

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Replaces the protected handler; for building, before requests arrive.
  void Wrap(http::HandlerPtr next) { next_ = std::move(next); }

  class Key {
    Key() = default;
    friend class TokenLimiter;
  };
  TokenLimiter(Key, http::HandlerPtr next, utils::SourceExtractorPtr extract, RateSet rates)
      : defaultRates_(std::move(rates)), extract_(std::move(extract)), next_(std::move(next)) {}

 private:
  friend TokenLimiterOption ExtractRates(RateExtractorPtr);
  friend TokenLimiterOption Clock(std::shared_ptr<base::Clock>);
  friend TokenLimiterOption Capacity(int);

  base::Status consumeRates(const http::Request& r, const std::string& source, int64_t amount);
  RateSet resolveRates(const http::Request& r) const;

  RateSet defaultRates_;
  utils::SourceExtractorPtr extract_;
  RateExtractorPtr extractRates_;
  std::shared_ptr<base::Clock> clock_;
  int capacity_ = 0;
  http::HandlerPtr next_;
  utils::ErrorHandlerPtr errHandler_;

  std::mutex mutex_;  // serialises all bucket work; never held across co_await
  std::optional<TtlMap<TokenBucketSet>> bucketSets_;
};

}  // namespace druvel::ratelimit
