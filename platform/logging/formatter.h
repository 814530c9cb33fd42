// Line formats of the structured logger: Go-style "key=value" text with full or relative
// timestamps and optional colours, and one JSON object per line.
#pragma once

#include <chrono>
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

}  // namespace logging
