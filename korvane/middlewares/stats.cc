/*
 * Records error answers as requests pass through. ServeHTTP saves the request line, lets the rest
 * of the chain answer through a recording writer, and for a status of 400 or more puts a new
 * record at the front of a bounded list. Data() hands out a snapshot of that list. Both take the
 * same mutex, exclusively to store and shared to read, and it is not held while the chain runs.
 */
#include "korvane/middlewares/stats.h"

#include "korvane/middlewares/response_recorder.h"
#include "platform/base/encoding.h"
#include "platform/http/core/status.h"
#include "platform/logging/formatter.h"

namespace korvane::middlewares {

std::string statsTime::MarshalText() const {
  std::string out;
  logging::AppendRFC3339Nano(
      out, std::chrono::time_point_cast<std::chrono::system_clock::duration>(Time), false);
  return out;
}

base::Status statsTime::UnmarshalText(std::string_view) {
  return base::Error("statsTime: reading is not supported");
}

std::string statsTime::MarshalJSON() const {
  std::string out;
  base::AppendJSONString(out, MarshalText());
  return out;
}

base::Status statsTime::UnmarshalJSON(std::string_view json) { return UnmarshalText(json); }

StatsRecorder::StatsRecorder(int numRecentErrors, std::shared_ptr<base::Clock> clock)
    : numRecentErrors(std::max(numRecentErrors, 0)), clock_(std::move(clock)) {}

http::Task<void> StatsRecorder::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                          http::Handler& next) {
  // The request line as it came: the path rewriters further in change the request's own. Held,
  // not copied: a layer that changes it takes a copy of its own first.
  std::shared_ptr<const http::RequestLine> received = r.SaveLine();
  responseRecorder recorder(w);
  co_await next.ServeHTTP(recorder, r);
  // The status is known only once the chain has finished, so nothing is decided or locked before
  // this point.
  if (recorder.statusCode < 400) {
    co_return;
  }
  static const http::RequestLine kEmptyLine;
  const http::RequestLine& line = received ? *received : kEmptyLine;
  std::unique_lock lock(mutex);
  auto e = std::make_shared<statsError>();
  e->StatusCode = recorder.statusCode;
  e->Status = std::string(http::StatusText(recorder.statusCode));
  e->Method = line.Method;
  e->Host = line.Host;
  e->Path = line.URL.Path;
  // The clock is read under the lock, so the list order is also the order in which the times were
  // taken.
  e->Time.Time = clock_->Now();
  // Must come before the size check: with a limit of 0 an empty list would count as full, and
  // pop_back on an empty vector is undefined.
  if (numRecentErrors == 0) {
    co_return;
  }
  // Making room first keeps the list within its limit: with 10 kept, the eleventh error pushes out
  // the oldest.
  if (recentErrors.size() >= static_cast<size_t>(numRecentErrors)) {
    recentErrors.pop_back();
  }
  recentErrors.insert(recentErrors.begin(), std::move(e));
}

Stats StatsRecorder::Data() const {
  Stats s;
  std::shared_lock lock(mutex);
  s.RecentErrors = reflect::List<std::shared_ptr<statsError>>(recentErrors);
  return s;
}

std::shared_ptr<StatsRecorder> NewStatsRecorder(int numRecentErrors) {
  return std::make_shared<StatsRecorder>(numRecentErrors);
}

}  // namespace korvane::middlewares
