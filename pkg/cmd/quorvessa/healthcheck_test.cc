// healthcheck-node against a ping entry point on the fixed port 4545 of the loopback addresses:
// one that answers 200, one that answers 503, and none at all.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test/peerprocess/peer_process.h"

namespace {

using ::testing::StartsWith;

constexpr uint16_t kPingPort = 4545;

// Answers every request on 127.0.0.1:4545 and [::1]:4545 with `status`, then closes.
class PingServer {
 public:
  // Both sockets are listening before the thread starts, so a client that connects right after
  // construction is queued by the kernel even if Serve has not polled yet.
  explicit PingServer(std::string status) : status_(std::move(status)) {
    int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(kPingPort);
    inet_pton(AF_INET, "127.0.0.1", &a4.sin_addr);
    Listen(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(kPingPort);
    a6.sin6_addr = in6addr_loopback;
    Listen(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    thread_ = std::thread([this] { Serve(); });
  }
  // The sockets are closed only after the join, so the thread cannot poll a closed descriptor, and
  // the port is free once the destructor returns.
  ~PingServer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      ::close(fd);
    }
  }

 private:
  void Listen(int fd, sockaddr* addr, socklen_t size) {
    // The server closes its connections first, which can leave them in TIME_WAIT; without this
    // option the next PingServer in the same test could fail to bind.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, addr, size) != 0 || ::listen(fd, 8) != 0) {
      ADD_FAILURE() << "cannot listen on port " << kPingPort << ": " << std::strerror(errno);
    }
    fds_.push_back(fd);
  }

  // Runs on thread_. Only stop_ changes while it runs, hence the atomic; status_ and fds_ are
  // complete before the thread exists.
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> polls;
      for (int fd : fds_) {
        polls.push_back({fd, POLLIN, 0});
      }
      // The 50 ms limit bounds how long an idle server takes to notice stop_. A timeout and a poll
      // error both go back to that check.
      if (::poll(polls.data(), polls.size(), 50) <= 0) {
        continue;
      }
      for (const auto& p : polls) {
        if ((p.revents & POLLIN) == 0) {
          continue;
        }
        int conn = ::accept(p.fd, nullptr, nullptr);
        if (conn < 0) {
          continue;
        }
        // The headers may arrive in several pieces, so it reads until the blank line that ends
        // them. Closing with unread input could reset the connection before the client sees the
        // answer.
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) {
            break;
          }
          in.append(buf, static_cast<size_t>(n));
        }
        std::string out =
            "HTTP/1.1 " + status_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    }
  }

  std::string status_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// timeout exits with 124 when its 60 seconds run out, so a hung command fails the status checks.
// If the run itself fails, a default Finished is returned and the test goes on.
test::peerprocess::Finished Healthcheck(const std::string& dir) {
  auto o =
      test::peerprocess::RunToEnd({"/usr/bin/timeout", "60", QUORVESSA_BINARY, "healthcheck-node"},
                                  {"HOME=" + dir, "PATH=/usr/bin:/bin"}, dir);
  EXPECT_TRUE(o) << o.error().Message();
  return o.value_or(test::peerprocess::Finished{});
}

TEST(HealthcheckNode, PingAnswers) {
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-healthcheck-"));
  {
    // Each server lives in its own block, so its port is released before the next step; the last
    // run finds nobody listening.
    PingServer ok("200 OK");
    auto o = Healthcheck(dir.Path());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "OK: http://:4545/ping\n");
  }
  {
    PingServer unavailable("503 Service Unavailable");
    auto o = Healthcheck(dir.Path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Bad healthcheck-node status: 503 Service Unavailable\n");
  }
  auto o = Healthcheck(dir.Path());
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out,
              StartsWith("Unable to call healthcheck-node: Head \"http://:4545/ping\": dial tcp "));
  EXPECT_EQ(o.err, "");
}

}  // namespace
