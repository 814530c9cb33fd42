// druvel/connlimit: a backend middleware bounding the requests in progress per source (client
// IP, host or header, as the backend's extractor says). Built by the backend chain from the
// backend's maximum; requests beyond it are answered 429.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "druvel/utils/handler.h"
#include "druvel/utils/source.h"
#include "platform/http/core/http.h"

namespace druvel::connlimit {

// Identity of the error a request over the maximum gets.
extern const base::ErrorIdentity kMaxConnError;
// "max connections reached: %d".
base::Error MaxConnError(int64_t max);

// Answers 429 with the error's text for a request over the maximum; anything else goes to the
// default error handler.
class ConnErrHandler final : public utils::ErrorHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             const base::Error& err) override;
};

class ConnLimiter;
using ConnLimitOption = std::function<base::Status(ConnLimiter&)>;

class ConnLimiter final : public http::Handler {
 public:
  // Fails with "Extract function can not be nil" without an extractor; options are applied in
  // order, the first that fails ends construction.
  static base::Result<std::shared_ptr<ConnLimiter>> New(
      http::HandlerPtr next, utils::SourceExtractorPtr extract, int64_t maxConnections,
      const std::vector<ConnLimitOption>& options = {});

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Replaces the protected handler; for building, before requests arrive.
  void Wrap(http::HandlerPtr next) { next_ = std::move(next); }

  // Requests in progress over all sources, and the number of sources that have any.
  int64_t TotalConnections() const;
  size_t Sources() const;

  class Key {
    Key() = default;
    friend class ConnLimiter;
  };
  ConnLimiter(Key, http::HandlerPtr next, utils::SourceExtractorPtr extract, int64_t max)
      : extract_(std::move(extract)), maxConnections_(max), next_(std::move(next)) {}

 private:
  friend class Release;
  base::Status acquire(const std::string& token, int64_t amount);
  void release(const std::string& token, int64_t amount);

  mutable std::mutex mutex_;  // guards connections_ and totalConnections_; held for counting only
  utils::SourceExtractorPtr extract_;
  std::map<std::string, int64_t, std::less<>> connections_;  // only sources with a count
  int64_t maxConnections_;
  int64_t totalConnections_ = 0;
  http::HandlerPtr next_;
  utils::ErrorHandlerPtr errHandler_;
};

}  // namespace druvel::connlimit
