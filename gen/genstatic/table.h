// The asset table that the generated unit defines: one entry per asset, sorted by path. Private
// to genstatic.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "gen/genstatic/genstatic.h"

namespace genstatic {

constexpr std::chrono::system_clock::time_point AssetTime(int64_t unixSeconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

namespace internal {

struct Entry {
  std::string_view path;
  base::Result<asset> (*accessor)();
};

std::span<const Entry> Table();

}  // namespace internal
}  // namespace genstatic
