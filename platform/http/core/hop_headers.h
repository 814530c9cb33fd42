// Header-list helpers shared by the client side, the recorder and the reverse proxy: comma
// lists, the fields a trailer may not carry, and the hop-by-hop fields a proxy drops.
#pragma once

#include <string_view>

#include "platform/http/core/header.h"

namespace http {

// Calls fn(token) for each non-empty element of a comma-separated list, with surrounding
// spaces and tabs trimmed.
template <class Fn>
void ForEachListToken(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view tok = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) {
      tok.remove_prefix(1);
    }
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) {
      tok.remove_suffix(1);
    }
    if (!tok.empty()) {
      fn(tok);
    }
  }
}

// Whether a field may be sent as a trailer (RFC 9110 §6.5.1 forbids framing, routing,
// authentication and control fields there). `key` is compared case-insensitively.
bool ValidTrailerHeader(std::string_view key);

// Removes the hop-by-hop fields of RFC 9110 §7.6.1: every field that "Connection" names, then
// "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
// "Te", "Trailer", "Transfer-Encoding" and "Upgrade".
void RemoveHopByHopHeaders(Header& h);

}  // namespace http
