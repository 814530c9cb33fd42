// The time-span type of every configuration record: signed 64-bit nanoseconds with the text form
// of options and files (a bare integer is seconds) and the JSON form of the cluster's stored
// configurations (an integer is nanoseconds, or a quoted duration text).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace varsk::parse {

class Duration {
 public:
  constexpr Duration() = default;
  // Any std::chrono duration that converts to nanoseconds without loss: `d = 10s`.
  template <class Rep, class Period>
    requires std::is_convertible_v<std::chrono::duration<Rep, Period>, base::Duration>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns_(base::Duration(d).count()) {}

  static constexpr Duration FromNanoseconds(int64_t ns) { return Duration(base::Duration(ns)); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr base::Duration Std() const { return base::Duration(ns_); }
  explicit constexpr operator base::Duration() const { return Std(); }

  // Go's duration text: "1h2m3.5s", "1.5ms", "0s".
  std::string String() const;
  // A whole-text base-10 integer (optional sign) is that many seconds; anything else is read as
  // a duration text ("1h30m", "300ms").
  base::Status Set(std::string_view text);
  // The standard time span, as the flag library's Get gives it.
  base::Duration Get() const { return Std(); }
  void SetValue(Duration d) { *this = d; }

  std::string MarshalText() const { return String(); }
  base::Status UnmarshalText(std::string_view text) { return Set(text); }
  // An integer count of nanoseconds.
  std::string MarshalJSON() const;
  // `raw` is one JSON value: an integer is nanoseconds (not seconds), a string holds a duration
  // text (a quoted bare integer fails for want of a unit); anything else fails.
  base::Status UnmarshalJSON(std::string_view raw);
  // Go's emptiness of the underlying integer (JSON omitempty).
  bool IsEmpty() const { return ns_ == 0; }

  constexpr auto operator<=>(const Duration&) const = default;

 private:
  int64_t ns_ = 0;
};

// %v and %s print the duration text, the integer verbs the nanoseconds.
void GoFormat(base::Formatter& f, const Duration& d);

}  // namespace varsk::parse

BASE_TYPE_NAME(varsk::parse::Duration, "parse.Duration");
