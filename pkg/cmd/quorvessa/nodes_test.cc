// The node commands as an operator runs them, on loopback: a one-node bootstrap, a data node
// that joins with the token it printed, a damaged token refused, SIGTERM ending each with its
// success line and status 0, and the bootstrap started again over its state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "test/nodeprocess/node_process.h"
#include "test/peerprocess/peer_process.h"

namespace {

using namespace std::chrono_literals;
using test::nodeprocess::NodePorts;
using test::nodeprocess::PrintedJoin;
using test::peerprocess::Process;
using ::testing::HasSubstr;
using ::testing::Not;

// The names of the cluster's services, through the node's control socket.
std::vector<std::string> ServiceNames(quorvessa::core::Quorvessa& facade) {
  std::vector<std::string> names;
  auto services = facade.ListServicesByPrefix("quorvessa-");
  EXPECT_TRUE(services) << services.error().Message();
  for (const auto& s : services.value_or(std::vector<qvorch::v1::Service>{})) {
    names.push_back(s.spec().annotations().name());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The facade over the control socket, with the node named a control node.
std::unique_ptr<quorvessa::core::Quorvessa> ControlNodeFacade(const std::string& socket) {
  auto client = quorvessa::core::NewOrchestratorClient(socket, 30s);
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) {
    return nullptr;
  }
  auto facade = std::make_unique<quorvessa::core::Quorvessa>();
  facade->client = *client;
  auto controls = facade->ListControlNodes();
  EXPECT_TRUE(controls && controls->size() == 1u);
  return facade;
}

TEST(NodeCommands, ABootstrapNodeAndADataNodeRunAndStopOnSIGTERM) {
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-nodes-"));
  const std::string d = dir.Path();
  const auto ports = NodePorts(1);
  ASSERT_EQ(ports.size(), 1u);
  const std::string addr = "127.0.0.1:" + std::to_string(ports[0]);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + d, "HOME=" + d};
  const std::vector<std::string> bootstrapArgs = {QUORVESSA_BINARY,
                                                  "bootstrap",
                                                  "--listen=" + addr,
                                                  "--advertise=" + addr,
                                                  "--statedir=" + d + "/boot",
                                                  "--quorvessasocket=" + d + "/q.sock",
                                                  "--quorvessactlapi.socket=" + d + "/ctl.sock",
                                                  "--mtlscertsoutputdir=" + d + "/mtls"};

  Process boot;
  ASSERT_TRUE(boot.Start(bootstrapArgs, env, d + "/boot.log"));
  ASSERT_TRUE(test::nodeprocess::WaitForLog(boot, d + "/boot.log",
                                            "Bootstrap node initialized successfully"))
      << boot.LogTail();
  const std::string shown = test::nodeprocess::ReadLog(d + "/boot.log");
  EXPECT_THAT(shown, Not(HasSubstr("start-control-node")));
  auto join = PrintedJoin(shown, "start-data-node");
  ASSERT_TRUE(join) << shown;
  EXPECT_EQ(join->peers, addr);
  const std::string token = join->token;
  std::vector<std::string> services;
  {
    auto facade = ControlNodeFacade(d + "/q.sock");
    ASSERT_TRUE(facade);
    services = ServiceNames(*facade);
    EXPECT_THAT(services,
                ::testing::IsSupersetOf({std::string("quorvessa-cleanup-service"),
                                         std::string("quorvessa-dynamic-config-service")}));
  }

  // A damaged token and an unreachable peer end the command with status 1.
  struct Bad {
    std::string peer, token, message;
  };
  std::string damaged = token;
  damaged.back() = damaged.back() == '0' ? '1' : '0';
  for (const Bad& b :
       {Bad{addr, damaged, "unable to initialize data-node: cannot validate data-node token: "},
        Bad{"127.0.0.1:1", token,
            "unable to initialize data-node: unable to reach peer IP address: "}}) {
    auto run = test::peerprocess::RunToEnd(
        {"/usr/bin/timeout", "60", QUORVESSA_BINARY, "start-data-node", "--peeraddresses=" + b.peer,
         "--token=" + b.token, "--statedir=" + d + "/bad"},
        {"XDG_RUNTIME_DIR=" + d, "HOME=" + d, "PATH=/usr/bin:/bin"}, d);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_THAT(run->err, HasSubstr("quorvessa encountered an error: " + b.message));
  }

  Process data;
  ASSERT_TRUE(data.Start({QUORVESSA_BINARY, "start-data-node", "--peeraddresses=" + addr,
                          "--token=" + token, "--statedir=" + d + "/data"},
                         env, d + "/data.log"));
  ASSERT_TRUE(
      test::nodeprocess::WaitForLog(data, d + "/data.log", "Data-node initialized successfully."))
      << data.LogTail();
  EXPECT_EQ(data.Terminate(60s), 0) << data.LogTail();
  EXPECT_THAT(test::nodeprocess::ReadLog(d + "/data.log"),
              HasSubstr("Data-node stopped successfully."));
  EXPECT_EQ(boot.Terminate(90s), 0) << boot.LogTail();
  EXPECT_THAT(test::nodeprocess::ReadLog(d + "/boot.log"),
              HasSubstr("Bootstrap node stopped successfully"));

  // Over its own state the bootstrap restarts the cluster: no join information, nothing made.
  Process again;
  ASSERT_TRUE(again.Start(bootstrapArgs, env, d + "/again.log"));
  ASSERT_TRUE(test::nodeprocess::WaitForLog(again, d + "/again.log",
                                            "Bootstrap node initialized successfully"))
      << again.LogTail();
  EXPECT_THAT(test::nodeprocess::ReadLog(d + "/again.log"), Not(HasSubstr("Join a new")));
  {
    auto facade = ControlNodeFacade(d + "/q.sock");
    ASSERT_TRUE(facade);
    EXPECT_EQ(ServiceNames(*facade), services);
  }
  EXPECT_EQ(again.Terminate(90s), 0) << again.LogTail();
  EXPECT_THAT(test::nodeprocess::ReadLog(d + "/again.log"),
              HasSubstr("Bootstrap node stopped successfully"));
}

// A bootstrap node started again on its state and stopped at once: its tasks stop while the
// store still answers them, so that none of their calls to the control socket waits for the
// store's limit (8 s each) on a manager already gone. The clean-up runs a pass every second
// here, so that passes come due while the node stops.
TEST(NodeCommands, ABootstrapRestartedOnItsStateStopsAtOnceWithoutWaitingOnItsStore) {
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-nodes-"));
  const std::string d = dir.Path();
  const auto ports = NodePorts(2);
  ASSERT_EQ(ports.size(), 2u);
  const std::string addr = "127.0.0.1:" + std::to_string(ports[0]);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + d, "HOME=" + d};
  const std::vector<std::string> args = {
      QUORVESSA_BINARY,
      "bootstrap",
      "--debug",
      "--cleanupperiod=1s",
      "--listen=" + addr,
      "--advertise=" + addr,
      "--statedir=" + d + "/boot",
      "--quorvessasocket=" + d + "/q.sock",
      "--quorvessactlapi.socket=" + d + "/ctl.sock",
      "--quorvessactlapi.address=127.0.0.1:" + std::to_string(ports[1]),
      "--mtlscertsoutputdir=" + d + "/mtls"};
  {
    Process boot;
    ASSERT_TRUE(boot.Start(args, env, d + "/boot.log"));
    ASSERT_TRUE(test::nodeprocess::WaitForLog(boot, d + "/boot.log",
                                              "Bootstrap node initialized successfully"))
        << boot.LogTail();
    EXPECT_EQ(boot.Terminate(90s), 0) << boot.LogTail();
  }

