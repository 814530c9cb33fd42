// The node commands' steps that need no running node: option validation in its order, the swarm
// paths over a fake Docker Engine and a secrets directory, the cluster API's stored defaults,
// the quorum wait and the restore's retries.
#include "pkg/cmd/quorvessa/node_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/core/fake_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "platform/reflect/json.h"
#include "test/fakedocker/fake_docker.h"
#include "test/peerprocess/peer_process.h"

namespace quorvessa::cmd::quorvessa {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace v1 = qvorch::v1;

// One change to a valid configuration and the option its validation must then name.
template <class Config>
struct ValidationCase {
  // Edits a private copy of the valid configuration; a no-op lambda makes the case that must pass.
  std::function<void(Config&)> change;
  std::string option;  // empty: valid
};

// Runs each case on its own copy of `valid`, so no case sees what another cleared. The whole
// message is compared, so the option's spelling and quoting are pinned too. A fatal failure
// returns from this helper and skips its remaining cases, but the calling test goes on.
template <class Config>
void ExpectValidation(const Config& valid, const std::vector<ValidationCase<Config>>& cases,
                      base::Status (*validate)(const Config&)) {
  for (const auto& c : cases) {
    Config config = valid;
    c.change(config);
    auto st = validate(config);
    if (c.option.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    // Fatal because the next line reads the error, which only a failed status carries.
    ASSERT_FALSE(st.has_value()) << c.option;
    EXPECT_EQ(st.error().Message(), "option \"" + c.option + "\" is mandatory");
  }
}

// Pins the order of the checks as well as their names. A failing case, save the last of each list,
// also clears the option checked next: with Listen and Advertise both empty the answer must be
// "listen", so swapping two checks breaks a case.
TEST(NodeCommandValidation, RequiresTheOptionsInOrder) {
  BootstrapConfiguration bootstrap;
  // The unchanged record must pass, so Advertise is the one mandatory option that the defaults
  // leave out here.
  bootstrap.Advertise = "127.0.0.1:4242";
  using B = BootstrapConfiguration;
  ExpectValidation<B>(bootstrap,
                      {{[](B&) {}, ""},
                       {[](B& c) { c.Listen.clear(), c.Advertise.clear(); }, "listen"},
                       {[](B& c) { c.Advertise.clear(), c.StateDir.clear(); }, "advertise"},
                       {[](B& c) { c.StateDir.clear(), c.QuorvessaSocket.clear(); }, "statedir"},
                       {[](B& c) { c.QuorvessaSocket.clear(); }, "quorvessasocket"}},
                      validateBootstrapConfiguration);

  // A control node also needs a token and at least one peer to join through, so both are filled
  // before the unchanged case can pass.
  ManagerConfiguration manager;
  manager.Advertise = "127.0.0.1:4242";
  manager.Token = "t";
  manager.PeerAddresses.push_back("127.0.0.1:4243");
  using M = ManagerConfiguration;
  // The error texts are specific to the command: an empty QuorvessaSocket is reported as "sock"
  // here but as "quorvessasocket" by the bootstrap validation.
  ExpectValidation<M>(
      manager,
      {{[](M&) {}, ""},
       {[](M& c) { c.Listen.clear(), c.Advertise.clear(); }, "listen"},
       {[](M& c) { c.Advertise.clear(), c.StateDir.clear(); }, "advertise"},
       {[](M& c) { c.StateDir.clear(), c.Token.clear(); }, "statedir"},
       {[](M& c) { c.Token.clear(), c.PeerAddresses.clear(); }, "token"},
       {[](M& c) { c.PeerAddresses.clear(), c.QuorvessaSocket.clear(); }, "peer-addr"},
       {[](M& c) { c.QuorvessaSocket.clear(); }, "sock"}},
      validateManagerConfiguration);

  // The peers are checked first here, whereas the control node's come after its token. The record
  // sets no addresses of its own, and the unchanged case still passes.
  WorkerConfiguration worker;
  worker.Token = "t";
  worker.PeerAddresses.push_back("127.0.0.1:4243");
  using W = WorkerConfiguration;
  ExpectValidation<W>(worker,
                      {{[](W&) {}, ""},
                       {[](W& c) { c.PeerAddresses.clear(), c.StateDir.clear(); }, "peeraddresses"},
                       {[](W& c) { c.StateDir.clear(), c.Token.clear(); }, "statedir"},
                       {[](W& c) { c.Token.clear(); }, "token"}},
                      validateWorkerConfiguration);
}

// Default-constructed records fail validation, so the run operations return before any node exists
// and the test cannot block. The prefixes read from the outermost step inwards; the bootstrap's
// message carries two, one for initializing the node and one for validating.
TEST(NodeCommandValidation, TheRunOperationsWrapTheirFirstError) {
  NodeCommands commands;
  ManagerConfiguration manager;  // no advertise address outside swarm mode
  EXPECT_EQ(commands.runManagerCommand(manager).error().Message(),
            "unable to validate control-node configuration: option \"advertise\" is mandatory");
  WorkerConfiguration worker;
  EXPECT_EQ(commands.runWorkerCommand(worker).error().Message(),
            "unable to validate data-node configuration: option \"peeraddresses\" is mandatory");
  BootstrapConfiguration bootstrap;
  EXPECT_EQ(commands.runBootstrapCommand(bootstrap).error().Message(),
            "unable to initialize bootstrap node: unable to validate bootstrap configuration: "
            "option \"advertise\" is mandatory");
}

// Puts a node command inside a make-believe swarm container: a fake engine answers for Docker,
// while one temporary directory serves both as the secrets mount and as the home of the cgroup
// file. A test adds its container and secrets before it calls the command.
class SwarmMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/qv-nodecmd-swarm-"));
    // The last path element is the container's id. It must equal the Id that Container()
    // registers, or the swarm client could not find its own container.
    std::ofstream(dir_.Path() + "/cgroup") << "12:pids:/docker/c0ffee\n";
    fake_.SetSwarm("active", true);
    commands_.SecretsDir = dir_.Path();
    commands_.CgroupFile = dir_.Path() + "/cgroup";
    // Ignores the bundle path, so any client the commands open reaches the fake engine. The
    // closure holds the fixture's pointer and reads the fake's address at each call.
    commands_.DockerClient = [this](const std::string&) {
      return ::docker::Client::New({.Host = fake_.UnixHost()});
    };
  }
  // Registers this process's container with one endpoint, on the network "ctl"; a configuration
  // has to name that network to get `ip`. Without `labels` the container looks as if no service
  // had started it.
  void Container(const std::string& ip, std::map<std::string, std::string> labels = {}) {
    fake_.AddContainer({{"Id", "c0ffee"},
                        {"Name", "/node"},
                        {"Config", {{"Labels", labels}}},
                        {"NetworkSettings", {{"Networks", {{"ctl", {{"IPAddress", ip}}}}}}}});
  }
  // Writes a secret as Docker would mount it, one file named after the secret. A failed write
  // returns from this helper only, and the test continues.
  void Secret(const std::string& name, const std::string& text) {
    ASSERT_TRUE(test::peerprocess::WriteFile(dir_.Path() + "/" + name, text));
  }

