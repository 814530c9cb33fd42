// Connection limits: the count of requests in progress per source, refused beyond a maximum.
// The backend chain's limiter handler counts each request in here before forwarding it and
// counts it out when it ends, however it ends.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace druvel::connlimit {

// The identity of the refusal, so that the error handler can answer it with 429.
extern const base::ErrorIdentity kMaxConnError;
// "max connections reached: %d"
base::Error MaxConnError(int64_t max);

// Shared by every worker that forwards to the backend; each call holds the lock briefly.
class ConnLimiter {
 public:
  explicit ConnLimiter(int64_t maxConnections) : maxConnections_(maxConnections) {}

  // Counts `amount` in for `source`, unless the source already has maxConnections or more in
  // progress (the count before this request, not after).
  base::Status acquire(std::string_view source, int64_t amount);
  // Counts `amount` out; a source whose count reaches 0 is forgotten.
  void release(std::string_view source, int64_t amount);

  // Requests in progress for `source`, and over all sources.
  int64_t connections(std::string_view source) const;
  int64_t totalConnections() const;
  // How many sources have requests in progress.
  size_t sources() const;

 private:
  mutable std::mutex mutex_;  // guards connections_ and totalConnections_
  std::map<std::string, int64_t, std::less<>> connections_;
  int64_t maxConnections_;
  int64_t totalConnections_ = 0;
};

}  // namespace druvel::connlimit
