// The cluster as an operator runs it, every node a process of the executable on loopback: a
// bootstrap of three control nodes that leaves once they have joined, a data node joining with
// its token, and a deploy with the etcd provider over a plain etcd member, whose keys route to
// a backend the test runs. Then the leading control node is killed under steady traffic: a new
// one leads, the control API answers through another control node, and no request fails. Every
// node stops on SIGTERM with its success line and status 0. The control nodes share the host,
// so the control API's cluster-wide address and socket are served by one of them at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "test/cluster/testnode.h"
#include "test/etcd/etcd.h"
#include "test/httptest/httptest.h"
#include "test/nodeprocess/node_process.h"
#include "test/peerprocess/peer_process.h"

namespace {

using namespace std::chrono_literals;
using test::nodeprocess::PrintedJoin;
using test::nodeprocess::ReadLog;
using test::nodeprocess::WaitForLog;
using test::peerprocess::Process;
using ::testing::HasSubstr;
namespace v1 = qvorch::v1;

constexpr const char* kBody = "from the backend\n";

// The node ID a node's state directory holds.
std::string NodeIDOf(const std::string& stateDir) {
  std::smatch m;
  const std::string state = ReadLog(stateDir + "/node.json");
  return std::regex_search(state, m, std::regex("\"node_id\": *\"([0-9a-z]+)\"")) ? m[1].str() : "";
}

// The nodes as the control node behind `socket` lists them; none when it does not answer.
std::optional<std::vector<v1::Node>> NodesVia(const std::string& socket) {
  auto client = quorvessa::core::NewOrchestratorClient(socket, 10s);
  if (!client) {
    return std::nullopt;
  }
  quorvessa::core::Quorvessa facade;
  facade.client = *client;
  auto nodes = facade.ListNodes();
  if (!nodes) {
    return std::nullopt;
  }
  return std::move(*nodes);
}

// The ID of the control node that leads, as `socket`'s node sees it; empty when none does.
std::string LeaderVia(const std::string& socket) {
  for (const auto& n : NodesVia(socket).value_or(std::vector<v1::Node>{})) {
    if (n.role() == v1::MANAGER && n.manager_status().leader()) {
      return n.meta().id();
    }
  }
  return "";
}

// GETs the entry point every 20 ms on its own thread until stopped, counting the answers.
class Traffic {
 public:
  explicit Traffic(int port) : port_(port), thread_([this] { Run(); }) {}
  ~Traffic() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int Served() const { return served_; }
  int Failed() const { return failed_; }
  std::string Failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void Run() {
    while (!stop_) {
      auto r = test::cluster::Get(port_, "/");
      if (r.status == 200 && r.body == kBody) {
        served_++;
      } else {
        failed_++;
        std::lock_guard lock(mutex_);
        failures_ += base::Sprintf("%d %s %s\n", r.status, r.error, r.body);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::atomic<int> failed_{0};
  mutable std::mutex mutex_;
  std::string failures_;  // guarded by mutex_
  std::thread thread_;
};

TEST(EndToEnd, ThreeControlNodesAndADataNodeServeThroughTheLossOfTheLeader) {
  auto etcd = test::etcd::Cluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().Message();
  httptest::Nginx nginx(
      base::Sprintf("server { listen 127.0.0.1:{PORT}; location / { return 200 \"%s\"; } }",
                    "from the backend\\n"));
  ASSERT_TRUE(nginx.Ok()) << nginx.Error();

  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-e2e-"));
  const std::string d = dir.Path();
  auto ports = test::nodeprocess::NodePorts(4);
  ASSERT_EQ(ports.size(), 4u);
  // The control API's address and the entry point, clear of the nodes' ports and their members'.
  std::vector<int> more;
  for (int p : test::peerprocess::FreePorts(16)) {
    if (std::none_of(ports.begin(), ports.end(), [&](int n) { return p >= n && p <= n + 2; })) {
      more.push_back(p);
    }
  }
  ASSERT_GE(more.size(), 2u);
  const int ctlPort = more[0];
  const int entryPort = more[1];
  auto addr = [&](int i) { return "127.0.0.1:" + std::to_string(ports[i]); };
  auto state = [&](int i) { return d + "/c" + std::to_string(i); };
  auto log = [&](int i) { return state(i) + ".log"; };
  auto sock = [&](int i) { return state(i) + ".sock"; };
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + d, "HOME=" + d};
  const std::string ctlSocket = d + "/ctl.sock";

  // Starts node `i` with what `args` gives and waits for `ready` in its log. The ports were only
  // free a moment ago: when another program took one meanwhile, the node starts again, over an
  // empty state, on fresh ones.
  auto startNode = [&](Process& p, int i, const std::function<std::vector<std::string>()>& args,
                       const std::string& ready) -> bool {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (!p.Start(args(), env, log(i))) {
        return false;
      }
      if (WaitForLog(p, log(i), ready)) {
        return true;
      }
      auto fresh = test::nodeprocess::NodePorts(1);
      if (p.Running() || fresh.empty() ||
          ReadLog(log(i)).find("address already in use") == std::string::npos) {
        return false;
      }
      ports[i] = fresh[0];
      std::error_code ec;
      std::filesystem::remove_all(state(i), ec);
      std::filesystem::rename(log(i), log(i) + "." + std::to_string(attempt), ec);
    }
    return false;
  };

  // The bootstrap of three control nodes, and the three joining with the token it printed.
  Process boot;
  ASSERT_TRUE(startNode(
      boot, 0,
      [&] {
        return std::vector<std::string>{
            QUORVESSA_BINARY,
            "bootstrap",
            "--controlnodes=3",
            "--timeout=300",
            "--listen=" + addr(0),
            "--advertise=" + addr(0),
            "--statedir=" + state(0),
            "--quorvessasocket=" + sock(0),
            "--quorvessactlapi.socket=" + ctlSocket,
            "--quorvessactlapi.address=127.0.0.1:" + std::to_string(ctlPort),
            "--mtlscertsoutputdir=" + d + "/mtls"};
      },
      "Bootstrap node initialized successfully"))
      << boot.LogTail();
  const std::string bootID = NodeIDOf(state(0));
  ASSERT_FALSE(bootID.empty());
  auto controlJoin = PrintedJoin(ReadLog(log(0)), "start-control-node");
  auto dataJoin = PrintedJoin(ReadLog(log(0)), "start-data-node");
  ASSERT_TRUE(controlJoin && dataJoin) << ReadLog(log(0));

  Process controls[4];
  std::string ids[4];
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(startNode(
        controls[i], i,
        [&] {
          return std::vector<std::string>{QUORVESSA_BINARY,
                                          "start-control-node",
                                          "--peeraddresses=" + controlJoin->peers,
                                          "--token=" + controlJoin->token,
                                          "--listen=" + addr(i),
                                          "--advertise=" + addr(i),
                                          "--statedir=" + state(i),
                                          "--quorvessasocket=" + sock(i)};
        },
        "Control-node initialized successfully."))
        << controls[i].LogTail();
    ids[i] = NodeIDOf(state(i));
  }
  // The bootstrap node leaves by itself, and the clean-up takes its record away.
  EXPECT_EQ(boot.WaitExit(180s), 0) << boot.LogTail();
  EXPECT_THAT(ReadLog(log(0)), HasSubstr("Bootstrap node stopped successfully"));
  EXPECT_TRUE(test::cluster::Within(
      [&] {
        auto nodes = NodesVia(sock(1));
        return nodes && nodes->size() == 3u &&
               std::none_of(nodes->begin(), nodes->end(),
                            [&](const v1::Node& n) { return n.meta().id() == bootID; });
      },
      60s))
      << "three control nodes and no bootstrap node";

