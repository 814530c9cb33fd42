/*
 * Splits, joins and classifies address texts, and turns host names into IPs. IPOf builds on
 * SplitHostPort and treats its failure as "no port given"; ResolveIP goes to the system resolver,
 * which may block, only after IPOf finds no IP and ValidHostName accepts the text. No state is
 * kept between calls.
 */
#include "platform/orchestrator/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>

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
  // The 16-bit limit makes port 65536 fail while 65535 passes, so the cast to int below loses
  // nothing.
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

base::Result<std::string> ResolveIP(std::string_view host) {
  if (!IPOf(host).empty()) {
    return std::string(host);
  }
  if (!ValidHostName(host)) {
    return base::Errorf("%q is neither an IP address nor a host name", host);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Errorf("unable to resolve %q: %s", host, gai_strerror(rc));
  }
  // Owns the list from here on, so the return inside the loop frees it too.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::string v6;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, buf,
                sizeof buf);
      return std::string(buf);
    }
    if (a->ai_family == AF_INET6 && v6.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, buf,
                sizeof buf);
      v6 = buf;
    }
  }
  if (v6.empty()) {
    return base::Errorf("%q resolves to no IP address", host);
  }
  return v6;
}

bool ValidHostName(std::string_view name) {
  // 253 characters is the longest DNS name in text form.
  if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Compares spellings, not parsed addresses.
bool UnspecifiedIP(std::string_view ip) { return ip == "0.0.0.0" || ip == "::"; }

}  // namespace qvorch
