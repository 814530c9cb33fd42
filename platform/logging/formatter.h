// Line formats of the structured logger: Go-style "key=value" text with full or relative
// timestamps and optional colours, and one JSON object per line.
#pragma once

#include <chrono>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace logging {

class Entry;

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the line of `entry` to `out`, ending with a line feed.
  virtual base::Status Format(const Entry& entry, std::string& out) const = 0;
};

// time="2026-12-15T02:05:13Z" level=info msg="Starting server" key=value
// Values are quoted (Go's %q) when they hold anything beyond letters, digits and "-._/@^+".
// Coloured output (to a terminal, or forced) puts the level first and shows the seconds since
// the process started unless FullTimestamp is set.
class TextFormatter final : public Formatter {
 public:
  bool ForceColors = false;
  bool DisableColors = false;
  bool FullTimestamp = false;
  // Fields in the order they were attached instead of sorted by key.
  bool DisableSorting = false;

  base::Status Format(const Entry& entry, std::string& out) const override;
};

// What strftime makes of `layout` for one second, in UTC or local time, remade only when the
// second changes: log lines come many per second. Keep one per thread and layout.
class SecondText {
 public:
  SecondText(const char* layout, bool utc) : layout_(layout), utc_(utc) {}
  // Brings the text to `second`; true when it was remade.
  bool At(std::time_t second);
  std::string_view Text() const { return {text_, size_}; }
  // The zone's offset east of UTC at that second.
  long Offset() const { return offset_; }

 private:
  const char* layout_;
  bool utc_;
  std::time_t second_ = std::numeric_limits<std::time_t>::min();
  char text_[48] = {};
  size_t size_ = 0;
  long offset_ = 0;
};

// {"key":"value","level":"info","msg":"...","time":"2026-12-15T02:05:13Z"} with sorted keys,
// as Go's JSON encoder writes a map.
class JSONFormatter final : public Formatter {
 public:
  base::Status Format(const Entry& entry, std::string& out) const override;
};

// RFC 3339 in local time, to the second: "2026-12-15T02:05:13Z", "2026-12-15T03:05:13+01:00".
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped (Go's RFC3339Nano), in UTC or
// in local time: "2019-11-04T09:19:58.5Z".
void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t, bool utc);
// The room that WriteRFC3339 needs: its longest text, "2006-01-02T15:04:05.999999999-07:00"
// with a year of any length, and the zone buffer it copies whole before cutting it.
inline constexpr size_t kMaxRFC3339Size = 72;
// Writes the text of AppendRFC3339Nano (`nano`) or of AppendRFC3339 in UTC or local time at
// `dst`, which has room for kMaxRFC3339Size bytes; returns the end of what it wrote.
char* WriteRFC3339(char* dst, std::chrono::system_clock::time_point t, bool nano, bool utc);

}  // namespace logging
