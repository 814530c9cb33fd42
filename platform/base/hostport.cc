/*
 * Splits an address at its last colon once the places of its brackets and other colons leave only
 * one reading.
 */
#include "platform/base/hostport.h"

#include <string>

namespace base {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return AddrError(hostport, kMissingPort);
  }
  std::string_view host;
  size_t j = 0, k = 0;
  // front() needs a non-empty text, which the colon found above guarantees.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return AddrError(hostport, "missing ']' in address");
    }
    if (end + 1 == hostport.size()) {
      return AddrError(hostport, kMissingPort);
    }
    // The last colon must directly follow the first ']'. In "[::1]:1:2" end is 4 but i is 7, and
    // byte 5 is ':', so there are too many colons.
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(hostport, kTooManyColons);
    }
  }
  // Both searches start past the brackets already accepted; without brackets j and k are 0 and
  // cover the whole text.
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return std::pair{host, hostport.substr(i + 1)};
}

}  // namespace base
