/*
 * Opens loopback connections that send at most a first piece and then stay silent, and counts how
 * many the peer closes. The caller's vector carries the state between calls: a closed connection's
 * slot becomes -1, which WaitClosed and CloseAll skip.
 */
#include "test/halfopen/halfopen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace test::halfopen {

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<int> Open(int port, size_t n, std::string_view first) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; i++) {
    int fd = Dial(port);
    if (fd < 0) {
      continue;
    }
    if (!first.empty()) {
      (void)send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    }
    // Set after the connect and the send, which thus run in blocking mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  return fds;
}

size_t WaitClosed(std::vector<int>& fds, size_t want, base::Duration limit) {
  // Slots closed by an earlier call count too: with {5, -1, 7} and want 2, one more close is
  // enough.
  size_t closed = std::count(fds.begin(), fds.end(), -1);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (closed < want && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polled;
    for (int fd : fds) {
      if (fd >= 0) {
        polled.push_back({fd, POLLIN, 0});
      }
    }
    // Wakes every 100 ms at the latest to check the limit again.
    if (poll(polled.data(), polled.size(), 100) <= 0) {
      continue;
    }
    for (const pollfd& p : polled) {
      if (p.revents == 0) {
        continue;
      }
      char buf[4096];
      ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        continue;  // the server's part of a handshake
      }
      // Reached on end of stream and on errors such as a reset; both count as closed.
      close(p.fd);
      std::replace(fds.begin(), fds.end(), p.fd, -1);
      closed++;
    }
  }
  return closed;
}

void CloseAll(std::vector<int>& fds) {
  for (int& fd : fds) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
}

}  // namespace test::halfopen
