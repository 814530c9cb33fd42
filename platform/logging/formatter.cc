/*
 * Turns a log entry into one line of text or JSON appended to a caller's string. Both formatters
 * first gather the entry's fields, moving aside keys that clash with the fixed ones, then append
 * level, message, time and fields. Timestamps come from per-thread caches that redo the calendar
 * work when the second changes, while fractions are computed afresh on each call. Output is
 * appended, so text already in the string stays in front of the new line.
 */
#include "platform/logging/formatter.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/logging/logger.h"

namespace logging {
namespace {

// Set while the program's static objects are initialised; the coloured format subtracts it from an
// entry's time to show elapsed seconds.
const auto kProcessStart = std::chrono::system_clock::now();

// Field keys that would collide with the fixed ones move aside, as Go's logger does.
std::string ResolveKey(const std::string& key) {
  if (key == "time" || key == "msg" || key == "level") {
    return "fields." + key;
  }
  return key;
}

// The key is an own copy because it may be renamed, but the value is borrowed, so the Entry or
// local Value behind it must outlive this struct.
struct KeyedValue {
  std::string key;
  const Value* value;
};

std::vector<KeyedValue> CollectFields(const Entry& entry, bool sorted) {
  std::vector<KeyedValue> fields;
  fields.reserve(entry.Data().size());
  for (const auto& [k, v] : entry.Data()) {
    fields.push_back({ResolveKey(k), &v});
  }
  if (sorted) {
    // A stable sort keeps keys that became equal through renaming in the order they were attached.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const KeyedValue& a, const KeyedValue& b) { return a.key < b.key; });
  }
  return fields;
}

// Bytes outside ASCII count as not plain, so UTF-8 text is quoted. Empty text needs no quotes and
// leaves a bare "key=".
bool NeedsQuoting(std::string_view text) {
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) {
      return true;
    }
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    out += base::Quote(text);
  } else {
    out += text;
  }
}

void AppendValue(std::string& out, const Value& value) {
  if (const std::string* text = value.Text()) {
    AppendTextValue(out, *text);
    return;
  }
  std::string text;
  value.AppendText(text);
  AppendTextValue(out, text);
}

// The separating space depends on what was written since lineStart, not on out being empty, so a
// line appended after earlier text doesn't begin with a space.
void AppendKey(std::string& out, size_t lineStart, std::string_view key) {
  if (out.size() > lineStart) {
    out.push_back(' ');
  }
  out += key;
  out.push_back('=');
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
      return 37;  // gray
    case Level::kWarn:
      return 33;  // yellow
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;  // red
    case Level::kInfo:
      break;
  }
  return 36;  // blue
}

}  // namespace

bool SecondText::At(std::time_t second) {
  // second_ starts at the smallest time_t, so the first ordinary second always fills the cache.
  if (second == second_) {
    return false;
  }
  std::tm tm{};
  if (utc_) {
    gmtime_r(&second, &tm);
  } else {
    localtime_r(&second, &tm);
  }
  // strftime returns 0 when the result doesn't fit, which makes Text() empty rather than exposing
  // a partial buffer.
  size_ = std::strftime(text_, sizeof text_, layout_, &tm);
  offset_ = utc_ ? 0 : tm.tm_gmtoff;
  second_ = second;
  return true;
}

namespace {

// The text of one second, "2006-01-02T15:04:05", and its zone, "Z" or "+01:00".
struct Stamp {
  SecondText date;
  char zone[8] = {};
  size_t zoneLen = 0;
};

// The returned reference points into this thread's cache, and a later call with the same utc flag
// may overwrite it, so use it before asking for another time.
const Stamp& StampOf(std::chrono::system_clock::time_point t, bool utc) {
  thread_local Stamp local{SecondText("%Y-%m-%dT%H:%M:%S", false)};
  thread_local Stamp universal{SecondText("%Y-%m-%dT%H:%M:%S", true)};
  Stamp& c = utc ? universal : local;
  // Floor, not truncation, keeps times before 1970 right: half a second before the epoch belongs
  // to second -1, with a fraction of .5.
  if (c.date.At(
          std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)))) {
    long offset = c.date.Offset();
    if (offset == 0) {
      c.zone[0] = 'Z';
      c.zoneLen = 1;
    } else {
      char sign = offset < 0 ? '-' : '+';
      offset = offset < 0 ? -offset : offset;
      // An offset of -12600 seconds gives sign '-', 12600 / 3600 = 3 and 210 % 60 = 30, so
      // "-03:30".
      c.zoneLen = size_t(std::snprintf(c.zone, sizeof c.zone, "%c%02ld:%02ld", sign, offset / 3600,
                                       offset / 60 % 60));
    }
  }
  return c;
}

}  // namespace

