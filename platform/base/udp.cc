#include "platform/base/udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fmt.h"

namespace base {

namespace {

// "host:port" or "[host]:port"; false without a port.
bool SplitAddress(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

}  // namespace

Result<UDPConn> UDPConn::Dial(std::string_view address) {
  std::string host, port;
  if (!SplitAddress(address, host, port)) {
    return Errorf("dial udp %s: address %s: missing port in address", address, address);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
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
  if (send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    return Errorf("write udp %s: %s", address_, std::strerror(errno));
  }
  return Ok();
}

}  // namespace base
