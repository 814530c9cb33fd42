/*
 * Dial resolves an address and tries the results in order until a socket connects, and the UDPConn
 * it returns owns that descriptor, sending through it and closing it on destruction.
 */
#include "platform/base/udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fmt.h"
#include "platform/base/net.h"

namespace base {

Result<UDPConn> UDPConn::Dial(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) {
    return Errorf("dial udp %s: %s", address, hp.error().Message());
  }
  std::string host(hp->first), port(hp->second);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host passes null, which without AI_PASSIVE resolves to the loopback address: ":9"
  // dials this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return Errorf("dial udp %s: lookup %s: %s", address, host, gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(found);
      return UDPConn(fd, std::string(address));
    }
    // Saved before close, which may change errno. If no address connects, the error reported is
    // the last one's.
    err = errno;
    close(fd);
  }
  freeaddrinfo(found);
  return Errorf("dial udp %s: %s", address, std::strerror(err));
}

UDPConn& UDPConn::operator=(UDPConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = o.fd_;
    address_ = std::move(o.address_);
    o.fd_ = -1;
  }
  return *this;
}

UDPConn::~UDPConn() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

Status UDPConn::Write(std::string_view datagram) {
  // A datagram goes out whole or not at all, so there is no short write to resume; an empty one
  // returns 0 and counts as sent.
  if (send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    return Errorf("write udp %s: %s", address_, std::strerror(errno));
  }
  return Ok();
}

}  // namespace base