  // Members are destroyed in reverse order, so `commands_`, whose closure uses `fake_`, goes
  // before the engine, and the directory goes last.
  test::peerprocess::TempDir dir_;
  test::fakedocker::FakeDocker fake_;
  NodeCommands commands_;
};

// The swarm's values win over those already in the record: the command-line token is replaced, and
// the secret's trailing space and newline are trimmed. Both addresses are the container's IP on
// "ctl" joined with port 4242.
TEST_F(SwarmMode, AControlNodeTakesItsTokenAndAddressesFromTheSwarm) {
  Container("10.1.0.4");
  Secret("quorvessa-control-node-join-token", "swarm-token \n");
  Secret("elsewhere", "other-token");
  ManagerConfiguration config;
  config.Token = "command-line-token";
  config.SwarmMode =
      ManagerSwarmModeConfiguration{.JoinTokenSecret = "elsewhere", .Network = "ctl"};
  ASSERT_TRUE(commands_.getControlNodeConfigFromSwarm(base::Background(), config));
  EXPECT_EQ(config.Token, "swarm-token");
  EXPECT_EQ(config.Listen, "10.1.0.4:4242");
  EXPECT_EQ(config.Advertise, "10.1.0.4:4242");

  // The container's only endpoint is on "ctl", so the lookup fails and the error names the
  // requested network.
  config.SwarmMode->Network = "missing";
  EXPECT_THAT(commands_.getControlNodeConfigFromSwarm(base::Background(), config).error().Message(),
              HasSubstr("has no endpoint on network \"missing\""));
}

