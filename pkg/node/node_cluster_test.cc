// A one-node cluster made by the bootstrap node in the test's own process, over a real etcd
// member on loopback: readiness, the join information and the swarm secrets of its tokens, the
// shutdown watcher, a restart that forces a cluster from the state, and a node that is not
// ready in time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"
#include "pkg/api/core/token/token.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "pkg/node/node.h"
#include "test/etcd/etcd.h"
#include "test/fakedocker/fake_docker.h"
#include "test/orchestrator/testing.h"

namespace quorvessa::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::orchestrator::Timeout;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Gives each test a scratch directory and three free loopback ports, so that the node's state,
// sockets and etcd member stay apart from those of other runs. Config() can be called again within
// a test and names the same state directory, address and socket each time, which is what lets the
// restart below find the first node's state.
class BootstrapNode : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-pkgnode-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // A lone lost+found, as at the root of a mounted file system, must not count as state to
    // recover from: the first test expects Recovering() to be false over this directory.
    fs::create_directories(dir_ + "/state/lost+found");
    auto ports = test::etcd::FreePorts(3);
    addr_ = "127.0.0.1:" + std::to_string(ports[0]);
    // The ports are captured by value because the hook runs later, inside NewBootstrap, when
    // SetUp's local is gone. The first port goes to the node's own address, the other two to the
    // etcd member.
    hook_ = [this, ports](qvorch::NodeConfig& c) {
      c.EtcdClientPort = ports[1];
      c.EtcdPeerPort = ports[2];
      c.RuntimeDir = dir_;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  BootstrapConfiguration Config() const {
    BootstrapConfiguration c;
    c.Listen = addr_;
    c.Advertise = addr_;
    c.StateDir = dir_ + "/state";
    c.QuorvessaSocket = dir_ + "/q.sock";
    // One control node selects the path that keeps an existing state directory and forces a
    // cluster from it; a larger number would move the old state into backup and start empty.
    c.ControlNodes = 1;
    return c;
  }

  // Talks to the node through the control socket that Config() names, so its calls need a started
  // node. The check is EXPECT_OK because GoogleTest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::shared_ptr<core::Quorvessa> Facade() {
    auto client = core::NewOrchestratorClient(dir_ + "/q.sock", 30s);
    EXPECT_OK(client);
    auto q = std::make_shared<core::Quorvessa>();
    if (client) {
      q->client = *client;
    }
    return q;
  }

  std::string dir_;
  std::string addr_;
  SettingsHook hook_;
};

// Secrets kept in memory, as the API server would.
class Secrets : public KubernetesSecrets {
 public:
  base::Status Get(const std::string& ns, const std::string& name) override {
    if (!data.contains(ns + "/" + name)) {
      return base::NewError("secrets \"" + name + "\" not found");
    }
    return base::Ok();
  }
  base::Status Delete(const std::string& ns, const std::string& name) override {
    // Counts calls, not entries removed, so a test can tell whether a deletion was tried at all.
    deleted++;
    data.erase(ns + "/" + name);
    return base::Ok();
  }
  base::Status Create(const std::string& ns, const std::string& name,
                      std::map<std::string, std::string> stringData) override {
    // emplace leaves an existing entry untouched, so a caller that wants to replace a secret has
    // to delete it first.
    auto [it, made] = data.emplace(ns + "/" + name, std::move(stringData));
    if (!made) {
      return base::NewError("already exists");
    }
    return base::Ok();
  }
  std::map<std::string, std::map<std::string, std::string>> data;
  int deleted = 0;
};

std::vector<std::string> SecretNames(const platform::swarm::Client& swarm) {
  std::vector<std::string> names;
  auto secrets = swarm.ListSecrets(base::Background(), {});
  EXPECT_OK(secrets);
  for (const auto& s : secrets.value_or(std::vector<::docker::Secret>{})) {
    names.push_back(s.Spec.Name);
  }
  return names;
}

