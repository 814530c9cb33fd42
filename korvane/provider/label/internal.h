// Internal to korvane/provider/label.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace korvane::provider::label::internal {

// Go's strconv.ParseInt(s, 10, bitSize) with its error texts, for bitSize 1 to 64.
base::Result<int64_t> ParseDecimal(std::string_view s, int bitSize);

}  // namespace korvane::provider::label::internal
