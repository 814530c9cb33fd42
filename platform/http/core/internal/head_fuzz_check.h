// Checks for the fuzz targets of the head parsers: a map filled from a kept head block must not
// lean on the bytes it was parsed from, each kept line must read "name: value\r\n" for its
// field, and writing the map must give its fields' lines in order, before and after edits.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/core/header.h"

namespace http::fuzz {

inline std::vector<std::pair<std::string, std::string>> Snapshot(const Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Header::Field& f : h.Fields()) {
    out.emplace_back(f.Key, f.Value);
  }
  return out;
}

inline void CheckLines(const Header& h) {
  std::string want;
  for (const Header::Field& f : h.Fields()) {
    if (!f.Line) {
      Header::AppendField(want, f.Key, f.Value);
      continue;
    }
    std::string_view l = f.LineBytes();
    const size_t k = f.Key.size();
    if (!EqualFold(l.substr(0, k), f.Key) || l.substr(k, 2) != ": " ||
        l.substr(k + 2, f.Value.size()) != f.Value || !l.ends_with("\r\n")) {
      std::abort();
    }
    want += l;
  }
  std::string got;
  h.Write(got);
  if (got != want) {
    std::abort();
  }
}

// `h` was parsed from `source`, which is overwritten here.
inline void CheckKeptHead(Header& h, std::string& source) {
  auto before = Snapshot(h);
  source.assign(source.size(), '\0');
  if (Snapshot(h) != before) {
    std::abort();
  }
  CheckLines(h);
  Header copy = h.Clone();
  if (!h.Fields().empty()) {
    std::string first(h.Fields()[0].Key);
    h.Set(first, "edited");
    h.Add("X-Fuzz-Added", "1");
    if (h.Fields().size() > 2) {
      h.Del(std::string(h.Fields()[1].Key));
    }
    CheckLines(h);
  }
  if (Snapshot(copy) != before) {
    std::abort();
  }
  CheckLines(copy);
}

}  // namespace http::fuzz
