// The access-log handler: one line per request that an entry point receives, to a file or to
// standard output, in the common format or as JSON, filtered by status, retries and duration,
// with core fields kept or dropped and headers kept, dropped or redacted; lines written at once
// by the request or queued for one writer routine. The proxy server puts it in every entry
// point's chain, calls Rotate on SIGUSR1 and Close at shutdown.
#pragma once

#include <bitset>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvane/middlewares/accesslog/logdata.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"
#include "platform/base/clock.h"
#include "platform/base/shared_mutex.h"
#include "platform/base/waitgroup.h"
#include "platform/logging/writer.h"

namespace korvane::middlewares::accesslog {

enum class HeaderMode { kKeep, kDrop, kRedact };

// The header modes of a handler, by a header's name as stored in its map.
class HeaderModes {
 public:
  // Keep, but for the credential headers.
  HeaderModes() = default;
  explicit HeaderModes(const types::AccessLogFields* fields);
  HeaderMode Of(std::string_view header) const;
  // Whether some header can be shown at all.
  bool ShowAny() const { return default_ != HeaderMode::kDrop || namedShown_; }

 private:
  HeaderMode default_ = HeaderMode::kKeep;
  // The names given a valid mode; a name given "keep" explicitly keeps a credential header too.
  std::map<std::string, HeaderMode, std::less<>> named_;
  bool namedShown_ = false;
};

// The fields of one line after the field and header modes, as the formatters read them.
class LineEntry {
 public:
  LineEntry(const LogData& data, const std::bitset<kFieldCount>& keep, const HeaderModes& modes,
            base::Time time)
      : data_(data), keep_(keep), modes_(modes), time_(time) {}
  // The kept core value, or null.
  const Value* Core(Field f) const {
    if (!keep_[static_cast<size_t>(f)]) {
      return nullptr;
    }
    const Value& v = data_.Core.Get(f);
    return std::holds_alternative<std::monostate>(v) ? nullptr : &v;
  }
  // The mode of a header of one of the record's maps, by its stored name.
  HeaderMode Mode(std::string_view header) const { return modes_.Of(header); }
  const HeaderModes& Modes() const { return modes_; }
  const LogData& Data() const { return data_; }
  // When the line is written.
  base::Time Time() const { return time_; }

 private:
  const LogData& data_;
  const std::bitset<kFieldCount>& keep_;
  const HeaderModes& modes_;
  base::Time time_;
};

// The bytes of the lines being made, kept from line to line: formatting asks for room first and
// writes into it, without the checks of a string's appends.
class LineBuffer {
 public:
  LineBuffer() { Grow(2048); }
  // Room for `n` more bytes at the end; what is written there counts once Commit is given its
  // end.
  [[gnu::always_inline]] char* Room(size_t n) {
    return static_cast<size_t>(cap_ - end_) >= n ? end_ : Grow(n);
  }
  [[gnu::always_inline]] void Commit(char* end) { end_ = end; }
  [[gnu::always_inline]] void Append(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    end_ += s.size();
  }
  [[gnu::always_inline]] void Push(char c) {
    *Room(1) = c;
    end_++;
  }
  char* Begin() { return begin_; }
  std::string_view View() const { return {begin_, static_cast<size_t>(end_ - begin_)}; }
  bool Empty() const { return end_ == begin_; }
  void Clear() { end_ = begin_; }

 private:
  char* Grow(size_t n);
  std::unique_ptr<char[]> storage_;
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* cap_ = nullptr;
};

// "%s - %s [%s] \"%s %s %s\" %v %v %s %s %v %s %s %dms\n" from the entry's fields.
class CommonLogFormatter {
 public:
  base::Status Format(const LineEntry& entry, std::string& out) const;
  void Format(const LineEntry& entry, LineBuffer& out) const;
};

// One object per line: the entry's fields and "level", "msg" and "time", keys sorted.
class JSONLogFormatter {
 public:
  base::Status Format(const LineEntry& entry, std::string& out) const;
  void Format(const LineEntry& entry, LineBuffer& out) const;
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
  void logTheRoundTrip(Params& p, LineBuffer& out);
  bool keepAccessLog(int statusCode, int64_t retries, base::Duration total) const;
  HeaderMode redactHeaders(std::string_view header) const { return headerModes_.Of(header); }
  // Writes whole lines in one write.
  void Write(std::string_view lines);

  types::AccessLog config;
  std::shared_ptr<base::Clock> clock_;
  bool json_ = false;
  // Held alone while the output is swapped or closed, and shared while lines are written. A
  // swap waiting for it goes before new lines, so that Rotate and Close get in under steady
  // traffic.
  base::WriterFirstSharedMutex mu;
  // Makes writes of lines one at a time where the output is not a file this handler opened for
  // appending (whole writes of lines need no lock between them there).
  std::mutex writeMu_;
  std::shared_ptr<logging::Writer> file;
  int appendFd_ = -1;  // the file's descriptor when it is such a file
  bool closed_ = false;
  types::HTTPCodeRanges httpCodeRanges;
  std::unique_ptr<Queue> logHandlerChan;
  base::WaitGroup wg;

  std::bitset<kFieldCount> keepFields_;
  HeaderModes headerModes_;
  // Which header maps a line can show: a map no line shows is not kept (the common line copies
  // its two request headers instead).
  bool keepRequestHeaders_ = true;
  bool keepResponseHeaders_ = true;
};

// Opens the output (FilePath, or standard output when empty), chooses the format ("common" or
// "json"), parses the status filters and starts the writer routine when BufferingSize > 0.
// `clock` measures durations.
base::Result<std::shared_ptr<LogHandler>> NewLogHandler(
    const types::AccessLog& config, std::shared_ptr<base::Clock> clock = base::RealClock());

}  // namespace korvane::middlewares::accesslog
