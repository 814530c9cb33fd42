// A test process that is killed leaves nothing running: qv-peer-fixtures stands for the test,
// starts fixtures (an etcd member, a control node with its own etcd member, nginx, a script with
// background jobs) and is killed with SIGKILL; within 5 s none of the processes below it lives,
// none holds a fixture's folder open, and no port of theirs is bound.
//
// The fixtures' program is started here with posix_spawn, not under the launcher being tested
// (whose keeper would end the program's orphans itself); it ends by itself when our end of its
// standard input closes.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/testing/testing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start = 0;  // since boot, in clock ticks: tells a reused PID apart
  std::string comm;
};

std::optional<Proc> ReadProc(pid_t pid) {
  const std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) {
    return std::nullopt;
  }
  Proc p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> p.state >> p.ppid;
  std::string skip;
  for (int field = 5; field < 22; field++) {  // fields 5 to 21, then starttime
    rest >> skip;
  }
  rest >> p.start;
  return p;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  return out;
}

// Every process below `root`.
std::vector<Proc> Descendants(pid_t root) {
  std::multimap<pid_t, Proc> byParent;
  for (pid_t pid : AllPids()) {
    if (auto p = ReadProc(pid)) {
      byParent.emplace(p->ppid, *p);
    }
  }
  std::vector<Proc> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [first, last] = byParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second.pid);
    }
  }
  return out;
}

bool Alive(const Proc& p) {
  auto now = ReadProc(p.pid);
  return now && now->start == p.start && now->state != 'Z';
}

// "<pid> <comm>: <path>" for every descriptor or working directory of a process below one of
// `dirs`.
std::vector<std::string> Holders(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (pid_t pid : AllPids()) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::vector<std::string> links = {base + "/cwd"};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) {
      links.push_back(e.path().string());
    }
    for (const auto& link : links) {
      const std::string target = std::filesystem::read_symlink(link, ec).string();
      for (const auto& dir : dirs) {
        if (!ec && (target == dir || target.starts_with(dir + "/"))) {
          auto p = ReadProc(pid);
          out.push_back(std::to_string(pid) + " " + (p ? p->comm : "?") + ": " + target);
        }
      }
    }
  }
  return out;
}

// Whether something listens on, or is bound to, 127.0.0.1:port (TIME_WAIT does not count).
bool Bound(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

// qv-peer-fixtures, started and read up to its "ready".
struct Fixtures {
  pid_t pid = -1;
  int in = -1;  // its standard input: it ends when this closes
  std::vector<std::string> dirs;
  std::vector<int> ports;
  std::string error;

  explicit Fixtures(const std::vector<std::string>& names, const std::string& log) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      error = "pipe";
      return;
    }
    std::vector<std::string> args = {QV_PEER_FIXTURES};
    args.insert(args.end(), names.begin(), names.end());
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    if (rc != 0) {
      error = std::string("cannot start ") + QV_PEER_FIXTURES + ": " + std::strerror(rc);
      close(fromChild[0]);
      return;
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + test::Scaled(180s);
    while (out.find("ready\n") == std::string::npos && error.empty()) {
      pollfd p{fromChild[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      char buf[4096];
      ssize_t n = 0;
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = read(fromChild[0], buf, sizeof buf)) <= 0) {
        error = "no \"ready\" from " + std::string(QV_PEER_FIXTURES) + ":\n" + out +
                base::ReadFile(log).value_or("");
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    close(fromChild[0]);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("dir ")) {
        dirs.push_back(line.substr(4));
      } else if (line.starts_with("port ")) {
        ports.push_back(std::stoi(line.substr(5)));
      } else if (line.starts_with("error ")) {
        error = line;
      }
    }
  }

  ~Fixtures() {
    if (in >= 0) {
      close(in);
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string Describe(const std::vector<Proc>& procs) {
  std::string out;
  for (const auto& p : procs) {
    out += base::Sprintf("%d (%s, child of %d) ", p.pid, p.comm, p.ppid);
  }
  return out;
}

TEST(KilledTestProcess, LeavesNoPeerRunning) {
  struct Case {
    const char* how;
    std::vector<std::string> fixtures;
    // The keepers die with the test process too (as when the whole tree is killed): each peer
    // then ends through its own parent-death signal, and a node's etcd member through the
    // node's. A script's background jobs have none: only a keeper ends them.
    bool keepersToo;
  };
  const Case cases[] = {
      {"the test process alone is killed", {"etcd", "node", "nginx", "script"}, false},
      {"the test process and its keepers are killed", {"etcd", "node", "nginx"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string log = std::filesystem::temp_directory_path() /
                            ("qv-peer-fixtures-" + std::to_string(getpid()) + ".log");
    Fixtures f(c.fixtures, log);
    ASSERT_EQ(f.error, "");
    const bool script =
        std::find(c.fixtures.begin(), c.fixtures.end(), "script") != c.fixtures.end();

    // What runs below it: a keeper above each peer, the node's etcd member below the node.
    std::vector<Proc> below;
    auto count = [&](const std::string& comm) {
      return std::count_if(below.begin(), below.end(),
                           [&](const Proc& p) { return p.comm == comm; });
    };
    ASSERT_TRUE(test::Eventually(
        [&] {
          below = Descendants(f.pid);
          return count("sleep") == (script ? 3 : 0);
        },
        10s))
        << Describe(below);
    EXPECT_EQ(count("etcd"), 2) << Describe(below);
    EXPECT_EQ(count("nginx"), 1) << Describe(below);
    const auto node = std::find_if(below.begin(), below.end(), [](const Proc& p) {
      return p.comm.starts_with("quorvessa-test");
    });
    ASSERT_NE(node, below.end()) << Describe(below);
    EXPECT_TRUE(std::any_of(below.begin(), below.end(), [&](const Proc& p) {
      return p.comm == "etcd" && p.ppid == node->pid;
    })) << Describe(below);
    for (int port : f.ports) {
      EXPECT_TRUE(Bound(port)) << port;
    }

    kill(f.pid, SIGSTOP);  // all at once: it cannot end its fixtures in between
    if (c.keepersToo) {
      for (const auto& p : below) {
        if (p.ppid == f.pid) {
          EXPECT_EQ(p.comm, "qv-peer-keeper");
          kill(p.pid, SIGKILL);
        }
      }
    }
    kill(f.pid, SIGKILL);
    waitpid(f.pid, nullptr, 0);
    f.pid = -1;

    std::vector<Proc> alive;
    const bool ended = test::Eventually(
        [&] {
          alive.clear();
          std::copy_if(below.begin(), below.end(), std::back_inserter(alive), Alive);
          return alive.empty();
        },
        5s);
    EXPECT_TRUE(ended) << "still running: " << Describe(alive);
    EXPECT_THAT(Holders(f.dirs), ::testing::IsEmpty());
    for (int port : f.ports) {
      EXPECT_FALSE(Bound(port)) << port;
    }

    // What a killed test leaves: its folders. And what a failure left, which we started.
    for (const auto& p : alive) {
      kill(p.pid, SIGKILL);
    }
    for (const auto& dir : f.dirs) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::remove(log);
  }
}

}  // namespace