// The swarm step runs before validation: the control node's record still lacks an advertise
// address and peers, yet the reported error is the unreadable secret.
TEST_F(SwarmMode, AMissingSecretStopsTheNodeCommands) {
  Container("10.1.0.4");
  ManagerConfiguration manager;
  manager.SwarmMode = ManagerSwarmModeConfiguration{.Network = "ctl"};
  EXPECT_THAT(
      commands_.runManagerCommand(manager).error().Message(),
      StartsWith("unable to setup control-node in swarmmode: unable to fetch join token: "));
  WorkerConfiguration worker;
  worker.SwarmMode = WorkerSwarmModeConfiguration{};
  EXPECT_THAT(commands_.runWorkerCommand(worker).error().Message(),
              StartsWith("unable to setup data-node in swarmmode: "));

  // With the secret, the data node's token is the secret's, whatever the command line said.
  Secret("quorvessa-data-node-join-token", "data-token\n");
  worker.Token = "command-line-token";
  // The command must get past validation and then fail, as a successful join would keep it
  // running. Nothing is expected to listen on port 1 of the loopback address, so it stops at
  // reaching the peer.
  worker.PeerAddresses.push_back("127.0.0.1:1");
  worker.StateDir = dir_.Path() + "/state";
  EXPECT_THAT(commands_.runWorkerCommand(worker).error().Message(),
              StartsWith("unable to initialize data-node: unable to reach peer IP address: "));
  // The run operation edits the caller's record in place, so the token it used can be read here
  // even though the command failed.
  EXPECT_EQ(worker.Token, "data-token");
}

