/*
 * Runs peer programs through a helper process and talks to it over one socket pair. Start spawns
 * the helper, hands it the descriptors, arguments and environment, and waits for its first
 * message, the program's PID. From then on Reap is the place where an end is noticed: the waiting,
 * signalling and killing methods go through it, and it resets the PIDs and the socket and stores
 * the wait status for later calls. RunToEnd builds on this for programs that run to completion,
 * and the port functions draw random candidates and probe them with bind.
 */
#include "test/peerprocess/peer_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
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
#include "platform/base/fmt.h"

extern char** environ;

namespace test::peerprocess {

namespace {

constexpr const char* kKeeper = QV_PEER_KEEPER;

// The descriptors a test opened for a child, closed when the start is over.
class OwnedFds {
 public:
  ~OwnedFds() { CloseAll(); }
  // Passes a negative number through without storing it, so a caller can wrap an open call and
  // still test the result.
  int Add(int fd) {
    if (fd >= 0) {
      fds_.push_back(fd);
    }
    return fd;
  }
  // Clears the list after closing, so the destructor does not close the same numbers again when
  // they may already belong to other descriptors.
  void CloseAll() {
    for (int fd : fds_) {
      close(fd);
    }
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

}  // namespace

Process::~Process() { Kill(); }

base::Status Process::Start(std::vector<std::string> args, std::vector<std::string> env,
                            std::string logPath, std::vector<std::pair<int, int>> fds) {
  return Start(Command{.Args = std::move(args),
                       .Env = std::move(env),
                       .Log = std::move(logPath),
                       .Fds = std::move(fds)});
}

// Reusable: a program still running from an earlier Start is killed first and its status
// forgotten. The later steps depend on their order: copy the descriptors, spawn, close our copies,
// then wait for the PID.
base::Status Process::Start(Command command) {
  Kill();
  status_.reset();
  if (command.Args.empty() || access(command.Args[0].c_str(), X_OK) != 0) {
    return base::Errorf("cannot run %q: no such program",
                        command.Args.empty() ? "" : command.Args[0]);
  }
  if (access(kKeeper, X_OK) != 0) {
    return base::Errorf("%s is missing: build the qv-peer-keeper target", kKeeper);
  }
  logPath_ = command.Log;
  OwnedFds owned;
  const int null = owned.Add(open("/dev/null", O_RDWR | O_CLOEXEC));
  // Without a log path this is the same descriptor as null, which is already owned and must not be
  // added twice.
  const int log =
      command.Log.empty()
          ? null
          : owned.Add(open(command.Log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (null < 0 || log < 0) {
    return base::ErrnoError(errno, "open " + command.Log);
  }
  // {number in the program, the test's descriptor}: the standard ones unless asked otherwise.
  std::vector<std::pair<int, int>> fds = {{0, null}, {1, log}, {2, log}};
  // An entry for a number replaces the earlier one, so {1, out} takes the place of {1, log}, and
  // of two entries for the same number the last wins.
  for (const auto& [target, source] : command.Fds) {
    std::erase_if(fds, [&](const auto& f) { return f.first == target; });
    fds.emplace_back(target, source);
  }
  int pair[2];
  // Packets keep their boundaries, so the PID and the later wait status arrive as separate
  // messages. Our end, pair[0], is not in owned because it outlives this call as channel_; a
  // failed spawn has to close it by hand.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::ErrnoError(errno, "socketpair");
  }
  owned.Add(pair[1]);

  // The keeper gets /dev/null as 0, 1 and 2, its end of the pair as 3 and the program's
  // descriptors from 4 on, and nothing else: copies above those numbers first, so that no
  // move overwrites a descriptor still to be moved.
  const int first = 4;
  // With the three standard entries this is 7: targets are 0 to 6 and copies start at 7. One more
  // descriptor, say for 7 in the program, makes it 8, and that descriptor travels as 7 in the
  // keeper.
  const int above = first + static_cast<int>(fds.size());
  std::vector<std::string> argv = {kKeeper};
  if (!command.Dir.empty()) {
    argv.insert(argv.end(), {"-C", command.Dir});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy never has the target's number, so dup2 really duplicates and the result loses
  // close-on-exec, while the copy itself keeps it.
  auto moveTo = [&](int source, int target) {
    const int copy = owned.Add(fcntl(source, F_DUPFD_CLOEXEC, above));
    posix_spawn_file_actions_adddup2(&actions, copy, target);
    return copy >= 0;
  };
  bool moved = moveTo(null, 0) && moveTo(null, 1) && moveTo(null, 2) && moveTo(pair[1], 3);
  for (size_t i = 0; i < fds.size() && moved; i++) {
    moved = moveTo(fds[i].second, first + static_cast<int>(i));
    // The n-th -f names the number that the descriptor at 4 + n (from 0) gets in the program, so
    // these arguments must stay in the order of the moves.
    argv.insert(argv.end(), {"-f", std::to_string(fds[i].first)});
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, above);
  argv.push_back("--");
  argv.insert(argv.end(), command.Args.begin(), command.Args.end());
  std::vector<std::string> env;
  if (!command.OwnEnvironment) {
    for (char** e = environ; *e != nullptr; e++) {
      env.emplace_back(*e);
    }
  }
  env.insert(env.end(), command.Env.begin(), command.Env.end());
  // The pointers lead into the strings of the vector passed in, so argv and env must be complete
  // before this is called and stay unchanged until the spawn.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
      out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> cargv = pointers(argv);
  std::vector<char*> cenv = pointers(env);
  // Its own process group: a terminal's Ctrl-C reaches the test, whose end ends the keeper.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t keeper = -1;
  const int rc =
      moved ? posix_spawn(&keeper, kKeeper, &actions, &attr, cargv.data(), cenv.data()) : errno;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close(pair[0]);
    return base::Errorf("cannot start %s: %s", kKeeper, std::strerror(rc));
  }
  keeper_ = keeper;
  channel_ = pair[0];
  // Our copy of the keeper's end closed, the pair tells when the keeper is gone.
  owned.CloseAll();
  // A positive number is the program's PID, a negative one the negated errno of a failed start.
  // Zero bytes mean the keeper closed its end without reporting.
  int32_t pid = 0;
  ssize_t n;
  while ((n = recv(channel_, &pid, sizeof pid, 0)) < 0 && errno == EINTR) {
  }
  if (n != sizeof pid || pid <= 0) {
    const int err = n == sizeof pid ? -pid : 0;
    Reap(std::chrono::seconds(10));
    return err != 0 ? base::ErrnoError(err, "fork " + command.Args[0])
                    : base::Errorf("%s ended before it started %s", kKeeper, command.Args[0]);
  }
  pid_ = pid;
  return base::Ok();
}

// A limit of 0 makes this a plain check. True also when there is no keeper, either because none
// was started or because it was reaped before; status_ tells these apart.
bool Process::Reap(base::Duration limit) {
  if (keeper_ <= 0) {
    return true;
  }
  // The keeper's last word, the program's wait status, comes once everything has ended.
  pollfd p{channel_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll takes an int of milliseconds, and a year is about 31.5 billion. Long waits therefore go
    // in slices of a minute, and a slice that runs out ends the wait only if no more than a minute
    // was left when it began.
    const auto wait = std::clamp<int64_t>(left.count(), 0, 60'000);
    const int ready = poll(&p, 1, static_cast<int>(wait));
    if (ready > 0) {
      break;
    }
    if ((ready < 0 && errno != EINTR) || (ready == 0 && left.count() <= 60'000)) {
      return false;
    }
  }
  // poll also wakes when the keeper is gone without a report; recv then writes nothing and this
  // value stands.
  int32_t status = W_EXITCODE(0, SIGKILL);  // a keeper killed from outside tells nothing
  (void)recv(channel_, &status, sizeof status, MSG_DONTWAIT);
  while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(channel_);
  channel_ = -1;
  keeper_ = -1;
  pid_ = -1;
  status_ = status;
  return true;
}

// Not a pure query: when the end has been reported, this call reaps the keeper, after which Pid()
// gives -1.
bool Process::Running() { return keeper_ > 0 && !Reap(base::Duration(0)); }

void Process::Kill() {
  if (keeper_ <= 0) {
    return;
  }
  // The keeper ends everything when our end of the pair closes for writing.
  shutdown(channel_, SHUT_WR);
  Reap(std::chrono::hours(24 * 365));
}

void Process::Signal(int sig, bool group) {
  // Reaping first keeps a signal from going to the PID of a program whose end has already been
  // reported. A negative PID addresses the process group.
  if (keeper_ > 0 && pid_ > 0 && !Reap(base::Duration(0))) {
    kill(group ? -pid_ : pid_, sig);
  }
}

// A program that has already ended gets no signal, and WaitExit returns its stored status at once.
std::optional<int> Process::Terminate(base::Duration limit) {
  Signal(SIGTERM);
  if (auto status = WaitExit(limit)) {
    return status;
  }
  Kill();
  return std::nullopt;
}

std::optional<int> Process::WaitStatus(base::Duration limit) {
  if (!Reap(limit)) {
    return std::nullopt;
  }
  return status_;
}

std::optional<int> Process::WaitExit(base::Duration limit) {
  auto status = WaitStatus(limit);
  if (!status) {
    return std::nullopt;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

int ExitCode(int waitStatus) {
  // SIGTERM is 15, so a program ended by it gives 143.
  return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
}

std::string Process::LogTail(size_t lines) const {
  const std::string text = base::ReadFile(logPath_).value_or("");
  size_t pos = text.size();
  while (lines > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    // The log has fewer line breaks than asked for, so all of it is returned.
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

// SO_REUSEADDR is left unset, so a port with connections in TIME_WAIT counts as taken. The probe's
// socket is closed again, so nothing reserves the port afterwards.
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
  // These values stay in force when the kernel's setting cannot be read or parsed.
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
  // A run starting at p ends at p + tail. With width 3 and the range 32768 to 60999, first ports
  // may be 10000 to 32765 or 61000 to 65533.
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
    // One draw covers the spans laid end to end, so each first port is equally likely. With width
    // 1 and the range 32768 to 60999 the first span holds 22768 ports: a draw of 22770 passes it,
    // leaves 2 and becomes 61002.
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
  // write may take only part of the text, so the loop goes on from where it stopped.
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      // Saved first, since close may change errno.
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
  const std::string outPath = dir + "/stdout";
  const std::string errPath = dir + "/stderr";
  // A sanitizer build's tests hand their options (suppressions, halt_on_error) to the programs
  // they run, so that a child is judged as the test is.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::string prefix = std::string(name) + "=";
    // A value the caller passed in env wins over the test's own.
    bool given = std::any_of(env.begin(), env.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    if (value != nullptr && !given) {
      env.push_back(prefix + value);
    }
  }
  OwnedFds owned;
  const int out = owned.Add(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const int err = owned.Add(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out < 0 || err < 0) {
    return base::ErrnoError(errno, "open " + (out < 0 ? outPath : errPath));
  }
  // Kept for the error message, because argv is moved into the command below.
  const std::string program = argv.empty() ? "" : argv[0];
  Process p;
  auto started = p.Start(Command{.Args = std::move(argv),
                                 .Env = std::move(env),
                                 .OwnEnvironment = true,
                                 .Dir = dir,
                                 .Fds = {{1, out}, {2, err}}});
  if (!started) {
    return base::Error("cannot start " + program + ": " + started.error().Message());
  }
  owned.CloseAll();
  Finished f;
  // The year stands for no limit. The files are read only after this, when the program and what it
  // started have finished writing.
  const int status = p.WaitStatus(std::chrono::hours(24 * 365)).value_or(W_EXITCODE(0, SIGKILL));
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.out = base::ReadFile(outPath).value_or("");
  f.err = base::ReadFile(errPath).value_or("");
  return f;
}

}  // namespace test::peerprocess
