/*
 * Times each request that passes through the chain, notes its status and body bytes, and reports
 * the running totals as one JSON object. ServeHTTP puts a counting writer in front of the next
 * handler, awaits it and passes the outcome to Record; DataJSON reads the same totals under the
 * same mutex and works out the averages after letting it go. No timer empties the per-second
 * counts: Record and DataJSON both roll the window before they touch them.
 */
#include "korvane/api/stats.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "korvane/middlewares/wrapped_writer.h"
#include "platform/base/duration.h"
#include "platform/reflect/json.h"

namespace korvane::api {
namespace {

// Taken when the program starts: the origin of the monotonic reading in time texts.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The status and the body bytes of one answer.
class countingWriter final : public middlewares::wrappedWriter {
 public:
  using wrappedWriter::wrappedWriter;

  // Stands when the handler writes a body, or nothing, without calling WriteHeader, so such an
  // answer counts as a 200.
  int statusCode = 200;
  int64_t size = 0;

  // Each call overwrites the code, so the last one passed down is the one counted.
  void WriteHeader(int code) override {
    rw_.WriteHeader(code);
    statusCode = code;
  }
  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    auto n = co_await rw_.Write(data);
    // Counts what the inner writer reports as written, not what was offered; a failed write adds
    // nothing and its error goes back unchanged.
    if (n) {
      size += static_cast<int64_t>(*n);
    }
    co_return n;
  }
  std::string_view TypeName() const override { return "*stats.recorderResponseWriter"; }

 protected:
  std::string NotAHijacker(std::string_view) const override {
    return "the ResponseWriter doesn't support the Hijacker interface";
  }
};

struct statsData {
  int64_t Pid = 0;
  std::string Hostname;
  std::string UpTime;
  double UpTimeSec = 0;
  std::string Now;
  int64_t UnixTime = 0;
  reflect::Map<int64_t> StatusCodeCount = reflect::Map<int64_t>::Empty();
  reflect::Map<int64_t> TotalStatusCodeCount = reflect::Map<int64_t>::Empty();
  int64_t Count = 0;
  int64_t TotalCount = 0;
  std::string TotalResponseTime;
  double TotalResponseTimeSec = 0;
  int64_t TotalResponseSize = 0;
  int64_t AverageResponseSize = 0;
  std::string AverageResponseTime;
  double AverageResponseTimeSec = 0;
  reflect::Map<int64_t> TotalMetricsCounts = reflect::Map<int64_t>::Empty();
  reflect::Map<double> AverageMetricsTimers = reflect::Map<double>::Empty();
  bool operator==(const statsData&) const = default;
};
REFLECT(statsData, "stats.Data", REFLECT_FIELD(Pid).Json("pid"),
        REFLECT_FIELD(Hostname).Json("hostname"), REFLECT_FIELD(UpTime).Json("uptime"),
        REFLECT_FIELD(UpTimeSec).Json("uptime_sec"), REFLECT_FIELD(Now).Json("time"),
        REFLECT_FIELD(UnixTime).Json("unixtime"),
        REFLECT_FIELD(StatusCodeCount).Json("status_code_count"),
        REFLECT_FIELD(TotalStatusCodeCount).Json("total_status_code_count"),
        REFLECT_FIELD(Count).Json("count"), REFLECT_FIELD(TotalCount).Json("total_count"),
        REFLECT_FIELD(TotalResponseTime).Json("total_response_time"),
        REFLECT_FIELD(TotalResponseTimeSec).Json("total_response_time_sec"),
        REFLECT_FIELD(TotalResponseSize).Json("total_response_size"),
        REFLECT_FIELD(AverageResponseSize).Json("average_response_size"),
        REFLECT_FIELD(AverageResponseTime).Json("average_response_time"),
        REFLECT_FIELD(AverageResponseTimeSec).Json("average_response_time_sec"),
        REFLECT_FIELD(TotalMetricsCounts).Json("total_metrics_counts"),
        REFLECT_FIELD(AverageMetricsTimers).Json("average_metrics_timers"));

double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Turns the codes into text keys and adds every count to `sum`, which must therefore start at
// zero. With {200: 3, 404: 1} the map holds "200" and "404", and `sum` grows by 4.
reflect::Map<int64_t> ByCode(const std::map<int, int64_t>& counts, int64_t& sum) {
  auto out = reflect::Map<int64_t>::Empty();
  for (const auto& [code, n] : counts) {
    out[std::to_string(code)] = n;
    sum += n;
  }
  return out;
}

}  // namespace