TEST_F(SwarmMode, ABootstrapListensOnTheContainerAndASingleOneAdvertisesItsService) {
  struct Case {
    std::string ip;
    int controlNodes;
    std::map<std::string, std::string> labels;
    std::string listen, advertise, error;
  };
  // The label Docker itself sets on the containers of a swarm service's tasks.
  const std::string label = "com.docker.swarm.service.name";
  for (const Case& c : {
           Case{"10.1.0.4", 1, {{label, "qv_boot"}}, "10.1.0.4:4242", "qv_boot:4242", ""},
           Case{"fd00::4", 1, {{label, "qv_boot"}}, "[fd00::4]:4242", "qv_boot:4242", ""},
           Case{"10.1.0.4", 3, {}, "10.1.0.4:4242", "10.1.0.4:4242", ""},
           Case{"10.1.0.4", 1, {}, "", "", "container does not carry the service label"},
       }) {
    // A new engine for each case, since all of them register the same container id with different
    // labels and addresses. Only the cgroup file comes from the fixture.
    test::fakedocker::FakeDocker fake;
    fake.SetSwarm("active", true);
    fake.AddContainer({{"Id", "c0ffee"},
                       {"Name", "/node"},
                       {"Config", {{"Labels", c.labels}}},
                       {"NetworkSettings", {{"Networks", {{"ctl", {{"IPAddress", c.ip}}}}}}}});
    // This operation is handed a ready swarm client, unlike the control node's, which receives
    // just the context and the record. The client is therefore built here with the same cgroup
    // redirection.
    auto swarm = platform::swarm::Client::NewClient(
        *::docker::Client::New({.Host = fake.UnixHost()}), {.CgroupFile = commands_.CgroupFile});
    ASSERT_TRUE(swarm) << swarm.error().Message();
    BootstrapConfiguration config;
    config.ControlNodes = c.controlNodes;
    config.SwarmMode = BootstrapSwarmConfiguration{.Network = "ctl"};
    auto st = commands_.getBootstrapConfigFromSwarm(base::Background(), *swarm, config);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.ip;
      EXPECT_EQ(st.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(config.Listen, c.listen);
    EXPECT_EQ(config.Advertise, c.advertise);
  }
}

// Configs and services kept in memory; the facade's services are created here.
class RecordingClient : public core::testing::FakeClusterClient {
 public:
  // Shares one list with the services, prefixed with "config ", so a test can check the order
  // across both kinds of call.
  base::Result<std::string> createConfig(const std::string& annotation, const core::Labels&,
                                         std::string data) override {
    created.push_back("config " + annotation);
    configData = std::move(data);
    return std::string("config-1");
  }
  base::Result<std::string> createGlobalService(v1::ServiceSpec spec) override {
    created.push_back(spec.annotations().name());
    return std::string("service");
  }
  base::Result<std::string> createReplicatedService(v1::ServiceSpec spec) override {
    created.push_back(spec.annotations().name());
    return std::string("service");
  }
  std::vector<std::string> created;
  // Payload of the latest createConfig call; an earlier one is overwritten.
  std::string configData;
};

// Without the section nothing is created. With an empty one, the defaults are filled in before the
// record is stored, so the stored JSON and the caller's record must be equal.
TEST(ClusterAPI, AnEmptySectionStoresTheDefaultAddresses) {
  auto client = std::make_shared<RecordingClient>();
  core::Quorvessa facade;
  facade.client = client;
  BootstrapConfiguration config;
  ASSERT_TRUE(configureAPI(facade, config));
  EXPECT_TRUE(client->created.empty());

  config.API.emplace();
  ASSERT_TRUE(configureAPI(facade, config));
  types::BootstrapAPIConfiguration stored;
  ASSERT_TRUE(reflect::UnmarshalJSON(client->configData, stored));
  EXPECT_EQ(stored.Address, ":8080");
  ASSERT_TRUE(stored.Metrics);
  EXPECT_EQ(stored.Metrics->Address, ":4646");
  EXPECT_EQ(*config.API, stored);
  // One config and three services, with the config made first.
  ASSERT_EQ(client->created.size(), 4u);
  EXPECT_EQ(client->created[0], "config quorvessa-api-config");

  // Given addresses stay.
  config.API = types::BootstrapAPIConfiguration{":9000", types::BootstrapMetricsConfiguration{}};
  ASSERT_TRUE(configureAPI(facade, config));
  EXPECT_EQ(config.API->Address, ":9000");
  // The two addresses are defaulted independently: the metrics one ends at its default while
  // ":9000" beside it is kept.
  EXPECT_EQ(config.API->Metrics->Address, ":4646");
}

// Secrets and services of the control API kept by name; the named ones fail.
class ControlAPIClient : public core::testing::FakeClusterClient {
 public:
  base::Result<std::string> createSecret(const std::string& annotation, const core::Labels&,
                                         std::string) override {
    return "secret-" + annotation;
  }
  // Fails before recording, so `created` lists just the services that were really made.
  base::Result<std::string> createGlobalService(v1::ServiceSpec spec) override {
    if (spec.annotations().name() == failingService) {
      return base::NewError("no quorum");
    }
    created.push_back(spec.annotations().name());
    return std::string("service");
  }
  std::string failingService;
  std::vector<std::string> created;
};

// Stands in for the node's file store: depending on the constructor's flag, it refuses each write
// or answers with a made-up location derived from the item's name.
class PlatformStore final : public node::ByteStore {
 public:
  explicit PlatformStore(bool fail) : fail_(fail) {}
  base::Result<std::string> StoreBytes(const base::Context&, const std::string& item,
                                       std::string) override {
    if (fail_) {
      return base::NewError("read-only file system");
    }
    return "file-" + item;
  }

 private:
  bool fail_;
};

// The cases follow the order of the start: credentials, then the TCP service, then the unix-socket
// one. Each step adds its own prefix to the cause, and the credentials' message also tells which
// item and which store failed.
TEST(ControlAPI, EachStartStepNamesItsFailure) {
  struct Case {
    bool storeFails;
    std::string failingService;
    std::string error;  // empty: both services made
  };
  for (const Case& c : {
           Case{true, "",
                "unable to prepare Quorvessa Control API credentials: unable to store client key "
                "in platform store: read-only file system"},
           Case{false, "quorvessa-quorvessactlapi-net-service",
                "unable to create quorvessactl net API service: no quorum"},
           Case{false, "quorvessa-quorvessactlapi-unix-service",
                "unable to create quorvessactl unix API service: no quorum"},
           Case{false, "", ""},
       }) {
    auto client = std::make_shared<ControlAPIClient>();
    client->failingService = c.failingService;
    core::Quorvessa facade;
    facade.client = client;
    // Stored as they come: no need for the slow RSA keys.
    auto pairs = [](const mtls::CertConfig&) -> base::Result<mtls::PEMPair> {
      return mtls::PEMPair{"cert", "key"};
    };
    auto st =
        startControlAPI(base::Background(), facade, std::make_shared<PlatformStore>(c.storeFails),
                        ":55055", "/run/ctl.sock", pairs);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // Compares the whole list, so the order of the two services and the absence of others are
      // checked as well.
      EXPECT_EQ(client->created,
                (std::vector<std::string>{"quorvessa-quorvessactlapi-net-service",
                                          "quorvessa-quorvessactlapi-unix-service"}));
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// Builds a control node as the cluster's node list would show it.
v1::Node Manager(bool leader) {
  v1::Node n;
  n.set_role(v1::MANAGER);
  // The mutable accessor creates the sub-message, so a follower too carries a manager status, with
  // its leader flag false, rather than none.
  n.mutable_manager_status()->set_leader(leader);
  return n;
}

// Success needs both the expected number of control nodes and a leader among them: three with a
// leader pass, while two of three, or three without a leader, run into the time-out. A failing
// node listing is returned as it is, and an expected count of 0 is rejected even though a leader
// is present.
TEST(QuorumWait, EndsOnceEnoughControlNodesAreReadyOrAtItsTimeOut) {
  struct Case {
    std::vector<v1::Node> nodes;
    int expected;
    std::string listFailure;
    std::string error;  // empty: reached
  };
  for (const Case& c : {
           Case{{Manager(true), Manager(false), Manager(false)}, 3, "", ""},
           Case{{Manager(true), Manager(false)}, 3, "", "bootstrap timeout reached"},
           Case{{Manager(false), Manager(false), Manager(false)},
                3,
                "",
                "bootstrap timeout reached"},
           Case{{}, 3, "no cluster", "no cluster"},
           Case{{Manager(true)}, 0, "", "expected nodes can not be <= 0"},
       }) {
    auto client = std::make_shared<core::testing::FakeClusterClient>();
    client->nodes = c.nodes;
    if (!c.listFailure.empty()) {
      client->failures["listNodes"] = c.listFailure;
    }
    core::Quorvessa facade;
    facade.client = client;
    NodeCommands commands;
    // The default tick is a full second; a short one keeps the polling cases fast.
    commands.QuorumTick = 20ms;
    auto st = commands.waitForQuorumNodesOrTimeout(facade, c.expected, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// Covers three outcomes: the client cannot be opened, the restore succeeds after retries, and the
// retry time runs out. Opening and restoring have separate prefixes, so the message tells which of
// them failed.
TEST(RestoreBackup, RetriesWithinItsBoundAndNamesTheArchive) {
  BootstrapConfiguration config;
  config.FromBackup = "/backups/a.tar";
  NodeCommands commands;
  commands.newUNIXClient = [](const std::string&) -> base::Result<NodeCommands::Restorer> {
    return base::NewError("no socket");
  };
  EXPECT_EQ(commands.restoreBackup(base::Background(), config).error().Message(),
            "unable to connect to quorvessactl API: no socket");

  int attempts = 0;
  std::string socket;
  // Both closures refer to the test's own variables, so setting `attempts` later changes how this
  // same client behaves without installing another.
  commands.newUNIXClient = [&](const std::string& s) -> base::Result<NodeCommands::Restorer> {
    socket = s;
    return NodeCommands::Restorer([&](const base::Context&, const std::string& path) {
      // Starting from 0, calls one and two fail and the third succeeds, which is why exactly 3
      // attempts are expected below.
      return ++attempts < 3 ? base::Status(base::NewError("not yet: " + path)) : base::Ok();
    });
  };
  ASSERT_TRUE(commands.restoreBackup(base::Background(), config));
  EXPECT_EQ(attempts, 3);
  // The client is opened on the socket of the record's control API section, which this test leaves
  // at its default.
  EXPECT_EQ(socket, config.QuorvessaCTLAPI->Socket);

  // From -1000 the restorer would fail 1002 times before succeeding, so the 300 ms bound is meant
  // to end the retries first. The result wraps the last attempt's error, hence the path appears
  // twice: quoted by the operation, then bare from the restorer.
  attempts = -1000;
  commands.RestoreMaxElapsed = 300ms;
  EXPECT_EQ(commands.restoreBackup(base::Background(), config).error().Message(),
            "unable to restore backup \"/backups/a.tar\": not yet: /backups/a.tar");
}

}  // namespace
}  // namespace quorvessa::cmd::quorvessa
