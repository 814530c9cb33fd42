// The proxy engine's version text; release builds replace it.
#pragma once

#include <string_view>

namespace korvane::version {

inline constexpr std::string_view Version = "dev";

}  // namespace korvane::version
