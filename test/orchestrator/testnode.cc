/*
 * Runs the programs under test as child processes and gives tests a view of them through pipes,
 * log files and /proc. RunProgram runs a command to its end and collects its output, while
 * TestNode keeps a node running: a reader thread gathers its stdout into out_, and Wait searches
 * that text for the line a test needs. The mutex guards out_ and eof_, which the thread shares
 * with the callers, and the condition variable reports each change. The remaining functions
 * prepare manager settings, inspect processes and files, and make single calls to the Join
 * service.
 */
#include "test/orchestrator/testnode.h"

#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/member.h"
#include "platform/orchestrator/proto/join.grpc.pb.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"

namespace test::orchestrator {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string TestNodeBinary() { return QVORCH_TESTNODE; }
std::string CtlBinary() { return QVORCHCTL; }

CtlRun RunCtl(const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
              base::Duration timeout) {
  // The wrapper's words go in front of the program, so those of NetLab::Wrapper make it run inside
  // a node's namespace.
  std::vector<std::string> cmd = wrapper;
  cmd.push_back(CtlBinary());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return RunProgram(std::move(cmd), timeout);
}

CtlRun RunProgram(std::vector<std::string> cmd, base::Duration timeout) {
  CtlRun run;
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of other children started meanwhile; a stray copy of a
  // write end would hold back end of file.
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.err = std::strerror(errno);
    return run;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    run.err = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return run;
  }
  test::peerprocess::Process p;
  auto started = p.Start(
      test::peerprocess::Command{.Args = std::move(cmd), .Fds = {{1, out[1]}, {2, err[1]}}});
  // The parent's copies of the write ends must go, or the reads below would never see end of file
  // after the child exits.
  close(out[1]);
  close(err[1]);
  // One deadline covers the whole run, not each read: with 20 s allowed and 19.5 s gone, the next
  // poll waits at most 500 ms.
  auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the streams not yet at their end. A failed start skips the loop, and its error is
  // reported once the pipes are closed.
  int live = started ? 2 : 0;
  while (live > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // What was read before the deadline stays in run, so a test can show how far the program
      // got.
      p.Kill();
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor, so the finished stream no longer wakes the loop. The
        // real number is still in out or err and is closed after the loop.
        fds[i].fd = -1;
        live--;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (!started) {
    run.err = started.error().Message();
    return run;
  }
  // The end of both streams does not yet give the exit status, so it is collected by a wait.
  if (auto status = p.WaitStatus(std::chrono::hours(24 * 365))) {
    run.code = test::peerprocess::ExitCode(*status);
  }
  return run;
}

// Managers given the same dir but different names share the runtime directory, while each has its
// own state directory and ports: m1 under /tmp/t keeps its state in /tmp/t/m1.
qvorch::NodeOptions InProcessManager(const std::string& dir, const std::string& name) {
  auto ports = test::etcd::FreePorts(3);
  qvorch::NodeOptions o;
  o.StateDir = dir + "/" + name;
  o.ListenAddr = "127.0.0.1:" + std::to_string(ports[0]);
  o.EtcdClientPort = ports[1];
  o.EtcdPeerPort = ports[2];
  o.RuntimeDir = dir;
  o.tuning.StoreTimeout = 5s;
  // The leader's lease stretches with the build, as in the node tests: a sanitizer's on a loaded
  // machine cannot renew 2 s ones in time.
  o.tuning.LeaderLeaseTTL *= test::TimeScale();
  return o;
}

// The braces fill the members by position, so the order of the ports here must follow their
// declaration.
ManagerPorts ManagerPorts::On(std::string ip) {
  auto ports = test::etcd::FreePorts(3);
  return {std::move(ip), ports[0], ports[1], ports[2]};
}

std::string ManagerPorts::Addr() const { return IP + ":" + std::to_string(Port); }

std::vector<std::string> ManagerPorts::Flags() const {
  return {"--listen=" + Addr(), "--etcd-client-port=" + std::to_string(ClientPort),
          "--etcd-peer-port=" + std::to_string(PeerPort)};
}

base::Result<std::unique_ptr<TestNode>> TestNode::Start(std::vector<std::string> args,
                                                        std::string logPath, std::string binary) {
  // Both programs are checked up front, so a missing one gives an error that says what to do
  // instead of a node that never gets ready.
  if (access(binary.c_str(), X_OK) != 0) {
    return base::Errorf("%s is missing: build its target", binary);
  }
  if (access(test::etcd::kEtcdBinary, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package etcd-server",
                        test::etcd::kEtcdBinary);
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return base::ErrnoError(errno, "pipe");
  }
  args.insert(args.begin(), binary);
  std::unique_ptr<TestNode> node(new TestNode());
  // Its stdout comes to us, its stderr goes to the log; its etcd member is its child and dies
  // with it.
  auto started = node->process_.Start(std::move(args), {}, logPath, {{1, out[1]}});
  // Leaves the child's side as the writer, so that ReadOutput meets end of file when the node
  // ends.
  close(out[1]);
  if (!started) {
    close(out[0]);
    return started.error();
  }
  node->pid_ = node->process_.Pid();
  node->logPath_ = std::move(logPath);
  int fd = out[0];
  // From here the thread owns fd and closes it. It holds a plain pointer to the node, which stays
  // valid because the node lives on the heap and its destructor joins the thread.
  node->reader_ = std::thread([n = node.get(), fd] { n->ReadOutput(fd); });
  return node;
}

TestNode::~TestNode() {
  // The kill has to come before the join: the reader returns only when the node's stdout is
  // closed.
  process_.Kill();
  if (reader_.joinable()) {
    reader_.join();
  }
}

void TestNode::ReadOutput(int fd) {
  char buf[4096];
  for (;;) {
    // Reads without the lock, so Wait and Stdout are not held up while the node is quiet.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      // A read error counts as the end too, so a waiting caller is woken in either case.
      eof_ = true;
      cv_.notify_all();
      break;
    }
    out_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

std::string TestNode::Log() const { return ReadText(logPath_); }

std::string TestNode::Stdout() const {
  std::lock_guard lock(mutex_);
  return out_;
}

base::Result<std::string> TestNode::Wait(std::string_view key, base::Duration timeout) {
  std::unique_lock lock(mutex_);
  // The space keeps a key from matching a longer word. With the key "id", the line "id abc" gives
  // "abc", a bare "id" gives an empty string, and "idle x" does not match.
  std::string prefix = std::string(key) + " ";
  std::optional<std::string> found;
  // Searches all output from the beginning each time, so a line printed before the call is found,
  // and a repeated key gives its first line again.
  auto look = [&] {
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
      if (line + " " == prefix || line.starts_with(prefix)) {
        found = line.size() > prefix.size() ? line.substr(prefix.size()) : "";
        return true;
      }
    }
    // Ends the wait early once no more output can come; found is then still empty and the error
    // below is returned.
    return eof_;
  };
  cv_.wait_for(lock, timeout, look);
  if (found) {
    return *found;
  }
  // Copied under the lock, which is then released so that reading the log does not block the
  // reader thread.
  const bool ended = eof_;
  lock.unlock();
  return base::Errorf("qvorch-testnode %d printed no %q %s; the end of its log:\n%s", pid_, key,
                      ended ? "before it ended" : "in time", qvorch::TailOfFile(logPath_, 30));
}

base::Status TestNode::WaitReady(base::Duration timeout) {
  auto r = Wait("ready", timeout);
  if (!r) {
    return r.error();
  }
  return base::Ok();
}

base::Result<int> TestNode::WaitExit(base::Duration timeout) {
  // Once the node has ended, what it started has too: its etcd member does not outlast it.
  if (auto status = process_.WaitStatus(timeout)) {
    return test::peerprocess::ExitCode(*status);
  }
  return base::Errorf("qvorch-testnode %d still runs after %v", pid_, timeout);
}

// Returns the node's exit code, after a kill if it outlasts the grace period, or -1 if even then
// no exit is seen within 30 s.
int TestNode::Stop(base::Duration grace) {
  process_.Signal(SIGTERM);
  if (auto code = WaitExit(grace)) {
    return *code;
  }
  process_.Kill();
  auto code = WaitExit(30s);
  return code ? *code : -1;
}

// Gives direct children only, as a snapshot: processes may come and go during the scan.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) {
    return out;
  }
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process numbers, such as "self", where strtol stops before the
    // end.
    if (*end != '\0' || p <= 0) {
      continue;
    }
    std::string stat = ReadText("/proc/" + std::string(e->d_name) + "/stat");
    // pid (comm) state ppid ...: the name may hold spaces, so read after the last ')'.
    size_t close = stat.rfind(')');
    // A process that ended since readdir gives empty text, so it is passed over here.
    if (close == std::string::npos) {
      continue;
    }
    // For "42 (a b) S 7 ..." this leaves " S 7 ...", from which the state is S and the parent 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) {
      out.push_back(static_cast<pid_t>(p));
    }
  }
  closedir(d);
  return out;
}