  Process data;
  ASSERT_TRUE(data.Start({QUORVESSA_BINARY, "start-data-node", "--peeraddresses=" + addr(1),
                          "--token=" + dataJoin->token, "--statedir=" + d + "/data"},
                         env, d + "/data.log"));
  ASSERT_TRUE(WaitForLog(data, d + "/data.log", "Data-node initialized successfully."))
      << data.LogTail();

  // The routes in the key-value layout, and the deploy that has the cluster read them.
  clients::etcdv3::Register();
  auto kv = clients::etcdv3::New((*etcd)->Endpoints(), {});
  ASSERT_TRUE(kv) << kv.error().Message();
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"/qv/backends/web/servers/s1/url", base::Sprintf("http://127.0.0.1:%d", nginx.Port())},
           {"/qv/frontends/front/backend", "web"},
           {"/qv/frontends/front/routes/r/rule", "PathPrefix:/"}}) {
    auto put = (*kv)->Put(k, v);
    ASSERT_TRUE(put) << put.error().Message();
  }
  auto deployed = test::peerprocess::RunToEnd(
      {"/usr/bin/timeout", "120", QUORVESSA_BINARY, "deploy", "-s", sock(1), "--etcd",
       "--etcd.endpoint=" + base::strings::Join((*etcd)->Endpoints(), ","), "--etcd.prefix=/qv",
       "--etcd.useapiv3=true", "--etcd.watch=true",
       "--entrypoints=Name:http Address:127.0.0.1:" + std::to_string(entryPort),
       "--defaultentrypoints=http"},
      {"XDG_RUNTIME_DIR=" + d, "HOME=" + d, "PATH=/usr/bin:/bin"}, d);
  ASSERT_TRUE(deployed) << deployed.error().Message();
  ASSERT_EQ(deployed->status, 0) << deployed->out << deployed->err;
  ASSERT_TRUE(
      test::cluster::Within([&] { return test::cluster::Get(entryPort, "/").body == kBody; }, 120s))
      << data.LogTail();

  // The leader killed under steady traffic.
  const std::string leader = LeaderVia(sock(1));
  const auto at = std::find(std::begin(ids), std::end(ids), leader);
  ASSERT_NE(at, std::end(ids)) << "the leader is one of the control nodes: " << leader;
  const int dead = static_cast<int>(at - std::begin(ids));
  const int other = dead == 1 ? 2 : 1;
  Traffic traffic(entryPort);
  ASSERT_TRUE(test::cluster::Within([&] { return traffic.Served() >= 20; }, 30s));
  controls[dead].Kill();
  // What the control nodes that live on said, for a failover that does not come.
  auto survivors = [&] {
    std::string tails;
    for (int i = 1; i <= 3; i++) {
      if (i != dead) {
        tails += base::Sprintf("control node %d:\n%s\n", i, controls[i].LogTail(60));
      }
    }
    return tails;
  };
  EXPECT_TRUE(test::cluster::Within(
      [&] {
        const std::string now = LeaderVia(sock(other));
        return !now.empty() && now != leader;
      },
      30s))
      << "a new leader\n"
      << survivors();
  EXPECT_TRUE(test::cluster::Within(
      [&] {
        auto r = test::peerprocess::RunToEnd(
            {"/usr/bin/timeout", "30", QUORVESSA_BINARY, "acme-list-accounts",
             "--controlapisocket=" + ctlSocket},
            {"XDG_RUNTIME_DIR=" + d, "HOME=" + d, "PATH=/usr/bin:/bin"}, d);
        return r && r->status == 0;
      },
      60s))
      << "the control API through another control node\n"
      << survivors();
  const int servedBefore = traffic.Served();
  EXPECT_TRUE(test::cluster::Within([&] { return traffic.Served() >= servedBefore + 50; }, 30s));
  traffic.Stop();
  EXPECT_EQ(traffic.Failed(), 0) << traffic.Failures();

  // SIGTERM to every node that runs.
  EXPECT_EQ(data.Terminate(60s), 0) << data.LogTail();
  EXPECT_THAT(ReadLog(d + "/data.log"), HasSubstr("Data-node stopped successfully."));
  for (int i = 3; i >= 1; i--) {
    if (i == dead) {
      continue;
    }
    SCOPED_TRACE(i);
    EXPECT_EQ(controls[i].Terminate(120s), 0) << controls[i].LogTail();
    EXPECT_THAT(ReadLog(log(i)), HasSubstr("Control-node stopped successfully."));
  }
}

}  // namespace
