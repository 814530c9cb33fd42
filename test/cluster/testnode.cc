/*
 * Brings up a loopback cluster of one manager and one worker process, deploys the server service
 * on it and probes it over raw HTTP. StartManager has to succeed first: it leaves behind the
 * ports, the join token and the facade that StartWorker and DeployServer rely on. StartWorker in
 * turn records the arguments and log path that RestartWorker reuses. Failures come back as a
 * status, and Within supplies the polling for state that settles only after a while.
 */
#include "test/cluster/testnode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/fmt.h"

namespace test::cluster {

std::string TestNodeBinary() { return QUORVESSA_TESTNODE; }

base::Result<std::unique_ptr<TestNode>> StartNode(std::vector<std::string> args,
                                                  std::string logPath) {
  return TestNode::Start(std::move(args), std::move(logPath), TestNodeBinary());
}

base::Status LoopbackCluster::StartManager(const std::string& dir,
                                           const std::vector<std::string>& managerFlags) {
  using namespace std::chrono_literals;
  ports_ = test::orchestrator::ManagerPorts::On("127.0.0.1");
  std::vector<std::string> args = {"--manager", "--bootstrap", "--state=" + dir + "/m1",
                                   "--runtime-dir=" + dir, "--control-socket=" + dir + "/m.sock"};
  for (auto& f : ports_.Flags()) {
    args.push_back(f);
  }
  args.insert(args.end(), managerFlags.begin(), managerFlags.end());
  auto m = StartNode(args, dir + "/m1.log");
  if (!m) {
    return m.error();
  }
  manager = std::move(*m);
  // The node prints its token before "ready", so the two waits follow that order.
  auto token = manager->Wait("worker-token", 90s);
  if (!token) {
    return token.error();
  }
  workerToken_ = *token;
  if (auto st = manager->WaitReady(60s); !st) {
    return st;
  }
  auto client = quorvessa::core::NewOrchestratorClient(dir + "/m.sock");
  if (!client) {
    return client.error();
  }
  facade = std::make_unique<quorvessa::core::Quorvessa>();
  facade->client = *client;
  return base::Ok();
}

base::Status LoopbackCluster::Start(const std::string& dir,
                                    const std::vector<std::string>& workerFlags,
                                    const std::vector<std::string>& managerFlags) {
  using namespace std::chrono_literals;
  if (auto st = StartManager(dir, managerFlags); !st) {
    return st;
  }
  return StartWorker(dir, workerFlags);
}

base::Status LoopbackCluster::StartWorker(const std::string& dir,
                                          const std::vector<std::string>& workerFlags) {
  using namespace std::chrono_literals;
  // The node takes its join token from a file named by a flag, so the file must exist before the
  // process starts.
  test::orchestrator::WriteSecret(dir + "/worker.token", workerToken_);
  std::vector<std::string> wargs = {"--worker", "--join=" + ports_.Addr(),
                                    "--token-file=" + dir + "/worker.token",
                                    "--state=" + dir + "/w1", "--runtime-dir=" + dir};
  wargs.insert(wargs.end(), workerFlags.begin(), workerFlags.end());
  workerArgs_ = wargs;
  workerLog_ = dir + "/w1.log";
  auto w = StartNode(wargs, workerLog_);
  if (!w) {
    return w.error();
  }
  worker = std::move(*w);
  return worker->WaitReady(60s);
}

base::Status LoopbackCluster::RestartWorker() {
  using namespace std::chrono_literals;
  // The old process is stopped before the new one starts, because both use the same state
  // directory.
  if (worker) {
    worker->Stop(30s);
    worker.reset();
  }
  auto w = StartNode(workerArgs_, workerLog_);
  if (!w) {
    return w.error();
  }
  worker = std::move(*w);
  return worker->WaitReady(60s);
}

base::Status LoopbackCluster::DeployServer(const std::string& payload) {
  auto id = facade->CreateServerService(payload);
  if (!id) {
    return id.error();
  }
  std::string states;
  bool running = Within([&] {
    auto tasks = facade->client->listTasksByServiceID(*id, false);
    if (!tasks) {
      return false;
    }
    // Rebuilt on each poll, so the error below lists the tasks as last seen, not a pile of every
    // poll.
    states.clear();
    for (const auto& t : *tasks) {
      states += base::Sprintf("%s %s %s; ", qvorch::v1::TaskState_Name(t.status().state()),
                              t.status().message(), t.status().err());
      // After a redeploy, tasks with the previous payload may still be listed; comparing payloads
      // skips them, and the desired state rules out a task that runs but is already told to stop.
      if (t.spec().runtime().payload().value() == payload &&
          t.status().state() == qvorch::v1::RUNNING && t.desired_state() == qvorch::v1::RUNNING) {
        return true;
      }
    }
    return false;
  });
  // The ping is tried only once a task runs, and each wait has its own 60 s limit, so a failing
  // deploy can take about two minutes.
  if (!running || !Within([] { return Get(4545, "/ping").status == 200; })) {
    return base::Errorf("no server runs %s; its tasks: %s", payload, states);
  }
  return base::Ok();
}

// Null members are skipped, so this also works after a partial start or a second call. The facade
// goes first, since its client talks to the manager's socket.
void LoopbackCluster::Stop() {
  facade.reset();
  for (auto* node : {&worker, &manager}) {
    if (*node) {
      (*node)->Stop(std::chrono::seconds(30));
      node->reset();
    }
  }
}

Reply Get(int port, const std::string& path, const std::string& host) {
  Reply r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = std::string("connect: ") + strerror(errno);
    close(fd);
    return r;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE and could end
  // the whole test process.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    r.error = "send failed";
    close(fd);
    return r;
  }
  std::string in;
  char buf[4096];
  // Ends on the peer's close (0) as well as on an error or time-out (-1); whatever arrived until
  // then is still parsed.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // "HTTP/1.1 " is 9 characters, so the code sits at offsets 9 to 11 and 12 bytes are needed:
  // "HTTP/1.1 404 Not Found" gives 404.
  if (in.starts_with("HTTP/1.1 ") && in.size() >= 12) {
    r.status = std::atoi(in.substr(9, 3).c_str());
  } else {
    r.error = "no status line in " + in.substr(0, 200);
  }
  // The body is kept as received, with no chunked decoding; it stays empty if the headers never
  // ended.
  if (size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
    r.body = in.substr(end + 4);
  }
  return r;
}

bool Within(const std::function<bool()>& check, base::Duration limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (check()) {
      return true;
    }
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and makes a zero limit still check once.
  return check();
}

}  // namespace test::cluster