// The kernel ends each argument with a NUL byte, so the result has a space after the last word
// too. It is empty for a process that is gone.
std::string CommandLine(pid_t pid) {
  std::string raw = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return raw;
}

// A file that cannot be read looks the same as an empty one.
std::string ReadText(const std::string& path) { return base::ReadFile(path).value_or(""); }

void WriteSecret(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
}

// Closing a bound Unix socket does not remove its file, so the path stays behind with nobody
// listening. bind fails, and so does this, if the path already exists.
bool LeaveStaleSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The path must be shorter than sun_path so that the zeroed structure still ends it with a NUL:
  // 107 characters where the array has 108.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::pair<int, std::string> CallJoin(const std::string& addr, const std::string& caPEM,
                                     const qvorch::NodeCredentials* who, JoinCall call) {
  namespace v1 = qvorch::v1;
  auto stub = v1::Join::NewStub(qvorch::DialManager(addr, caPEM, who));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  auto key = qvorch::NewKeyAndRequest();
  std::string csr = key ? key->RequestPEM : "";
  if (who != nullptr) {
    // A caller with credentials asks for a certificate on the key it already holds; without them
    // the new key's request is used.
    csr = qvorch::NewCertificateRequest(who->KeyPEM).value_or("");
  }
  grpc::Status st;
  switch (call) {
    case JoinCall::kGetRootCA: {
      v1::GetRootCAResponse r;
      st = stub->GetRootCA(&cc, {}, &r);
      break;
    }
    case JoinCall::kIssueCertificate: {
      v1::IssueCertificateRequest req;
      req.set_secret("nosuchsecretnosuchsecret22");
      req.set_csr(csr);
      v1::IssueCertificateResponse r;
      st = stub->IssueCertificate(&cc, req, &r);
      break;
    }
    case JoinCall::kJoinManager: {
      auto reader = stub->JoinManager(&cc, v1::JoinManagerRequest());
      v1::JoinManagerResponse r;
      // The call is a stream, and its final status comes from Finish once the messages have been
      // read.
      while (reader->Read(&r)) {
      }
      st = reader->Finish();
      break;
    }
    case JoinCall::kRenewCertificate: {
      v1::RenewCertificateRequest req;
      req.set_csr(csr);
      v1::RenewCertificateResponse r;
      st = stub->RenewCertificate(&cc, req, &r);
      break;
    }
  }
  return {static_cast<int>(st.error_code()), st.error_message()};
}

}  // namespace test::orchestrator
