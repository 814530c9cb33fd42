// The splitting and joining of the command-line list options of the configuration records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::types::text {

// The pieces between any of `seps`, empty ones dropped (pieces are not trimmed).
std::vector<std::string> SplitAny(std::string_view s, std::string_view seps);
// The pieces between every `sep`, empty ones kept ("" gives one empty piece).
std::vector<std::string> SplitEvery(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& items, std::string_view sep);
// Go's %v of a list of texts: "[a b]".
inline std::string Bracketed(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

}  // namespace korvane::types::text