char* WriteRFC3339(char* dst, std::chrono::system_clock::time_point t, bool nano, bool utc) {
  const Stamp& s = StampOf(t, utc);
  std::string_view date = s.date.Text();
  std::memcpy(dst, date.data(), date.size());
  dst += date.size();
  if (nano) {
    auto nanos = (std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) %
                  std::chrono::seconds(1))
                     .count();
    // The remainder is negative before 1970: -500000000 becomes 500000000, matching the floored
    // second from StampOf.
    if (nanos < 0) {
      nanos += 1000000000;
    }
    if (nanos != 0) {
      *dst = '.';
      // Digits are filled from the right, so leading zeros appear by themselves. 500000000 gives
      // ".500000000", then the trim below leaves ".5"; it stops before the dot because nanos isn't
      // zero.
      for (int i = 9; i >= 1; i--, nanos /= 10) {
        dst[i] = static_cast<char>('0' + nanos % 10);
      }
      dst += 10;
      while (dst[-1] == '0') {
        dst--;
      }
    }
  }
  // The zone buffer is copied whole (the room covers it), then cut.
  std::memcpy(dst, s.zone, sizeof s.zone);
  return dst + s.zoneLen;
}

void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t) {
  char text[kMaxRFC3339Size];
  out.append(text, static_cast<size_t>(WriteRFC3339(text, t, false, false) - text));
}

void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t, bool utc) {
  char text[kMaxRFC3339Size];
  out.append(text, static_cast<size_t>(WriteRFC3339(text, t, true, utc) - text));
}

base::Status TextFormatter::Format(const Entry& entry, std::string& out) const {
  const size_t lineStart = out.size();
  std::vector<KeyedValue> fields = CollectFields(entry, !DisableSorting);
  // DisableColors wins over ForceColors when both are set.
  bool colored = (ForceColors || entry.GetLogger().OutputIsTerminal()) && !DisableColors;
  if (colored) {
    int color = LevelColor(entry.LineLevel());
    std::string levelText = base::Sprint(entry.LineLevel());
    for (char& c : levelText) {
      c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    // Four letters keep the column even: "warning" shows as WARN and "error" as ERRO.
    levelText.resize(std::min<size_t>(levelText.size(), 4));
    std::string_view message = entry.Message();
    if (message.ends_with('\n')) {
      message.remove_suffix(1);
    }
    if (FullTimestamp) {
      std::string stamp;
      AppendRFC3339(stamp, entry.Time());
      out += base::Sprintf("\x1b[%dm%s\x1b[0m[%s] %-44s ", color, levelText, stamp, message);
    } else {
      // The cast drops the fraction, so 7.9 seconds after the start shows as [0007].
      auto since = std::chrono::duration_cast<std::chrono::seconds>(entry.Time() - kProcessStart);
      out += base::Sprintf("\x1b[%dm%s\x1b[0m[%04d] %-44s ", color, levelText,
                           static_cast<int64_t>(since.count()), message);
    }
    for (const auto& f : fields) {
      out += base::Sprintf(" \x1b[%dm%s\x1b[0m=", color, f.key);
      AppendValue(out, *f.value);
    }
    out.push_back('\n');
    return base::Ok();
  }
  AppendKey(out, lineStart, "time");
  std::string stamp;
  // The stamp contains colons, so AppendTextValue puts it in quotes.
  AppendRFC3339(stamp, entry.Time());
  AppendTextValue(out, stamp);
  AppendKey(out, lineStart, "level");
  AppendTextValue(out, LevelString(entry.LineLevel()));
  if (!entry.Message().empty()) {
    AppendKey(out, lineStart, "msg");
    AppendTextValue(out, entry.Message());
  }
  for (const auto& f : fields) {
    AppendKey(out, lineStart, f.key);
    AppendValue(out, *f.value);
  }
  out.push_back('\n');
  return base::Ok();
}

base::Status JSONFormatter::Format(const Entry& entry, std::string& out) const {
  // Sorting waits until the three fixed keys have been added below.
  std::vector<KeyedValue> fields = CollectFields(entry, false);
  std::string stamp;
  AppendRFC3339(stamp, entry.Time());
  // These three values must stay alive until the loop ends, because fields holds pointers to them.
  // ResolveKey has already renamed user fields called level, msg or time, so none can replace
  // them.
  const Value level(std::string(LevelString(entry.LineLevel())));
  const Value message(entry.Message());
  const Value time(stamp);
  fields.push_back({"level", &level});
  fields.push_back({"msg", &message});
  fields.push_back({"time", &time});
  // A map in Go's encoder: sorted keys, the last of equal keys wins.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const KeyedValue& a, const KeyedValue& b) { return a.key < b.key; });
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < fields.size(); i++) {
    // Equal keys are neighbours after the sort. With "time"=1 attached before "fields.time"=2,
    // both are named "fields.time"; the first is skipped and 2 is written.
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) {
      continue;
    }
    // The index can't decide the comma, since the element at index 0 may itself have been skipped.
    if (!first) {
      out.push_back(',');
    }
    first = false;
    base::AppendJSONString(out, fields[i].key);
    out.push_back(':');
    fields[i].value->AppendJSON(out);
  }
  out += "}\n";
  return base::Ok();
}

}  // namespace logging
