/*
 * Cuts option texts into owned pieces and glues pieces together again. The two splitters differ in
 * what they do with empty pieces, so they cannot be swapped.
 */
#include "korvane/types/text.h"

namespace korvane::types::text {

std::vector<std::string> SplitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t start = 0;
  // The index runs one past the end so that the last piece is closed as if a separator followed;
  // the size test comes first and keeps s[i] in range.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      if (i > start) {
        out.emplace_back(s.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string> SplitEvery(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // The tail is added even when empty, so "a," gives "a" and "".
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) {
      out += sep;
    }
    out += items[i];
  }
  return out;
}

}  // namespace korvane::types::text
