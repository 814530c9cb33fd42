// quorvessa-testnode processes for the multi-process tests of the control plane, started and
// ended by PID like the layer's own test nodes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/core/quorvessa.h"
#include "test/orchestrator/testnode.h"

namespace test::cluster {

using test::orchestrator::TestNode;

// The path of the quorvessa-testnode program the build made.
std::string TestNodeBinary();

// Starts quorvessa-testnode with `args`; its stderr goes to `logPath`. The manager's etcd
// member is the node's child, ended with it; both end with the test, however it ends.
base::Result<std::unique_ptr<TestNode>> StartNode(std::vector<std::string> args,
                                                  std::string logPath);

// One control node (bootstrapped, its control socket in `dir`) and one data node joined to it,
// on 127.0.0.1, with the facade over the control socket.
struct LoopbackCluster {
  // `workerFlags` go to the data node besides its join flags, `managerFlags` to the control
  // node besides its bootstrap flags.
  base::Status Start(const std::string& dir, const std::vector<std::string>& workerFlags,
                     const std::vector<std::string>& managerFlags = {});
  // The control node alone, with the facade.
  base::Status StartManager(const std::string& dir,
                            const std::vector<std::string>& managerFlags = {});
  // The data node, joined to the control node that StartManager started.
  base::Status StartWorker(const std::string& dir, const std::vector<std::string>& workerFlags);
  // The control node's cluster port, "ip:port".
  std::string ManagerAddr() const { return ports_.Addr(); }
  // Deploys the server service with `payload` and waits until a task of it runs on the data
  // node and its ping entry point (":4545") answers.
  base::Status DeployServer(const std::string& payload);
  // Stops the data node's process and starts it again on its state, with the same flags; its
  // log goes on in the same file. Returns once it is ready again.
  base::Status RestartWorker();
  // Stops the data node, then the control node.
  void Stop();
  // The control node's cluster port and its etcd member's ports.
  const test::orchestrator::ManagerPorts& Ports() const { return ports_; }

  std::unique_ptr<TestNode> manager;
  std::unique_ptr<TestNode> worker;
  std::unique_ptr<quorvessa::core::Quorvessa> facade;

 private:
  test::orchestrator::ManagerPorts ports_;
  std::string workerToken_;
  std::vector<std::string> workerArgs_;
  std::string workerLog_;
};

// What a plain HTTP/1.1 GET got.
struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string error;
};

// One GET on 127.0.0.1:port with "Connection: close", read to the end (10 s at most per read).
Reply Get(int port, const std::string& path, const std::string& host = "localhost");

// Waits up to `limit` for `check` to hold, reading again every 100 ms.
bool Within(const std::function<bool()>& check, base::Duration limit = std::chrono::seconds(60));

}  // namespace test::cluster
