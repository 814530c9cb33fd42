// Go's net.SplitHostPort: "host:port", "[ipv6]:port" or ":port", with its error texts.
#pragma once

#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace base {

// The host (without brackets) and the port, both views into `hostport`. Errors read
// "address <hostport>: missing port in address" (and "too many colons", "missing ']'",
// "unexpected '['", "unexpected ']'").
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);

}  // namespace base
