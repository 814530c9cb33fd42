// The access-log handler: one line per request that an entry point receives, to a file or to
// standard output, in the common format or as JSON, filtered by status, retries and duration,
// with core fields kept or dropped and headers kept, dropped or redacted; lines written at once
// by the request or queued for one writer routine. The proxy server puts it in every entry
// point's chain, calls Rotate on SIGUSR1 and Close at shutdown.
#pragma once

#include <bitset>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvane/middlewares/accesslog/logdata.h"
#include "korvane/middlewares/chain.h"
#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"
#include "platform/base/clock.h"
#include "platform/base/waitgroup.h"
#include "platform/logging/writer.h"

namespace korvane::middlewares::accesslog {

enum class HeaderMode { kKeep, kDrop, kRedact };

// The fields of one line after the field and header modes, as the formatters read them.
class LineEntry {
 public:
  LineEntry(const LogData& data, const std::bitset<kFieldCount>& keep,
            std::function<HeaderMode(std::string_view)> headerMode)
      : data_(data), keep_(keep), headerMode_(std::move(headerMode)) {}
  // The kept core value, or null.
  const Value* Core(Field f) const;
  // The mode of a header of one of the record's maps, by its stored name.
  HeaderMode Mode(std::string_view header) const { return headerMode_(header); }
  const LogData& Data() const { return data_; }

 private:
  const LogData& data_;
  const std::bitset<kFieldCount>& keep_;
  std::function<HeaderMode(std::string_view)> headerMode_;
};

// "%s - %s [%s] \"%s %s %s\" %v %v %s %s %v %s %s %dms\n" from the entry's fields.
class CommonLogFormatter {
 public:
  base::Status Format(const LineEntry& entry, std::string& out) const;
};

// One object per line: the entry's fields and "level", "msg" and "time", keys sorted.
class JSONLogFormatter {
 public:
  base::Status Format(const LineEntry& entry, std::string& out) const;
};

class LogHandler final : public ChainedHandler {
 public:
  ~LogHandler() override;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
  // Writes what is queued, then closes the file (standard output stays open). Lines of requests
  // that finish later are dropped.
  base::Status Close();
  // Reopens FilePath (after an outside rotation moved the file away). When the reopening fails
  // the error is returned and lines go on into the old file.
  base::Status Rotate();

  struct Params;
  class Queue;

 private:
  friend base::Result<std::shared_ptr<LogHandler>> NewLogHandler(
      const types::AccessLog& config, std::shared_ptr<base::Clock> clock);
  LogHandler() = default;

  // Runs the logging step of one line and appends it to `out` when it is kept.
  void logTheRoundTrip(Params& p, std::string& out);
  bool keepAccessLog(int statusCode, int64_t retries, base::Duration total) const;
  HeaderMode redactHeaders(std::string_view header) const;
  // Writes whole lines in one write.
  void Write(std::string_view lines);

  types::AccessLog config;
  std::shared_ptr<base::Clock> clock_;
  bool json_ = false;
  std::mutex mu;  // held while a line is written and while the output is swapped
  std::shared_ptr<logging::Writer> file;
  bool closed_ = false;
  types::HTTPCodeRanges httpCodeRanges;
  std::unique_ptr<Queue> logHandlerChan;
  base::WaitGroup wg;

  std::bitset<kFieldCount> keepFields_;
  HeaderMode defaultHeaderMode_ = HeaderMode::kKeep;
  bool headerNames_ = false;  // per-header modes are configured
  // Which header maps a line can show: a map no line shows is not kept.
  bool keepRequestHeaders_ = true;
  bool keepResponseHeaders_ = true;
};

// Opens the output (FilePath, or standard output when empty), chooses the format ("common" or
// "json"), parses the status filters and starts the writer routine when BufferingSize > 0.
// `clock` measures durations.
base::Result<std::shared_ptr<LogHandler>> NewLogHandler(
    const types::AccessLog& config, std::shared_ptr<base::Clock> clock = base::RealClock());

}  // namespace korvane::middlewares::accesslog
