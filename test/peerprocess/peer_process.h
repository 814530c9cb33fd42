// A peer program for tests (pebble, named): started with its own arguments, environment and log
// file, told to die with the test, and ended by its PID. Also free loopback ports and a private
// temporary folder that goes away with its owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace test::peerprocess {

class Process {
 public:
  Process() = default;
  // Kills the process if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs argv[0] (an absolute path) with `args`, `env` added to the test's environment, and
  // standard output and error appended to `logPath`. The child dies with the test process.
  // `fds` hands it more descriptors: {its number in the child, the test's descriptor}.
  base::Status Start(std::vector<std::string> args, std::vector<std::string> env,
                     std::string logPath, std::vector<std::pair<int, int>> fds = {});
  // Whether it still runs (reaps it when it ended).
  bool Running();
  // SIGKILL, then waits for it.
  void Kill();
  // SIGTERM, then waits up to `limit` for its end: its exit status (-1 when a signal ended
  // it), or none when it outlived the limit and was killed.
  std::optional<int> Terminate(base::Duration limit);
  // Waits up to `limit` for its end: its exit status (-1 when a signal ended it), or none.
  std::optional<int> WaitExit(base::Duration limit);
  pid_t Pid() const { return pid_; }
  // The last `lines` lines of its log.
  std::string LogTail(size_t lines = 20) const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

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
