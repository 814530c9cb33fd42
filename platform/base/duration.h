// Go's duration text: "1h2m3.5s", "1.5ms", "0s", and time.ParseDuration. Durations are
// std::chrono::nanoseconds everywhere; %v of any std::chrono duration prints this form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string FormatDuration(Duration d);
// Errors read as Go's: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace base
