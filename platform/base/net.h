// Host and port texts as the network library reads them: "host:port", "[v6]:port"; the texts of
// IP addresses.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The most an address text takes (INET6_ADDRSTRLEN, its terminating zero included).
inline constexpr size_t kMaxIPText = 46;
// An IP address's text as Go prints it, without the C library's formatted print (an accepted
// connection formats its peer's): IPv4 dotted; IPv6 in its shortest form (RFC 5952: the first
// of the longest runs of two or more zero groups as "::", lower-case hexadecimal without leading
// zeros), in hexadecimal throughout (an IPv4-mapped address is the caller's to print as IPv4).
// `b` holds the address in network order (4 or 16 bytes); the text goes to `out`, which has
// room for kMaxIPText bytes, unterminated. Returns its length.
size_t FormatIPv4(const uint8_t* b, char* out);
size_t FormatIPv6(const uint8_t* b, char* out);
// The decimal text of a port, unterminated, into `out` (5 bytes); its length.
size_t FormatPort(uint16_t port, char* out);

}  // namespace base::net
