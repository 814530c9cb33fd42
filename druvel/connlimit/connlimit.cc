/*
 * Bounds the amount in progress for each source token. A request passes from the extractor, which
 * gives its token and amount, through acquire to the next handler, while a Release object in the
 * coroutine frame hands the amount back when the frame ends. A failed extraction or a refusal goes
 * to the error handler instead. The map and the total change together under the mutex, which is
 * not held while the next handler runs.
 */
#include "druvel/connlimit/connlimit.h"

#include "druvel/utils/dumpreq.h"
#include "druvel/utils/logfields.h"
#include "platform/logging/process.h"

namespace druvel::connlimit {

const base::ErrorIdentity kMaxConnError{"max connections"};

base::Error MaxConnError(int64_t max) {
  return base::Errorf("max connections reached: %d", max).WithIdentity(&kMaxConnError);
}

http::Task<void> ConnErrHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                           const base::Error& err) {
  // Read once, so the begin and completed messages appear as a pair even if the debug setting
  // changes while the response is written.
  const bool debug = utils::DebugEnabled();
  if (debug) {
    utils::DebugWithFields("trindle/druvel/connlimit: begin ServeHttp on request",
                           {{"Request", utils::DumpHttpRequest(r)}});
  }
  // The match is by the address of kMaxConnError, not by message text, so rewording the message
  // does not affect the 429.
  if (err.Identity() == &kMaxConnError) {
    w.WriteHeader(http::StatusTooManyRequests);
    co_await w.Write(err.Message());
  } else {
    co_await utils::DefaultErrorHandler->ServeHTTP(w, r, err);
  }
  if (debug) {
    utils::DebugWithFields("trindle/druvel/connlimit: completed ServeHttp on request",
                           {{"Request", utils::DumpHttpRequest(r)}});
  }
}

base::Result<std::shared_ptr<ConnLimiter>> ConnLimiter::New(
    http::HandlerPtr next, utils::SourceExtractorPtr extract, int64_t maxConnections,
    const std::vector<ConnLimitOption>& options) {
  if (extract == nullptr) {
    return base::NewError("Extract function can not be nil");
  }
  // make_shared needs a public constructor; the Key argument, which only ConnLimiter can create,
  // still keeps construction inside New.
  auto cl =
      std::make_shared<ConnLimiter>(Key{}, std::move(next), std::move(extract), maxConnections);
  for (const ConnLimitOption& o : options) {
    if (auto st = o(*cl); !st) {
      return st.error();
    }
  }
  // ServeHTTP uses errHandler_ without a null test, so it must be set before the limiter is handed
  // out.
  if (cl->errHandler_ == nullptr) {
    cl->errHandler_ = std::make_shared<ConnErrHandler>();
  }
  return cl;
}

// Gives the request's count back when the request leaves the limiter: on return, on an
// exception, and when its coroutine is destroyed before it ends.
class Release {
 public:
  Release(ConnLimiter& cl, std::string token, int64_t amount)
      : cl_(cl), token_(std::move(token)), amount_(amount) {}
  // A copy would give the same amount back twice.
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { cl_.release(token_, amount_); }

 private:
  // This does not keep the limiter alive, so the limiter must outlive its request coroutines.
  ConnLimiter& cl_;
  std::string token_;
  int64_t amount_;
};

http::Task<void> ConnLimiter::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto source = extract_->Extract(r);
  if (!source) {
    logging::process::Errorf("failed to extract source of the connection: %v", source.error());
    co_await errHandler_->ServeHTTP(w, r, source.error());
    co_return;
  }
  if (auto st = acquire(source->Token, source->Amount); !st) {
    logging::process::Debugf("limiting request source %s: %v", source->Token, st.error());
    co_await errHandler_->ServeHTTP(w, r, st.error());
    co_return;
  }
  // Created only after acquire succeeded, so a refused request gives nothing back.
  Release release(*this, std::move(source->Token), source->Amount);
  co_await next_->ServeHTTP(w, r);
}

// With a maximum of 5, a source at 4 asking for 3 is admitted and reaches 7; it is then refused
// until releases bring it below 5.
base::Status ConnLimiter::acquire(const std::string& token, int64_t amount) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(token);
  const int64_t current = it == connections_.end() ? 0 : it->second;
  // The count before this request decides, not the count with it.
  if (current >= maxConnections_) {
    return MaxConnError(maxConnections_);
  }
  // A zero amount passes the limit check but adds no entry, so the map holds only sources with a
  // count.
  if (amount == 0) {
    return base::Ok();
  }
  if (it == connections_.end()) {
    connections_.emplace(token, amount);
  } else {
    it->second += amount;
  }
  totalConnections_ += amount;
  return base::Ok();
}

void ConnLimiter::release(const std::string& token, int64_t amount) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(token);
  if (it == connections_.end() || amount == 0) {
    return;
  }
  it->second -= amount;
  totalConnections_ -= amount;
  // Dropping the entry at zero keeps the map from growing with each source ever seen.
  if (it->second == 0) {
    connections_.erase(it);
  }
}

// This is the sum of the amounts held, which equals the number of requests only when each amount
// is 1.
int64_t ConnLimiter::TotalConnections() const {
  std::lock_guard lock(mutex_);
  return totalConnections_;
}

size_t ConnLimiter::Sources() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace druvel::connlimit
