// qv-peer-keeper: what a test's peer process runs under. The test starts it (through
// test::peerprocess::Process) with one end of a socket pair as descriptor 3 and the peer's own
// descriptors from 4 on; it forks the peer and stays its parent until the peer and everything
// the peer left are gone:
//
//   qv-peer-keeper [-C dir] [-f target]... -- program args...
//
// The n-th -f names the number in the peer of descriptor 3 + n; the peer gets no other. The
// environment is the peer's.
//
// The peer runs in a process group of its own and dies with the keeper (PR_SET_PDEATHSIG: the
// keeper has one thread, which lives until the peer is reaped). The keeper is the child
// sub-reaper of everything the peer starts, so what the peer forks and leaves behind (a daemon's
// workers, a script's background jobs) becomes the keeper's child. The keeper ends all of it
// with SIGKILL when the peer exits, when the test asks (it shuts its end of the socket down), or
// when the test process ends however it ends: the kernel closes the test's end then, whichever
// of the test's threads started the peer. It tells the test the peer's PID at once and the
// peer's wait status at the end, each as one int32 message.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kChannel = 3;
constexpr int kFirstSource = 4;

void Send(int32_t value) { (void)send(kChannel, &value, sizeof value, MSG_NOSIGNAL); }

// The PIDs of this process's children: the kernel's list where it keeps one, otherwise every
// process whose parent is this one.
std::vector<pid_t> Children(pid_t self) {
  std::vector<pid_t> out;
  const std::string list = "/proc/self/task/" + std::to_string(self) + "/children";
  if (FILE* f = std::fopen(list.c_str(), "re")) {
    for (long pid; std::fscanf(f, "%ld", &pid) == 1;) {
      out.push_back(static_cast<pid_t>(pid));
    }
    std::fclose(f);
    return out;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return out;
  }
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) {
      continue;
    }
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
      continue;
    }
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return out;
}

[[noreturn]] void RunPeer(pid_t keeper, const char* dir, const std::vector<int>& targets,
                          char** argv) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != keeper) {
    _exit(1);  // the keeper died before the signal was set
  }
  // Out of the way of every number asked for first, then onto them; nothing else stays open.
  int top = kFirstSource + static_cast<int>(targets.size());
  for (int t : targets) {
    top = std::max(top, t + 1);
  }
  std::vector<int> moved;
  for (size_t i = 0; i < targets.size(); i++) {
    moved.push_back(fcntl(kFirstSource + static_cast<int>(i), F_DUPFD_CLOEXEC, top));
  }
  for (size_t i = 0; i < targets.size(); i++) {
    if (moved[i] < 0 || dup2(moved[i], targets[i]) < 0) {
      _exit(126);
    }
  }
  std::vector<int> kept = targets;
  std::sort(kept.begin(), kept.end());
  unsigned from = 0;
  for (int t : kept) {
    if (static_cast<unsigned>(t) > from) {
      syscall(SYS_close_range, from, static_cast<unsigned>(t) - 1, 0);
    }
    from = static_cast<unsigned>(t) + 1;
  }
  syscall(SYS_close_range, from, ~0U, 0);
  if (dir != nullptr && chdir(dir) != 0) {
    dprintf(2, "qv-peer-keeper: cannot enter %s: %s\n", dir, std::strerror(errno));
    _exit(126);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(argv[0], argv);
  dprintf(2, "qv-peer-keeper: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  std::vector<int> targets;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
    if (i + 1 < argc && std::strcmp(argv[i], "-C") == 0) {
      dir = argv[++i];
    } else if (i + 1 < argc && std::strcmp(argv[i], "-f") == 0) {
      targets.push_back(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "qv-peer-keeper: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: qv-peer-keeper [-C dir] [-f target]... -- program args...\n");
    return 2;
  }
  char** program = argv + i + 1;

  // Children's ends and the signals that ask the keeper to end everything arrive through a
  // signalfd; the peer unblocks them before it runs.
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    sigaddset(&watched, sig);
  }
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  signal(SIGCHLD, SIG_DFL);  // a test that ignores it would have its children reaped unseen
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  fcntl(kChannel, F_SETFD, FD_CLOEXEC);
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  const pid_t self = getpid();
  const pid_t peer = fork();
  if (peer == 0) {
    RunPeer(self, dir, targets, program);
  }
  if (peer < 0) {
    Send(-errno);
    return 1;
  }
  setpgid(peer, peer);
  Send(peer);
  for (size_t k = 0; k < targets.size(); k++) {
    close(kFirstSource + static_cast<int>(k));
  }

  // Until the peer exits or the keeper is told to end it.
  for (bool end = false; !end;) {
    pollfd fds[2] = {{kChannel, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents != 0) {
      char buf[16];
      const ssize_t n = recv(kChannel, buf, sizeof buf, MSG_DONTWAIT);
      end = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == sizeof info) {
      end = end || info.ssi_signo != SIGCHLD;
    }
    // Has the peer ended? It stays a zombie, holding its PID and group, until its group is
    // killed below.
    siginfo_t exited{};
    if (waitid(P_PID, static_cast<id_t>(peer), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        exited.si_pid == peer) {
      end = true;
    }
    // Orphans that ended while the peer runs.
    for (pid_t c : Children(self)) {
      if (c != peer) {
        waitpid(c, nullptr, WNOHANG);
      }
    }
  }

  // The peer's group, then every child until none is left: each process that dies hands its
  // own children to the keeper, so the list is read again after every exit.
  kill(-peer, SIGKILL);
  kill(peer, SIGKILL);
  int32_t status = W_EXITCODE(0, SIGKILL);
  for (;;) {
    for (pid_t c : Children(self)) {
      kill(c, SIGKILL);
    }
    int st = 0;
    const pid_t c = waitpid(-1, &st, 0);
    if (c == peer) {
      status = st;
    } else if (c < 0 && errno != EINTR) {
      break;
    }
  }
  Send(status);
  return 0;
}
