// The request-statistics collector of the engine's REST API: a middleware on the entry points'
// chains that counts the answers by status code (in the current second and since it was made)
// with their summed duration and body size; GET /health reads it. Also the time text the health
// and metrics answers carry.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "korvane/middlewares/chain.h"
#include "platform/base/clock.h"

namespace korvane::api {

// A point in time as its default text with the monotonic reading:
// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.123456789", in the local zone, the fraction's
// trailing zeros dropped, and the seconds since the process started on the monotonic clock.
std::string TimeText(base::Time t, std::chrono::steady_clock::time_point monotonic);
// The same for now.
std::string NowText();

class Stats final : public middlewares::ChainedHandler {
 public:
  Stats();

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

  // The JSON object of the health answer's statistics (without "recent_errors").
  std::string DataJSON() const;

  // What one answer adds (for the middleware and tests).
  void Record(int code, std::chrono::nanoseconds took, int64_t size);

 private:
  // Empties the current second's counts once a new second has begun. Holds mutex_.
  void rollLocked(std::chrono::steady_clock::time_point now) const;

  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;    // guards the fields below; never held across co_await
  mutable int64_t second_ = 0;  // the whole seconds since start_ of the current window
  mutable std::map<int, int64_t> current_;
  std::map<int, int64_t> total_;
  std::chrono::nanoseconds totalTime_{0};
  int64_t totalSize_ = 0;
};

std::shared_ptr<Stats> NewStats();

}  // namespace korvane::api