// The steps share one running cluster and build on each other: the tokens read from the first node
// are compared with the printed text, with each store, and at last with the tokens of the
// restarted node.
TEST_F(BootstrapNode, MakesAClusterShowsItsTokensAndRestartsFromItsState) {
  BootstrapConfiguration cfg = Config();
  auto node = NewBootstrap(cfg, hook_);
  ASSERT_OK(node);
  // NewBootstrap takes the configuration by reference and records in it whether it recovers, so
  // this is read after the call.
  EXPECT_FALSE(cfg.Recovering());
  ASSERT_OK((*node)->Start(Timeout(120s)));
  EXPECT_EQ((*node)->advertiseAddr(), addr_);
  auto facade = Facade();

  core::testing::LogLines::Get();  // from here on
  ::testing::internal::CaptureStdout();
  ASSERT_OK((*node)->ShowJoinInformation(*facade, true));
  const std::string shown = ::testing::internal::GetCapturedStdout();
  auto tokens = facade->GetTokens();
  ASSERT_OK(tokens);
  EXPECT_THAT(shown, HasSubstr("Join a new data-node to the Quorvessa Cluster by running the "
                               "following in your shell:\n./quorvessa start-data-node "
                               "--peeraddresses=\"" +
                               addr_ + "\" --token=\"" + tokens->DataNode + "\"\n"));
  EXPECT_THAT(shown, HasSubstr("./quorvessa start-control-node --peeraddresses=\"" + addr_ +
                               "\" --token=\"" + tokens->ControlNode +
                               "\" --listen=0.0.0.0:<QUORVESSA_PORT> "
                               "--advertise=<IP_ADDRESS>:<QUORVESSA_PORT>\n"));
  EXPECT_OK(core::token::CheckTokenHash(tokens->DataNode, qvorch::v1::WORKER));
  // Never through the logger, whose lines may end in a file.
  EXPECT_TRUE(core::testing::LogLines::Get().With(tokens->DataNode).empty());
  EXPECT_TRUE(core::testing::LogLines::Get().With("Join a new").empty());

  // The swarm secrets carry the cluster's name; the control-node one only when asked for.
  for (bool control : {true, false}) {
    SCOPED_TRACE(control);
    // A new engine for each round: with a shared one, the control-node secret of the first round
    // would still be listed in the second.
    test::fakedocker::FakeDocker engine;
    auto docker = ::docker::Client::New({.Host = engine.UnixHost()});
    ASSERT_OK(docker);
    auto swarm = platform::swarm::Client::NewClient(*docker);
    ASSERT_OK(swarm);
    ASSERT_OK((*node)->StoreJoinTokensSwarm(*facade, *swarm, "qvtest", control));
    if (control) {
      EXPECT_THAT(SecretNames(*swarm), UnorderedElementsAre("qvtest-control-node-join-token",
                                                            "qvtest-data-node-join-token"));
    } else {
      EXPECT_THAT(SecretNames(*swarm), UnorderedElementsAre("qvtest-data-node-join-token"));
    }
    // A cluster of that name published already: the first secret that exists fails.
    auto again = (*node)->StoreJoinTokensSwarm(*facade, *swarm, "qvtest", control);
    ASSERT_FALSE(again);
    // When both secrets exist, the error names the control-node one, which shows that it is
    // created first and that its failure ends the call before the data-node secret is tried.
    EXPECT_THAT(again.error().Message(),
                ::testing::StartsWith(control ? "unable to create control node join secret: "
                                              : "unable to create data node join secret: "));
    EXPECT_THAT(again.error().Message(), ::testing::Not(HasSubstr(tokens->DataNode)));
    // The count runs over both rounds: one failed call has logged one line after the first round,
    // and the second round adds another, making two. The numbers hold only for the order true,
    // then false.
    EXPECT_EQ(core::testing::LogLines::Get().With(" join secret: ").size(), control ? 1u : 2u);
  }

  // The Kubernetes secret replaces one of its name; without control nodes it holds only the
  // data-node token.
  auto secrets = std::make_shared<Secrets>();
  // Both keys are present beforehand so that the check can tell a replacement from a merge: a
  // merge would leave the old control-node value behind.
  secrets->data["ns/quorvessa-tokens"] = {{"control-node", "old"}, {"data-node", "old"}};
  KubernetesClientSettings used;
  auto maker =
      [&](const KubernetesClientSettings& s) -> base::Result<std::shared_ptr<KubernetesSecrets>> {
    used = s;
    return secrets;
  };
  ASSERT_OK((*node)->StoreJoinTokensKubernetes(
      *facade, {.Bearer = "b", .Endpoint = "https://127.0.0.1:6443", .Namespace = "ns"}, false,
      maker));
  EXPECT_EQ(secrets->deleted, 1);
  EXPECT_EQ(secrets->data["ns/quorvessa-tokens"],
            (std::map<std::string, std::string>{{"data-node", tokens->DataNode}}));
  // These values, and the missing-endpoint case below, depend on the environment: with
  // KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT both set, in-cluster settings would be
  // chosen instead.
  EXPECT_EQ(used.Host, "https://127.0.0.1:6443");
  EXPECT_EQ(used.BearerToken, "b");
  ASSERT_OK((*node)->StoreJoinTokensKubernetes(
      *facade, {.Endpoint = "https://k", .Namespace = "ns", .SecretName = "mine"}, true, maker));
  // Still 1: no secret "ns/mine" existed, so Delete was not called for it.
  EXPECT_EQ(secrets->deleted, 1);
  EXPECT_EQ(secrets->data["ns/mine"].size(), 2u);
  for (auto [settings, want] :
       std::vector<std::pair<BootstrapKubernetesConfiguration, std::string>>{
           {{.Endpoint = "https://k"}, "token storage namespace cannot be empty"},
           {{.Namespace = "ns"},
            "unable to create kubernetes clientset: endpoint missing for external cluster client"},
       }) {
    auto st = (*node)->StoreJoinTokensKubernetes(*facade, settings, true, maker);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), want);
  }

  // The end of the command's context drains and stops the node.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  (*node)->HandleManagerGracefulShutdown(ctx, facade, true);
  cancel();
  // The flag tells a closed channel from an expired wait. The 90 s leave room above the watcher's
  // 60 s bound for stopping the manager.
  bool timedOut = false;
  (*node)->ShutdownDone().RecvFor(90s, &timedOut);
  ASSERT_FALSE(timedOut);
  EXPECT_OK((*node)->Wait(Timeout(5s)));
  // Destroys the first Node, not the Result around it. It has to be gone before a second node
  // takes over the same state directory, ports and socket.
  node->reset();

  // Over its own state, a one-node bootstrap forces a cluster from it and leaves it in place.
  BootstrapConfiguration again = Config();
  auto restarted = NewBootstrap(again, hook_);
  ASSERT_OK(restarted);
  EXPECT_TRUE(again.Recovering());
  EXPECT_TRUE((*restarted)->Settings().ForceNewCluster);
  EXPECT_FALSE(fs::exists(dir_ + "/state/backup"));
  EXPECT_TRUE(fs::exists(dir_ + "/state/node.json"));
  ASSERT_OK((*restarted)->Start(Timeout(120s)));
  auto after = Facade()->GetTokens();
  ASSERT_OK(after);
  // Equal tokens show that the restarted cluster came from the kept state; a newly made cluster
  // would have join secrets of its own.
  EXPECT_EQ(after->DataNode, tokens->DataNode);
  EXPECT_OK((*restarted)->Toolkit().Stop(Timeout(60s)));
}

TEST_F(BootstrapNode, ANodeNotReadyInTimeIsStoppedWithTheDeadlineError) {
  BootstrapConfiguration cfg = Config();
  auto node = NewBootstrap(cfg, hook_);
  ASSERT_OK(node);
  (*node)->ReadyTimeout = 1ms;
  // The caller's context allows 120 s, so the deadline error can only come from the 1 ms
  // ReadyTimeout.
  auto st = (*node)->Start(Timeout(120s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(&base::kDeadlineExceeded)) << st.error().Message();
  // Stopped already: its end comes without another stop, whatever the interrupted start left.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  (void)(*node)->Wait(ctx);
  // A context that is still live shows that Wait returned because the node had ended, not because
  // the 10 s ran out.
  EXPECT_FALSE(ctx.Ended());
  cancel();
}

}  // namespace
}  // namespace quorvessa::node
