// HTTP/2 clients that never open their flow-control windows: CONNS cleartext connections (prior
// knowledge), each asking for PATH on STREAMS streams at once, reading and dropping what the
// server sends within the first windows and sending no WINDOW_UPDATE. Prints "ready" once every
// connection has had its first frames and a second passed with nothing more, then holds them
// all until its standard input closes. Usage: stall_client PORT CONNS STREAMS PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/h2stall/raw_h2.h"

namespace {

using bench::h2::Connect;
using bench::h2::Frame;
using bench::h2::Literal;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what is there on every connection until none had anything for `quietMs`.
size_t DrainUntilQuiet(const std::vector<int>& fds, int quietMs) {
  std::vector<pollfd> p;
  for (int fd : fds) {
    p.push_back({fd, POLLIN, 0});
  }
  size_t total = 0;
  char buf[65536];
  while (::poll(p.data(), p.size(), quietMs) > 0) {
    for (auto& e : p) {
      if (e.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(e.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          e.fd = -1;  // closed: poll passes over it
        } else {
          total += static_cast<size_t>(n);
        }
      }
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT CONNS STREAMS PATH\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int conns = std::atoi(argv[2]);
  int streams = std::atoi(argv[3]);
  std::string_view path = argv[4];
  std::string opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, {});
  for (int i = 0; i < streams; i++) {
    std::string block = Literal(":method", "GET") + Literal(":scheme", "http") +
                        Literal(":authority", "127.0.0.1") + Literal(":path", path);
    opening += Frame(1, 4 | 1, static_cast<uint32_t>(2 * i + 1), block);
  }
  std::vector<int> fds;
  for (int c = 0; c < conns; c++) {
    int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, opening)) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(fd);
  }
  size_t got = DrainUntilQuiet(fds, 1000);
  std::fprintf(stderr, "%zu bytes read over %d connections\n", got, conns);
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) {
    ::close(fd);
  }
  return 0;
}
