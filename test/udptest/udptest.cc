/*
 * Receives UDP datagrams on a background thread that appends them to a vector under a mutex, while
 * readers copy that vector at once or after waiting on a condition variable. The constructor
 * starts the thread last, once the socket is bound and its port known. The destructor must join
 * the thread before it closes the socket, because the thread still polls it.
 */
#include "test/udptest/udptest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace udptest {

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port; getsockname below reads back which
  // one.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, fd = fd_] {
    char buf[65536];
    while (!stop_.load()) {
      // The loop looks at stop_ between polls, so the 50 ms timeout bounds how long the destructor
      // waits in join.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) < 0 || (p.revents & ~POLLIN) != 0) {
        return;
      }
      if ((p.revents & POLLIN) == 0) {
        continue;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        return;
      }
      std::lock_guard lock(mu_);
      datagrams_.emplace_back(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

Listener::~Listener() {
  stop_.store(true);
  thread_.join();
  close(fd_);
}

std::string Listener::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Listener::Datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

bool Listener::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so `done` must not call the Listener's own methods that lock
  // it.
  return cv_.wait_for(lock, timeout, [&] { return done(datagrams_); });
}

namespace {

std::vector<std::string> SplitLines(const std::vector<std::string>& datagrams) {
  std::vector<std::string> out;
  for (const std::string& d : datagrams) {
    std::istringstream in(d);
    // "a\nb\n" gives "a" and "b": a final newline adds no empty line.
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Listener::Lines() const { return SplitLines(Datagrams()); }

std::vector<std::string> Listener::WaitForLines(size_t count,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return SplitLines(datagrams_).size() >= count; });
  // After a timeout this may hold fewer than `count` lines, and a large datagram can bring more.
  return SplitLines(datagrams_);
}

}  // namespace udptest
