#include "test/peerprocess/peer_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <utility>

#include "platform/base/file.h"

extern char** environ;

namespace test::peerprocess {

Process::~Process() { Kill(); }

base::Status Process::Start(std::vector<std::string> args, std::vector<std::string> env,
                            std::string logPath, std::vector<std::pair<int, int>> fds) {
  if (args.empty() || access(args[0].c_str(), X_OK) != 0) {
    return base::NewError("no program to start");
  }
  logPath_ = std::move(logPath);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; e++) {
    envStrings.emplace_back(*e);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    return base::ErrnoError(errno, "fork");
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(1);
    }
    int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, 0);
    }
    // Out of the way of the numbers asked for first, then onto them.
    for (auto& [target, source] : fds) {
      source = fcntl(source, F_DUPFD_CLOEXEC, 100);
    }
    for (const auto& [target, source] : fds) {
      if (source < 0 || dup2(source, target) < 0) {
        _exit(126);
      }
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  return base::Ok();
}

bool Process::Running() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Kill() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<int> Process::Terminate(base::Duration limit) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  kill(pid_, SIGTERM);
  if (auto status = WaitExit(limit)) {
    return status;
  }
  Kill();
  return std::nullopt;
}

std::optional<int> Process::WaitExit(base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::string Process::LogTail(size_t lines) const {
  const std::string text = base::ReadFile(logPath_).value_or("");
  size_t pos = text.size();
  while (lines > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) {
      return text;
    }
    lines--;
  }
  return text.substr(pos == text.size() ? pos : pos + 1);
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

base::Status TempDir::Make(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::ErrnoError(errno, "mkdtemp");
  }
  path_ = tmpl;
  return base::Ok();
}

namespace {

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// The range the kernel takes the source ports of outgoing connections from.
std::pair<int, int> EphemeralRange() {
  int low = 32768;
  int high = 60999;
  const std::string text = base::ReadFile("/proc/sys/net/ipv4/ip_local_port_range").value_or("");
  std::sscanf(text.c_str(), "%d %d", &low, &high);
  return {low, high};
}

}  // namespace

std::vector<int> FreePortRuns(size_t n, int width) {
  // Below 10000 are fixed ports.
  const auto [low, high] = EphemeralRange();
  const int tail = width - 1;
  std::vector<std::pair<int, int>> spans;  // first and last first port of a run
  if (low - 1 - tail >= 10000) {
    spans.emplace_back(10000, low - 1 - tail);
  }
  if (high + 1 <= 65535 - tail) {
    spans.emplace_back(std::max(high + 1, 10000), 65535 - tail);
  }
  if (spans.empty()) {
    spans.emplace_back(10000, 65535 - tail);  // a range that leaves nothing outside it
  }
  int size = 0;
  for (const auto& [first, last] : spans) {
    size += last - first + 1;
  }
  std::vector<int> ports;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> draw(0, size - 1);
  for (int attempt = 0; attempt < 10000 && ports.size() < n; attempt++) {
    int port = draw(random);
    for (const auto& [first, last] : spans) {
      if (port <= last - first) {
        port += first;
        break;
      }
      port -= last - first + 1;
    }
    bool ok =
        std::none_of(ports.begin(), ports.end(), [&](int p) { return std::abs(p - port) <= tail; });
    for (int k = 0; ok && k < width; k++) {
      ok = PortFree(port + k);
    }
    if (ok) {
      ports.push_back(port);
    }
  }
  return ports;
}

std::vector<int> FreePorts(size_t n) { return FreePortRuns(n, 1); }

base::Status WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::ErrnoError(errno, "open " + path);
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      int err = errno;
      close(fd);
      return base::ErrnoError(err, "write " + path);
    }
    off += size_t(n);
  }
  close(fd);
  return base::Ok();
}

base::Result<Finished> RunToEnd(std::vector<std::string> argv, std::vector<std::string> env,
                                const std::string& dir) {
  std::string outPath = dir + "/stdout";
  std::string errPath = dir + "/stderr";
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
      out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
  };
  // A sanitizer build's tests hand their options (suppressions, halt_on_error) to the programs
  // they run, so that a child is judged as the test is.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::string prefix = std::string(name) + "=";
    bool given = std::any_of(env.begin(), env.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    if (value != nullptr && !given) {
      env.push_back(prefix + value);
    }
  }
  std::vector<char*> cargv = pointers(argv);
  std::vector<char*> cenv = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return base::Error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  Finished f;
  f.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  f.out = base::ReadFile(outPath).value_or("");
  f.err = base::ReadFile(errPath).value_or("");
  return f;
}

}  // namespace test::peerprocess