std::string TimeText(base::Time t, std::chrono::steady_clock::time_point monotonic) {
  const auto sinceEpoch = t.time_since_epoch();
  // floor rounds down where duration_cast would round towards zero, so the nanoseconds stay
  // non-negative before 1970 too: -0.25 s splits into second -1 and 250000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const int64_t nanos = (sinceEpoch - secs).count();
  const time_t sec = static_cast<time_t>(secs.count());
  tm local{};
  // Fills a tm of the caller's own; plain localtime hands out one shared between threads.
  localtime_r(&sec, &local);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string_view f = fraction;
    // 120000000 ns prints as ".120000000" and is cut to ".12". A nonzero digit is certain here, so
    // the cut cannot leave a bare point.
    out += f.substr(0, f.find_last_not_of('0') + 1);
  }
  const long offset = local.tm_gmtoff;
  // The sign is printed apart, so hours and minutes are taken from the absolute value: an offset
  // of -12600 s is 210 minutes and gives "-0330".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  out += zone;
  out += local.tm_zone != nullptr ? local.tm_zone : "";
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic - kProcessStart);
  // Negative for a reading taken before kProcessStart. Dividing the absolute value keeps a second
  // minus sign out of the fraction: -1.5 s becomes "m=-1.500000000".
  const int64_t e = elapsed.count();
  char mono[48];
  std::snprintf(mono, sizeof mono, " m=%c%lld.%09lld", e < 0 ? '-' : '+',
                static_cast<long long>((e < 0 ? -e : e) / 1000000000),
                static_cast<long long>((e < 0 ? -e : e) % 1000000000));
  out += mono;
  return out;
}

std::string NowText() {
  return TimeText(base::RealClock()->Now(), std::chrono::steady_clock::now());
}

Stats::Stats() : start_(std::chrono::steady_clock::now()) {}

http::Task<void> Stats::ServeHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next) {
  const auto begin = std::chrono::steady_clock::now();
  // Lives in the coroutine's frame, so the reference given to the next handler holds across the
  // await. The measured time includes whatever the handler spends suspended.
  countingWriter counting(w);
  co_await next.ServeHTTP(counting, r);
  Record(counting.statusCode, std::chrono::steady_clock::now() - begin, counting.size);
}

// Windows are counted from start_, not from the wall clock's full seconds: for a collector made at
// 10.4 s, window 2 runs from 12.4 to 13.4. It is const, on mutable fields, because DataJSON has to
// roll as well.
void Stats::rollLocked(std::chrono::steady_clock::time_point now) const {
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now - start_).count();
  if (second != second_) {
    second_ = second;
    current_.clear();
  }
}

void Stats::Record(int code, std::chrono::nanoseconds took, int64_t size) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  rollLocked(now);
  current_[code]++;
  total_[code]++;
  totalTime_ += took;
  totalSize_ += size;
}

std::string Stats::DataJSON() const {
  // One monotonic reading serves the uptime, the time text and the window. The uptime counts from
  // this collector's start_, the "m=" part of the text from kProcessStart, so the two differ.
  const auto now = std::chrono::steady_clock::now();
  const base::Time wall = base::RealClock()->Now();
  statsData d;
  d.Pid = static_cast<int64_t>(getpid());
  const auto uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  d.UpTime = base::FormatDuration(uptime);
  d.UpTimeSec = Seconds(uptime);
  d.Now = TimeText(wall, now);
  d.UnixTime = base::Unix(wall);
  std::chrono::nanoseconds totalTime{0};
  {
    std::lock_guard lock(mutex_);
    // Without this, a quiet second would still report the counts of the last busy one.
    rollLocked(now);
    // The counts, time and size are copied under one lock, so the averages below divide sums that
    // cover the same answers.
    d.StatusCodeCount = ByCode(current_, d.Count);
    d.TotalStatusCodeCount = ByCode(total_, d.TotalCount);
    totalTime = totalTime_;
    d.TotalResponseSize = totalSize_;
  }
  d.TotalResponseTime = base::FormatDuration(totalTime);
  d.TotalResponseTimeSec = Seconds(totalTime);
  std::chrono::nanoseconds average{0};
  // Before the first answer the averages stay zero instead of dividing by zero. Both divisions
  // drop the remainder: 10 bytes over 4 answers average 2.
  if (d.TotalCount > 0) {
    d.AverageResponseSize = d.TotalResponseSize / d.TotalCount;
    average = totalTime / d.TotalCount;
  }
  d.AverageResponseTime = base::FormatDuration(average);
  d.AverageResponseTimeSec = Seconds(average);
  // If encoding fails, the caller still gets a valid, empty JSON object.
  return reflect::MarshalJSON(d).value_or("{}");
}

std::shared_ptr<Stats> NewStats() { return std::make_shared<Stats>(); }

}  // namespace korvane::api
