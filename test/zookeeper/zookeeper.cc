/*
 * Runs a standalone ZooKeeper server as a child process for tests. Start checks that java and the
 * jar are there, makes a temporary folder, picks a port, writes the configuration and hands over
 * to Launch, which starts java and polls the port until the server answers. Restart goes through
 * Launch again with the stored folder, port and options. The destructor ends the process before it
 * removes the folder the server works in.
 */
#include "test/zookeeper/zookeeper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/base/file.h"
#include "platform/base/fmt.h"

namespace test::zookeeper {

namespace {

using Clock = std::chrono::steady_clock;

// A loopback socket connected to `port`.
int Connect(int port) {
  // Returns -1 on failure; otherwise the caller owns the descriptor and must close it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ZooKeeper's four-letter health question.
bool AnswersRuok(int port) {
  int fd = Connect(port);
  if (fd < 0) {
    return false;
  }
  bool ok = write(fd, "ruok", 4) == 4;
  char buf[8] = {};
  ssize_t n = ok ? read(fd, buf, sizeof buf) : 0;
  ::close(fd);
  // A server that closes the connection without answering gives n == 0, which counts as not ready,
  // and Launch asks again.
  return n == 4 && std::string_view(buf, 4) == "imok";
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (access(kJava, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package default-jre-headless", kJava);
  }
  if (access(kServerJar, R_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package zookeeper", kServerJar);
  }
  // The constructor is private, which std::make_unique could not reach.
  auto s = std::unique_ptr<Server>(new Server());
  char tmpl[] = "/tmp/qv-zookeeper-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return base::ErrnoError(errno, "mkdtemp");
  }
  // From here on the destructor knows the folder, so an early return below also removes it.
  s->dir_ = tmpl;
  auto ports = peerprocess::FreePorts(1);
  if (ports.empty()) {
    return base::NewError("no free loopback port");
  }
  s->port_ = ports[0];
  std::filesystem::create_directories(s->dir_ + "/data");
  {
    // The inner scope closes the file, and so flushes it, before Launch lets java read it.
    std::ofstream cfg(s->dir_ + "/zoo.cfg");
    // AnswersRuok depends on the whitelist entry for ruok: without it the server would not reply
    // "imok" and Launch would run into its timeout.
    cfg << "tickTime=" << options.TickTimeMs << "\n"
        << "dataDir=" << s->dir_ << "/data\n"
        << "clientPort=" << s->port_ << "\n"
        << "clientPortAddress=127.0.0.1\n"
        << "admin.enableServer=false\n"
        << "4lw.commands.whitelist=ruok\n";
  }
  s->options_ = options;
  if (auto st = s->Launch(); !st) {
    return st.error();
  }
  return s;
}

base::Status Server::Launch() {
  const Options& options = options_;
  std::vector<std::string> args = {
      kJava,
      "-Xmx128m",
      base::Sprintf("-Dzookeeper.extendedTypesEnabled=%t", options.ExtendedTypes),
      base::Sprintf(
          "-Dznode.container.checkIntervalMs=%d",
          std::chrono::duration_cast<std::chrono::milliseconds>(options.ReaperInterval).count()),
      "-cp",
      kServerJar,
      "org.apache.zookeeper.server.ZooKeeperServerMain",
      dir_ + "/zoo.cfg"};
  // Java itself, not the package's start script, which puts the server in the background.
  const std::string log = dir_ + "/server.log";
  std::error_code ec;
  // Dropping the old log keeps an earlier run's output out of the error texts below. On the first
  // launch there is no such file, and the error code is ignored.
  std::filesystem::remove(log, ec);
  process_ = std::make_unique<peerprocess::Process>();
  if (auto st = process_->Start(std::move(args), {}, log); !st) {
    return st;
  }
  for (auto deadline = Clock::now() + options.StartTimeout; Clock::now() < deadline;) {
    // Looking at the process first reports a failed start at once, with its log, instead of
    // waiting out StartTimeout.
    if (!process_->Running()) {
      return base::Errorf("zookeeper exited at start: %s", Log());
    }
    if (AnswersRuok(port_)) {
      return base::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Errorf("zookeeper did not answer within %v: %s", options.StartTimeout, Log());
}

// Repeating this is harmless, as process_ is then already null; until the next Launch, Pid returns
// -1.
void Server::Kill() { process_.reset(); }

pid_t Server::Pid() const { return process_ ? process_->Pid() : -1; }

base::Status Server::Restart() {
  Kill();
  return Launch();
}

Server::~Server() {
  Kill();
  // dir_ is empty when mkdtemp failed, and then there is nothing to remove.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Server::Log() const {
  std::string text = base::ReadFile(dir_ + "/server.log").value_or("");
  // Keeps the last 4000 bytes, where the reason for a failure is likely to stand; a log that
  // cannot be read gives "".
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace test::zookeeper
