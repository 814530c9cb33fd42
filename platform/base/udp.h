// Datagram sockets as Go's net.Dial("udp", address) gives them: connected to one peer, so that
// each Write is one datagram to it. The push metrics clients send with these.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

class UDPConn {
 public:
  // Resolves "host:port" ("[ipv6]:port") and connects a socket to the first address found.
  // Errors read as Go's: "dial udp x:1: lookup x: Name or service not known".
  static Result<UDPConn> Dial(std::string_view address);

  UDPConn(UDPConn&& o) noexcept : fd_(o.fd_), address_(std::move(o.address_)) { o.fd_ = -1; }
  UDPConn& operator=(UDPConn&& o) noexcept;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;
  ~UDPConn();

  // Sends one datagram. A peer that refused an earlier datagram (ICMP port unreachable) makes
  // a later write fail with "write udp <address>: connection refused".
  Status Write(std::string_view datagram);

 private:
  UDPConn(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_ = -1;
  std::string address_;
};

}  // namespace base
