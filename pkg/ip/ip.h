// Addresses given to a node as an interface name, an IP literal or a host name, each with a
// port: ResolveAddress turns one into a usable "host:port", GetValidPeer picks the first peer
// of a list that accepts a TCP connection. The node constructors and the control-node services
// that look for a reachable node use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace quorvessa::ip {

// An interface with a single address of a family gives that address, an IP literal (not the
// unspecified address) stays, anything else is looked up as a DNS name, with retries for about
// 5 s, and stays a name. The port text passes through unchanged, and may be empty.
base::Result<std::string> ResolveAddress(std::string_view address);

// The first peer, in list order, whose resolved address accepts a TCP connection within 10 s;
// when it does not, each address its host name resolves to is tried with the peer's port.
// Failures on the way are logged at the debug level.
base::Result<std::string> GetValidPeer(const std::vector<std::string>& peers);

namespace internal {
// The single IPv4 address of the interface, else its single IPv6 address.
base::Result<std::string> resolveInterfaceAddr(const std::string& name);
// A TCP connection to "host:port" (the first address of a host name) within 10 s, closed at
// once.
base::Status checkPeer(const std::string& address);
}  // namespace internal

}  // namespace quorvessa::ip
