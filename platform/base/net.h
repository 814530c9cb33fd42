// Host and port texts as the network library reads them: "host:port", "[v6]:port".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace base::net {

// Splits "host:port" or "[host]:port" (the port may be empty) into host and port, without the
// brackets. Errors read "address <text>: missing port in address" (or "too many colons in
// address", "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address").
// The views point into `hostport`.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);
// The same split for the request path, which only needs to know whether it succeeds: no error
// text is built.
std::optional<std::pair<std::string_view, std::string_view>> TrySplitHostPort(
    std::string_view hostport);

// The split for callers that complete an address: what SplitHostPort splits, with `defaultPort`
// for a missing or empty port; text that does not split is all host, an IPv6 literal without its
// brackets ("[::1]" and "::1" both give "::1"). Never fails; the views point into `hostport` or
// `defaultPort`.
std::pair<std::string_view, std::string_view> SplitHostPortOr(std::string_view hostport,
                                                              std::string_view defaultPort);

// "host:port", with an IPv6 host (one holding a colon) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base::net
