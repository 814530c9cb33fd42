/*
 * Runs ListenUnixPrivate against real socket files in a temporary folder made anew for each test.
 * Closing a returned descriptor leaves its file behind, which is how the tests make a stale path;
 * one still open counts as served, though nothing here accepts on it. The cases cover replacing a
 * stale file, refusing a served one, and several threads contending for one path.
 */
#include "platform/base/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// True when a connect completes, which needs only a listening socket with room in its backlog, not
// an accept. `path` must be shorter than sun_path; the zeroed struct then terminates it.
bool Answers(const std::string& path) {
  base::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-unix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/api.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(UnixSocketTest, AStaleSocketIsReplacedAndAServedOneIsLeftAlone) {
  auto first = base::ListenUnixPrivate(path_, "socket");
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = base::ListenUnixPrivate(path_, "socket");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("another process serves it"), std::string::npos)
      << second.error().Message();

  close(*first);  // ends without removing its file
  ASSERT_FALSE(Answers(path_));
  auto third = base::ListenUnixPrivate(path_, "socket");
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(Answers(path_));
  close(*third);
  // Nothing of the private folders is left beside the path.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"api.sock"});
}

TEST_F(UnixSocketTest, AServerWhoseBacklogIsFullIsServing) {
  // Bound here rather than by ListenUnixPrivate, which listens with SOMAXCONN: a backlog of 0
  // fills after few connections, and the next non-blocking connect gets EAGAIN.
  base::Fd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server.get(), 0), 0);
  std::deque<base::Fd> waiting;  // Fd does not move
  for (int i = 0; i < 64; i++) {
    waiting.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connect(waiting.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
  }
  auto taken = base::ListenUnixPrivate(path_, "socket");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("another process serves it"), std::string::npos)
      << taken.error().Message();
}

// Servers that take a stale path over at once: one has it, the others are told it is served,
// and none listens on a socket that lost its name to another's.
TEST_F(UnixSocketTest, ServersTakingAPathOverTogetherLeaveOneServing) {
  constexpr int kServers = 8;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    std::vector<int> fds(kServers, -1);
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; i++) {
      servers.emplace_back([&, i] {
        // Each thread spins until all have started, so that the calls overlap.
        ready++;
        while (ready < kServers) {
          std::this_thread::yield();
        }
        auto fd = base::ListenUnixPrivate(path_, "socket");
        // Each thread writes its own element, and the joins come before the reading, so no lock is
        // needed.
        fds[i] = fd ? *fd : -1;
      });
    }
    for (auto& t : servers) {
      t.join();
    }
    // The winner's descriptor stays open until every thread has joined; closed sooner, the path
    // would look stale to a slower thread, and a second one could take it.
    int serving = 0;
    for (int fd : fds) {
      if (fd >= 0) {
        serving++;
        close(fd);  // the file stays, stale, for the next round
      }
    }
    ASSERT_EQ(serving, 1);
  }
}

}  // namespace