  Process again;
  ASSERT_TRUE(again.Start(args, env, d + "/again.log"));
  ASSERT_TRUE(
      test::nodeprocess::WaitForLog(again, d + "/again.log", "Cleanup will be executed every 1s"))
      << again.LogTail();
  std::this_thread::sleep_for(1s);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(again.Terminate(90s), 0) << again.LogTail();
  const auto took = std::chrono::steady_clock::now() - stopping;
  std::printf("stopped %.2f s after SIGTERM\n", std::chrono::duration<double>(took).count());
  const std::string log = test::nodeprocess::ReadLog(d + "/again.log");
  EXPECT_THAT(log, HasSubstr("Bootstrap node stopped successfully"));
  EXPECT_THAT(log, Not(HasSubstr("the cluster has no leader")));
  // Four calls left to the store's limit take 32 s; the tasks' own grace is 10 s.
  EXPECT_LT(took, 20s) << log;
}

// The second control node joins right after the first one became a voter: etcd makes it wait,
// and the clean-up of the cluster must not take it for a control node that went down.
TEST(NodeCommands, ASeveralNodeBootstrapLeavesOnceTheControlNodesHaveJoined) {
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-nodes-"));
  const std::string d = dir.Path();
  const auto ports = NodePorts(3);
  ASSERT_EQ(ports.size(), 3u);
  auto addr = [&](int i) { return "127.0.0.1:" + std::to_string(ports[i]); };
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + d, "HOME=" + d};

  Process boot;
  ASSERT_TRUE(boot.Start(
      {QUORVESSA_BINARY, "bootstrap", "--controlnodes=2", "--timeout=180", "--listen=" + addr(0),
       "--advertise=" + addr(0), "--statedir=" + d + "/boot", "--quorvessasocket=" + d + "/b.sock",
       "--quorvessactlapi.socket=" + d + "/bctl.sock", "--mtlscertsoutputdir=" + d + "/mtls"},
      env, d + "/boot.log"));
  ASSERT_TRUE(test::nodeprocess::WaitForLog(boot, d + "/boot.log",
                                            "Bootstrap node initialized successfully"))
      << boot.LogTail();
  const std::string shown = test::nodeprocess::ReadLog(d + "/boot.log");
  auto join = PrintedJoin(shown, "start-control-node");
  ASSERT_TRUE(join) << shown;
  const std::string token = join->token;

  // One after the other, each as soon as the one before has joined.
  std::vector<std::unique_ptr<Process>> controls;
  for (int i = 1; i <= 2; ++i) {
    const std::string name = d + "/c" + std::to_string(i);
    controls.push_back(std::make_unique<Process>());
    ASSERT_TRUE(controls.back()->Start(
        {QUORVESSA_BINARY, "start-control-node", "--peeraddresses=" + addr(0), "--token=" + token,
         "--listen=" + addr(i), "--advertise=" + addr(i), "--statedir=" + name,
         "--quorvessasocket=" + name + ".sock"},
        env, name + ".log"));
    ASSERT_TRUE(test::nodeprocess::WaitForLog(*controls.back(), name + ".log",
                                              "Control-node initialized successfully."))
        << controls.back()->LogTail();
  }
  EXPECT_EQ(boot.WaitExit(120s), 0) << boot.LogTail();
  EXPECT_THAT(test::nodeprocess::ReadLog(d + "/boot.log"),
              HasSubstr("Bootstrap node stopped successfully"));
  for (int i = 2; i >= 1; --i) {
    EXPECT_EQ(controls[i - 1]->Terminate(90s), 0) << controls[i - 1]->LogTail();
    EXPECT_THAT(test::nodeprocess::ReadLog(d + "/c" + std::to_string(i) + ".log"),
                HasSubstr("Control-node stopped successfully."));
  }
}

}  // namespace
