#include "test/peerprocess/peer_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/testing/testing.h"

namespace test::peerprocess {
namespace {

using namespace std::chrono_literals;

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The PIDs a script wrote to `path`, one a line, once it wrote `n` of them.
std::vector<pid_t> WaitForPids(const std::string& path, size_t n) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 200 && pids.size() < n; i++) {
    std::this_thread::sleep_for(50ms);
    pids.clear();
    std::istringstream in(base::ReadFile(path).value_or(""));
    for (pid_t p; in >> p;) {
      pids.push_back(p);
    }
  }
  return pids;
}

TEST(Process, EndsEverythingTheProgramStartedWhenItEnds) {
  // Background jobs of a script: one in the script's process group, one in a session of its
  // own, and one whose parent exited at once (a daemon's double fork).
  const std::string jobs =
      "sleep 300 & echo $! >> pids; setsid sleep 300 & echo $! >> pids; "
      "(sleep 300 & echo $! >> pids); ";
  struct Case {
    const char* how;
    const char* rest;  // what the script does after starting them
    std::function<std::optional<int>(Process&)> end;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"killed", "wait",
       [](Process& p) {
         p.Kill();
         return p.WaitExit(0s);
       },
       -1},
      {"terminated", "wait", [](Process& p) { return p.Terminate(10s); }, -1},
      {"exiting", "exit 3", [](Process& p) { return p.WaitExit(10s); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    ASSERT_TRUE(dir.Make("/tmp/qv-peerprocess-"));
    Process p;
    ASSERT_TRUE(p.Start(Command{
        .Args = {"/bin/sh", "-c", jobs + c.rest}, .Dir = dir.Path(), .Log = dir.Path() + "/log"}));
    const auto pids = WaitForPids(dir.Path() + "/pids", 3);
    ASSERT_EQ(pids.size(), 3u) << p.LogTail();
    EXPECT_EQ(c.end(p), c.want);
    EXPECT_FALSE(p.Running());
    for (pid_t pid : pids) {
      EXPECT_TRUE(Gone(pid)) << pid;
    }
  }
}

TEST(Process, OutlivesTheThreadThatStartedIt) {
  TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-peerprocess-"));
  const std::string log = dir.Path() + "/log";
  Process p;
  // The thread ends once the program runs (a parent-death signal is set before the exec).
  std::thread starter([&] {
    ASSERT_TRUE(p.Start({"/bin/sh", "-c", "echo up; exec sleep 30"}, {}, log));
    ASSERT_TRUE(test::Eventually([&] { return p.LogTail() == "up\n"; }));
  });
  starter.join();
  const pid_t pid = p.Pid();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.Running());
  EXPECT_FALSE(Gone(pid));
  p.Kill();
  EXPECT_TRUE(Gone(pid));
}

TEST(Process, TellsHowTheProgramEnded) {
  struct Case {
    const char* script;
    int exit;  // WaitExit
    int code;  // ExitCode of the wait status
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 3},
      {"kill -TERM $$", -1, 128 + SIGTERM},
      {"kill -KILL $$", -1, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Process p;
    ASSERT_TRUE(p.Start({"/bin/sh", "-c", c.script}, {}, ""));
    auto status = p.WaitStatus(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCode(*status), c.code);
    EXPECT_EQ(p.WaitExit(0s), c.exit);  // again, at once, once it has ended
    EXPECT_EQ(p.Pid(), -1);
  }
}

TEST(Process, HandsOnlyTheDescriptorsItIsGiven) {
  TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-peerprocess-"));
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // not close-on-exec
  int given[2];
  ASSERT_EQ(pipe(given), 0);
  // Which of the standard descriptors, the test's pipe and 7 the shell has open.
  const std::string open = base::Sprintf(
      "for n in 0 1 2 %d %d 7; do [ -e /proc/$$/fd/$n ] && printf '%%s ' $n; done; echo", leaked[0],
      leaked[1]);
  auto r = RunToEnd({"/bin/sh", "-c", open}, {}, dir.Path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "0 1 2 \n");

  Process p;
  ASSERT_TRUE(p.Start(Command{.Args = {"/bin/sh", "-c", open + "; echo hi >&7"},
                              .Log = dir.Path() + "/log",
                              .Fds = {{7, given[1]}}}));
  close(given[1]);
  EXPECT_EQ(p.WaitExit(10s), 0);
  EXPECT_EQ(base::ReadFile(dir.Path() + "/log").value_or(""), "0 1 2 7 \n");
  char buf[8] = {};
  EXPECT_EQ(read(given[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "hi\n");
  for (int fd : {leaked[0], leaked[1], given[0]}) {
    close(fd);
  }
}

TEST(Process, DoesNotStartAProgramThatIsNotThere) {
  Process p;
  EXPECT_FALSE(p.Start({"/nonexistent/program"}, {}, ""));
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.WaitExit(0s), std::nullopt);
}

}  // namespace
}  // namespace test::peerprocess
