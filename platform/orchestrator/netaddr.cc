#include "platform/orchestrator/netaddr.h"

#include <arpa/inet.h>

#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/base/strconv.h"

namespace qvorch {

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  auto hp = base::net::TrySplitHostPort(addr);
  if (!hp) {
    return base::Errorf("%q is not an address of the form host:port", addr);
  }
  const auto [host, port] = *hp;
  auto p = base::ParseUint(port, 10, 16);
  if (!p) {
    return base::Errorf("%q has no valid port", addr);
  }
  return std::make_pair(std::string(host), static_cast<int>(*p));
}

std::string JoinHostPort(std::string_view host, int port) {
  return base::net::JoinHostPort(host, std::to_string(port));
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
