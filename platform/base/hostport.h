// "host:port" addresses as Go's net package reads and writes them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace base {

// Go's net.SplitHostPort: "host:port", "[host]:port" or "[host%zone]:port" (the port may be
// empty). The views point into `hostport`. Errors read as Go's: "address x: missing port in
// address", "... too many colons in address", "... missing ']' in address", "... unexpected
// '[' in address", "... unexpected ']' in address".
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);

// Go's net.JoinHostPort: a host with a colon (IPv6) goes in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
