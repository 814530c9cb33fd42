// Host and port texts as the layer's settings and etcd's URLs write them: "ip:port", or
// "[ip6]:port" for IPv6.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace qvorch {

// The parts of "host:port" or "[ip6]:port"; the port may be 0.
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);
std::string JoinHostPort(std::string_view host, int port);
// The IP of "ip", "ip:port" or "[ip6]:port"; empty when it names no IP address.
std::string IPOf(std::string_view addr);
// The IP of a host: the host itself when it is an IP, otherwise the first address it resolves
// to (IPv4 before IPv6). An error naming the host when it does not resolve.
base::Result<std::string> ResolveIP(std::string_view host);
// Whether `name` can be a DNS name in a certificate: letters, digits, '-' and '.' only.
bool ValidHostName(std::string_view name);
// 0.0.0.0 and ::, which a server listens on but nobody can reach.
bool UnspecifiedIP(std::string_view ip);

}  // namespace qvorch
