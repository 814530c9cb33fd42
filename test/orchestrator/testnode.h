// qvorch-testnode processes for the multi-process tests of the orchestration layer: started
// with flags, their stdout lines awaited with a bound, their stderr kept in a log file, and
// ended by the test or with it (test/peerprocess runs them). Also the calls a test makes on a
// manager's cluster port with chosen credentials.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/orchestrator/clusterport.h"
#include "platform/orchestrator/manager.h"
#include "test/peerprocess/peer_process.h"

namespace test::orchestrator {

// The paths of the qvorch-testnode and qvorchctl programs the build made.
std::string TestNodeBinary();
std::string CtlBinary();

// What a run of qvorchctl, or of another program, gave.
struct CtlRun {
  int code = -1;  // the exit code; 128 + signal when it was killed
  std::string out;
  std::string err;
};
// Runs qvorchctl with `args`, behind `wrapper` when given (a program by its path and its
// arguments, e.g. {"/usr/bin/setpriv", "--reuid=65534", "--"}), and kills it when it runs past
// `timeout`.
CtlRun RunCtl(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {},
              base::Duration timeout = std::chrono::seconds(30));
// Runs a program by its path and arguments, and kills it when it runs past `timeout`.
CtlRun RunProgram(std::vector<std::string> cmd, base::Duration timeout);

// The options of a manager run in the test's own process: the cluster port and the etcd
// member on free ports of 127.0.0.1, the state in <dir>/<name>, the runtime files in <dir>,
// and a store that gives up after 5 s.
qvorch::NodeOptions InProcessManager(const std::string& dir, const std::string& name);

// A manager's addresses on one loopback IP: the cluster port and the etcd member's ports,
// all free when asked for.
struct ManagerPorts {
  std::string IP;
  int Port = 0;
  int ClientPort = 0;
  int PeerPort = 0;

  static ManagerPorts On(std::string ip);
  std::string Addr() const;
  // --listen, --etcd-client-port and --etcd-peer-port.
  std::vector<std::string> Flags() const;
};

class TestNode {
 public:
  // Starts `binary` (qvorch-testnode unless given) with `args`; its stderr goes to `logPath`.
  static base::Result<std::unique_ptr<TestNode>> Start(std::vector<std::string> args,
                                                       std::string logPath,
                                                       std::string binary = TestNodeBinary());
  // Kills the node, and what it started, if it still runs.
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& LogPath() const { return logPath_; }
  std::string Log() const;
  std::string Stdout() const;

  // The value of the first stdout line "<key> <value>". Fails when `timeout` passes or the
  // process ends first, with the end of its log.
  base::Result<std::string> Wait(std::string_view key, base::Duration timeout);
  base::Status WaitReady(base::Duration timeout);
  // The exit code once the process has ended; an error when it runs past `timeout`.
  base::Result<int> WaitExit(base::Duration timeout);
  // SIGTERM, then SIGKILL after `grace`; the exit code (128 + signal when killed).
  int Stop(base::Duration grace);

 private:
  TestNode() = default;
  void ReadOutput(int fd);

  test::peerprocess::Process process_;
  pid_t pid_ = -1;  // the process's, also once it has ended
  std::string logPath_;
  mutable std::mutex mutex_;  // guards out_ and eof_
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  std::thread reader_;
};

// The processes whose parent is `pid` (an etcd member is a child of its node).
std::vector<pid_t> ChildrenOf(pid_t pid);
// The command line of a process, its arguments joined by spaces.
std::string CommandLine(pid_t pid);
std::string ReadText(const std::string& path);
// Writes `text` to a new file of mode 0600.
void WriteSecret(const std::string& path, const std::string& text);
// Leaves at `path` what a server killed while listening leaves: a socket file nobody serves.
bool LeaveStaleSocket(const std::string& path);

enum class JoinCall { kGetRootCA, kIssueCertificate, kJoinManager, kRenewCertificate };
inline constexpr JoinCall kJoinCalls[] = {JoinCall::kGetRootCA, JoinCall::kIssueCertificate,
                                          JoinCall::kJoinManager, JoinCall::kRenewCertificate};

// One call of the join service at `addr` trusting `caPEM`, as `who` (null: without a
// certificate); a certificate request and an unknown secret where the call needs them. The
// status code (as gRPC numbers it) and its message.
std::pair<int, std::string> CallJoin(const std::string& addr, const std::string& caPEM,
                                     const qvorch::NodeCredentials* who, JoinCall call);

}  // namespace test::orchestrator
