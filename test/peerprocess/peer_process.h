// Peer programs for tests (etcd, pebble, named, nginx, our own nodes): started with their own
// arguments, environment and log file, ended by the test, and never outliving it, however the
// test ends. Also free loopback ports and a private temporary folder that goes away with its
// owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace test::peerprocess {

// What to run.
struct Command {
  // Args[0] is the program's absolute path.
  std::vector<std::string> Args;
  // Added to the test's environment; with `OwnEnvironment` the whole environment.
  std::vector<std::string> Env;
  bool OwnEnvironment = false;
  // Its working directory; empty: the test's.
  std::string Dir;
  // Standard output and error are appended to `Log` (/dev/null when empty); standard input is
  // /dev/null.
  std::string Log;
  // Other descriptors, or others for 0, 1 and 2: {its number in the child, the test's
  // descriptor}. The child gets no descriptor of the test's besides these.
  std::vector<std::pair<int, int>> Fds;
};

// A program a test runs beside it. It runs under a small keeper process (qv-peer-keeper) whose
// only child it is, in a process group of its own. Whatever the program starts stays in reach:
// when the program ends, when the test ends it, or when the test process dies (SIGKILL
// included), the keeper kills the program and everything it left, its forked workers and the
// children those handed on included. It may be started from any thread: what keeps it alive is
// the test process, not the thread that started it.
class Process {
 public:
  Process() = default;
  // Kills the process if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  base::Status Start(Command command);
  // Runs args[0] (an absolute path) with `args`, `env` added to the test's environment, and
  // standard output and error appended to `logPath`. `fds` hands it more descriptors: {its
  // number in the child, the test's descriptor}.
  base::Status Start(std::vector<std::string> args, std::vector<std::string> env,
                     std::string logPath, std::vector<std::pair<int, int>> fds = {});
  // Whether it, or anything it started, still runs (reaps it when it ended).
  bool Running();
  // SIGKILL to it and everything it started, then waits for their end.
  void Kill();
  // SIGTERM, then waits up to `limit` for its end: its exit status (-1 when a signal ended
  // it), or none when it outlived the limit and was killed. The status, when it had ended.
  std::optional<int> Terminate(base::Duration limit);
  // Waits up to `limit` for its end: its exit status (-1 when a signal ended it), or none.
  std::optional<int> WaitExit(base::Duration limit);
  // Waits up to `limit` for its end: its wait status (as waitpid gives it), or none. Once it
  // has ended these give its status at once; none when it never started.
  std::optional<int> WaitStatus(base::Duration limit);
  // Sends `sig` to the program, or to its process group, while it runs.
  void Signal(int sig, bool group = false);
  // The program's PID while it runs; -1 before and after.
  pid_t Pid() const { return pid_; }
  // The last `lines` lines of its log.
  std::string LogTail(size_t lines = 20) const;

 private:
  // Takes the keeper's report of the end and reaps the keeper; false when it has not come
  // within `limit`.
  bool Reap(base::Duration limit);

  pid_t pid_ = -1;     // the program
  pid_t keeper_ = -1;  // its keeper, the test's child
  int channel_ = -1;   // the test's end of the socket pair to the keeper
  std::string logPath_;
  std::optional<int> status_;  // the program's wait status once it has ended
};

// The code a shell gives for a wait status: the exit code, or 128 + the signal that ended it.
int ExitCode(int waitStatus);

// A folder made with mkdtemp from `prefix` ("/tmp/qv-pebble-"), removed with what it holds when
// the object goes.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  base::Status Make(const std::string& prefix);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// `n` TCP ports on 127.0.0.1 that were free a moment ago (also free for UDP in most cases; a
// peer that fails to bind is started again on others), outside the kernel's ephemeral range.
std::vector<int> FreePorts(size_t n);

// `n` first ports of runs of `width` free ports each, the runs apart and outside the kernel's
// ephemeral range; fewer when not enough were found. A port drawn here lies unbound until its
// peer starts, for seconds; loopback connections that come and go by thousands a second (the
// connection churn of a test or a benchmark beside it) take any free port of the ephemeral
// range as a source port and hold it in TIME_WAIT for a minute, where the peer cannot bind it.
// Outside that range only a bind takes a port.
std::vector<int> FreePortRuns(size_t n, int width);

// What a program that ran to its end wrote, and its exit status (-1 when a signal ended it).
struct Finished {
  std::string out;
  std::string err;
  int status = -1;
};
// Runs argv[0] (an absolute path) with the other arguments in the directory `dir`, with exactly
// the environment `env` (plus the test's own sanitizer options, unless `env` sets them), and
// waits for its end. Its output goes through files in `dir` ("stdout" and "stderr" there are
// replaced).
base::Result<Finished> RunToEnd(std::vector<std::string> argv, std::vector<std::string> env,
                                const std::string& dir);

// Writes `text` to `path` with mode 0600.
base::Status WriteFile(const std::string& path, const std::string& text);

}  // namespace test::peerprocess
