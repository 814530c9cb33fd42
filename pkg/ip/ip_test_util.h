// Loopback peers of the address tests: a listening socket, and a port nothing listens on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace test::ip {

// Binds `ip`:0 and listens; the port it got.
struct Listener {
  explicit Listener(const std::string& ip, int wantPort = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(wantPort));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip;
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd = -1;
  int port = 0;
};

// A port of `ip` that was free a moment ago and is closed now.
inline int ClosedPort(const std::string& ip) {
  Listener l(ip);
  return l.port;
}

}  // namespace test::ip
