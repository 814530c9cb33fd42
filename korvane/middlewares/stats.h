// The request statistics recorder: keeps the most recent error answers (status 400 and above)
// of the entry points it sits on, newest first, for the engine API's health answer.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "korvane/middlewares/chain/chain.h"
#include "platform/base/clock.h"
#include "platform/reflect/reflect.h"

namespace korvane::middlewares {

// A point in time written in JSON as RFC 3339 text with up to nine fraction digits (trailing
// zeros dropped) in the local zone.
struct statsTime {
  base::Time Time;
  std::string MarshalText() const;
  base::Status UnmarshalText(std::string_view text);
  std::string String() const { return MarshalText(); }
  std::string MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view json);
  bool operator==(const statsTime&) const = default;
};

struct statsError {
  int32_t StatusCode = 0;
  std::string Status;
  std::string Method;
  std::string Host;
  std::string Path;
  statsTime Time;
  bool operator==(const statsError&) const = default;
};
REFLECT(statsError, "middlewares.statsError", REFLECT_FIELD(StatusCode).Json("status_code"),
        REFLECT_FIELD(Status).Json("status"), REFLECT_FIELD(Method).Json("method"),
        REFLECT_FIELD(Host).Json("host"), REFLECT_FIELD(Path).Json("path"),
        REFLECT_FIELD(Time).Json("time"));

struct Stats {
  reflect::List<std::shared_ptr<statsError>> RecentErrors;
  bool operator==(const Stats&) const = default;
};
REFLECT(Stats, "middlewares.Stats", REFLECT_FIELD(RecentErrors).Json("recent_errors"));

class StatsRecorder final : public ChainedHandler {
 public:
  // A negative number keeps nothing, as 0 does. `clock` stamps the stored errors.
  explicit StatsRecorder(int numRecentErrors,
                         std::shared_ptr<base::Clock> clock = base::RealClock());

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
  // A copy of the list (the records themselves are shared and never change once stored).
  Stats Data() const;

 private:
  mutable std::shared_mutex mutex;  // guards recentErrors
  int numRecentErrors;
  std::vector<std::shared_ptr<statsError>> recentErrors;  // newest first
  std::shared_ptr<base::Clock> clock_;
};

std::shared_ptr<StatsRecorder> NewStatsRecorder(int numRecentErrors);

}  // namespace korvane::middlewares
