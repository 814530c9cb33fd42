// Random (version 4) UUIDs from the system's cryptographic random source, in lower-case
// 8-4-4-4-12 text.
#pragma once

#include <string>

namespace base {

// Panics when the random source fails, which leaves nothing safe to go on with.
std::string NewUUID();

}  // namespace base
