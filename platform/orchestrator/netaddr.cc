#include "platform/orchestrator/netaddr.h"

#include <arpa/inet.h>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace qvorch {

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Errorf("%q is not an address of the form host:port", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) {
      return base::Errorf("%q is not an address of the form host:port", addr);
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  auto p = base::ParseUint(port, 10, 16);
  if (!p) {
    return base::Errorf("%q has no valid port", addr);
  }
  return std::make_pair(std::string(host), static_cast<int>(*p));
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return base::Sprintf("[%s]:%d", host, port);
  }
  return base::Sprintf("%s:%d", host, port);
}

std::string IPOf(std::string_view addr) {
  std::string host(addr);
  if (auto hp = SplitHostPort(addr)) {
    host = hp->first;
  }
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return host;
  }
  return "";
}

bool UnspecifiedIP(std::string_view ip) { return ip == "0.0.0.0" || ip == "::"; }

}  // namespace qvorch
