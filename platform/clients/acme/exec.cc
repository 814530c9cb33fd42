// "exec": the operator's program publishes the record. It is run without a shell as
// `<program> present|cleanup <record name> <value>`, under a time-out; a failure reports its
// exit status and the end of its output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/acme/log.h"
#include "platform/clients/acme/plugins.h"

namespace clients::acme::plugins {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kOutputTail = 1024;

// Keeps the last `kOutputTail` bytes of what the program wrote.
void Keep(std::string& tail, std::string_view more) {
  tail += more;
  // Cut only past twice the limit, so that not every read shifts the string: 1500 bytes plus 600
  // make 2100, over 2048, and the last 1024 stay. Between calls up to 2048 may be held; Tail()
  // makes the final cut.
  if (tail.size() > 2 * kOutputTail) {
    tail.erase(0, tail.size() - kOutputTail);
  }
}

std::string Tail(std::string tail) {
  if (tail.size() > kOutputTail) {
    tail.erase(0, tail.size() - kOutputTail);
  }
  return std::string(base::strings::TrimSpace(tail));
}

// Forks, collects stdout and stderr through one pipe until its end or the deadline, then reaps the
// child and turns its status into an error. `args` must not be empty: args[0] is the action named
// in the messages.
base::Status Run(const std::string& program, std::vector<std::string> args,
                 base::Duration timeout) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made by dup2 do
  // not carry the flag and stay open as its output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return base::ErrnoError(errno, "exec: pipe");
  }
  // Built before the fork, so that the child allocates nothing. The pointers refer to `program`
  // and `args`, which outlive the execv call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    return base::ErrnoError(err, "exec: fork");
  }
  if (pid == 0) {
    // Its own process group, so that a time-out ends what it started too.
    setpgid(0, 0);
    // A program that reads its input gets end of file at once instead of the parent's stdin.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, 0);
    }
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv(program.c_str(), argv.data());
    // Reached only when execv failed. The text goes into the pipe and so ends up in the parent's
    // error, next to exit status 127.
    static constexpr char msg[] = "exec: the program cannot be started\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  setpgid(pid, pid);  // as the child does, whichever runs first
  // While the parent held a write end, read() would never report the end of output.
  close(fds[1]);
  std::string output;
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps a long time-out within poll's int; the
    // loop then works out the remaining time again.
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r == 0) {
      continue;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // end of output: the program and whatever it started closed it
    }
    Keep(output, std::string_view(buf, size_t(n)));
  }
  close(fds[0]);
  if (timedOut) {
    // The negative pid addresses the whole group. The child is not reaped yet, so its number
    // cannot have been reused.
    kill(-pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string tail = Tail(std::move(output));
  const std::string end = tail.empty() ? "" : ": " + tail;
  // Tested before the status, which would otherwise show our own SIGKILL as "killed by signal 9".
  if (timedOut) {
    return base::Errorf("exec: %s %s: killed after the time-out of %v%s", program, args[0], timeout,
                        end);
  }
  if (WIFSIGNALED(status)) {
    return base::Errorf("exec: %s %s: killed by signal %d%s", program, args[0], WTERMSIG(status),
                        end);
  }
  if (WEXITSTATUS(status) != 0) {
    return base::Errorf("exec: %s %s: exit status %d%s", program, args[0], WEXITSTATUS(status),
                        end);
  }
  return base::Ok();
}

class Exec final : public DNSProvider {
 public:
  Exec(std::string program, base::Duration timeout, std::optional<ChallengeTimeout> declared)
      : program_(std::move(program)), timeout_(timeout) {
    // A base class member, so it cannot go in the initializer list. Left empty, Timeout() gives
    // its defaults.
    declared_ = declared;
  }

  base::Status Present(const std::string& domain, const std::string&,
                       const std::string& keyAuthorization) override {
    return Call("present", domain, keyAuthorization);
  }
  base::Status CleanUp(const std::string& domain, const std::string&,
                       const std::string& keyAuthorization) override {
    return Call("cleanup", domain, keyAuthorization);
  }

 private:
  base::Status Call(const char* action, const std::string& domain,
                    const std::string& keyAuthorization) {
    const DNS01Record record = GetDNS01Record(domain, keyAuthorization);
    // The record's value is left out of the log line.
    Logf("acme: exec: %s %s %s", program_, action, record.FQDN);
    return Run(program_, {action, record.FQDN, record.Value}, timeout_);
  }

  std::string program_;
  base::Duration timeout_;
};

}  // namespace

base::Result<std::shared_ptr<DNSProvider>> NewExec(const DNSProviderSettings& settings) {
  auto program = settings.Required("PATH");
  if (!program) {
    return program.error();
  }
  // Limits one run of the program; the propagation settings read below are separate from it.
  auto timeout = settings.Duration("TIMEOUT", std::chrono::seconds(60));
  if (!timeout) {
    return timeout.error();
  }
  auto declared = settings.PropagationTimeout();
  if (!declared) {
    return declared.error();
  }
  return std::shared_ptr<DNSProvider>(std::make_shared<Exec>(*program, *timeout, *declared));
}

}  // namespace clients::acme::plugins
