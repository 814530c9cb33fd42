// A server on a free loopback port and a raw blocking client, for the tests of this room.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server/server.h"

namespace http::testing {

// Waits on the calling coroutine's executor.
inline Task<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

class TestServer {
 public:
  explicit TestServer(HandlerPtr h, std::function<void(Server&)> configure = {},
                      std::function<ListenerPtr(ListenerPtr)> wrap = {}) {
    server.Handler = std::move(h);
    server.Workers = 2;
    if (configure) {
      configure(server);
    }
    auto l = Listen("127.0.0.1:0");
    listener = wrap ? wrap(*l) : *l;
    addr = listener->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread = std::thread([this] { result = server.Serve(listener); });
  }
  ~TestServer() {
    (void)server.Close();
    thread.join();
  }
  Server server;
  ListenerPtr listener;
  std::string addr;
  int port = 0;
  base::Status result;
  std::thread thread;
};

// A test's stage over a listener: all but what the test changes is the inner listener's.
class TestStage : public Listener {
 public:
  explicit TestStage(ListenerPtr l) : l_(std::move(l)) {}
  std::string Addr() const override { return l_->Addr(); }
  base::Status Close() override { return l_->Close(); }
  bool Closed() const override { return l_->Closed(); }
  int NativeHandle() const override { return l_->NativeHandle(); }
  void OnAccept(int fd) const override { l_->OnAccept(fd); }
  std::optional<Task<base::Status>> Prepare(ConnPreamble& c) const override {
    return l_->Prepare(c);
  }

 private:
  ListenerPtr l_;
};

// Accepted sockets get a small send buffer, so that large writes find them full.
class SmallSendBuffer final : public TestStage {
 public:
  using TestStage::TestStage;
  void OnAccept(int fd) const override {
    int size = 8192;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    TestStage::OnAccept(fd);
  }
};

// Records the connection states the hook reports.
struct StateLog {
  std::mutex mu;
  std::vector<std::string> states;
  ConnStateHook Hook() {
    return [this](const ConnPtr&, ConnState s) {
      std::lock_guard lock(mu);
      states.emplace_back(ConnStateName(s));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return states;
  }
};

// A blocking client connection; `rcvbuf` > 0 gives it that small a receive window, so that the
// server's large writes find the socket full.
inline int Dial(int port, int timeoutMs = 5000, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The blocking calls below go on after EINTR: with the io_uring back-end the kernel interrupts
// the thread that submitted a worker's operations (a post from this thread submits them) to
// complete them, and calls with a time-out then fail with EINTR.
inline ssize_t Recv(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes, the time-out passes or `until` appears `count` times.
inline std::string ReadAll(int fd, std::string_view until = {}, int count = 1) {
  std::string out;
  char buf[8192];
  while (true) {
    if (!until.empty()) {
      int seen = 0;
      for (size_t p = out.find(until); p != std::string::npos; p = out.find(until, p + 1)) {
        seen++;
      }
      if (seen >= count) {
        return out;
      }
    }
    ssize_t n = Recv(fd, buf, sizeof buf);
    if (n <= 0) {
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// True when the peer closed (EOF) within the socket's receive time-out.
inline bool ClosedByPeer(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = Recv(fd, buf, sizeof buf);
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      return errno == ECONNRESET;
    }
  }
}

// The Debian package of each program the tests run (scripts/install-deps.sh installs them).
inline std::string_view PackageOf(std::string_view program) {
  static constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
      {"curl", "curl"},       {"nghttp", "nghttp2-client"}, {"h2load", "nghttp2-client"},
      {"openssl", "openssl"}, {"nginx", "nginx"},           {"timeout", "coreutils"},
  };
  for (const auto& [name, package] : kPackages) {
    if (name == program) {
      return package;
    }
  }
  return program;
}

// Whether `program` is on PATH; when it is not, the running test fails naming the package to
// install (a missing peer never skips a test).
inline bool RequireProgram(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string file = std::string(dirs.substr(0, colon)) + "/" + std::string(program);
    if (::access(file.c_str(), X_OK) == 0) {
      return true;
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  ADD_FAILURE() << program << " is not installed: install the Debian package " << PackageOf(program)
                << " (scripts/install-deps.sh does)";
  return false;
}

// Runs a shell command (a real client: curl, nghttp, openssl, optionally behind `timeout N`) and
// returns its output and errors. A missing program fails the test, naming its package.
inline std::string Shell(const std::string& cmd) {
  std::string_view words(cmd);
  if (words.starts_with("timeout ")) {
    if (!RequireProgram("timeout")) {
      return "";
    }
    words.remove_prefix(words.find(' ') + 1);
    words.remove_prefix(std::min(words.size(), words.find(' ') + 1));  // its limit
  }
  if (!RequireProgram(words.substr(0, words.find(' ')))) {
    return "";
  }
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

inline std::string RoundTrip(int port, std::string_view request, std::string_view until = {}) {
  int fd = Dial(port);
  SendAll(fd, request);
  std::string out = ReadAll(fd, until);
  ::close(fd);
  return out;
}

}  // namespace http::testing
