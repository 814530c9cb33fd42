// The client commands on a running one-manager cluster (a quorvessa-testnode process on
// loopback, its control socket in a temporary directory).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/token/token.h"
#include "test/cluster/testnode.h"
#include "test/peerprocess/peer_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace v1 = qvorch::v1;

// The tests share one manager through static members, since starting a node is slow compared with
// a command. What a test creates stays in the cluster for those after it: Support leaves a
// clean-up service and Deploy a server service. No test may add a node, because ListNodes and
// RemoveDownNodes expect exactly one.
class ClientCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::peerprocess::TempDir();
    // The directory comes first: the node's state, log and control socket all lie in it, and
    // Socket() reads dir_.
    ASSERT_TRUE(dir_->Make("/tmp/qv-cli-cluster-"));
    std::string dir = dir_->Path();
    auto ports = test::orchestrator::ManagerPorts::On("127.0.0.1");
    std::vector<std::string> args = {"--manager", "--bootstrap", "--state=" + dir + "/m1",
                                     "--runtime-dir=" + dir, "--control-socket=" + Socket()};
    for (auto& f : ports.Flags()) {
      args.push_back(f);
    }
    auto m = test::cluster::StartNode(args, dir + "/m1.log");
    ASSERT_TRUE(m) << m.error().Message();
    // From here the raw pointer owns the node, and TearDownTestSuite stops and deletes it.
    manager_ = m->release();
    auto id = manager_->Wait("node-id", 90s);
    ASSERT_TRUE(id) << id.error().Message();
    // Kept for ListNodes, which looks for this id in the detailed table.
    managerID_ = new std::string(*id);
    // The node must be ready before the tests' own client is made and before a command runs
    // against the socket.
    ASSERT_TRUE(manager_->WaitReady(60s));
    auto client = quorvessa::core::NewOrchestratorClient(Socket());
    ASSERT_TRUE(client) << client.error().Message();
    // This facade lives in the test process. The tests use it to prepare the cluster and to check,
    // apart from the executable's output, what a command did to it.
    facade_ = new quorvessa::core::Quorvessa();
    facade_->client = *client;
  }
  // A failed ASSERT in the set-up can leave later pointers null; deleting null is harmless, but
  // Stop needs the check. The client goes before its manager, and the directory last because the
  // node still uses it while stopping.
  static void TearDownTestSuite() {
    delete facade_;
    if (manager_) {
      manager_->Stop(30s);
      delete manager_;
    }
    delete managerID_;
    delete dir_;
  }

  static std::string Socket() { return dir_->Path() + "/m.sock"; }

  // HOME and the working directory are both the temporary directory, so a deploy.toml of the
  // person running the tests isn't found in either place. If the process can't be run, the failure
  // is recorded and an empty result is returned.
  static test::peerprocess::Finished Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "120", QUORVESSA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = test::peerprocess::RunToEnd(argv, {"HOME=" + dir_->Path(), "PATH=/usr/bin:/bin"},
                                         dir_->Path());
    EXPECT_TRUE(o) << o.error().Message();
    return o.value_or(test::peerprocess::Finished{});
  }

  static test::peerprocess::TempDir* dir_;
  static test::orchestrator::TestNode* manager_;
  static std::string* managerID_;
  static quorvessa::core::Quorvessa* facade_;
};

test::peerprocess::TempDir* ClientCommands::dir_ = nullptr;
test::orchestrator::TestNode* ClientCommands::manager_ = nullptr;
std::string* ClientCommands::managerID_ = nullptr;
quorvessa::core::Quorvessa* ClientCommands::facade_ = nullptr;

// The two export lines; each token passes the check of its role.
TEST_F(ClientCommands, Env) {
  auto o = Run({"env", "-s", Socket()});
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  // regex_match has to cover the whole output, so extra text before or after the two lines fails
  // the test.
  ASSERT_TRUE(std::regex_match(
      o.out, m,
      std::regex(
          "\nexport CONTROL_NODE_TOKEN=\"([0-9a-f]+)\"\nexport DATA_NODE_TOKEN=\"([0-9a-f]+)\"\n")))
      << o.out;
  EXPECT_TRUE(quorvessa::core::token::CheckTokenHash(m[1].str(), v1::MANAGER));
  EXPECT_TRUE(quorvessa::core::token::CheckTokenHash(m[2].str(), v1::WORKER));
  // The worker token must fail the manager check; otherwise a check that accepts anything would
  // pass unnoticed.
  EXPECT_FALSE(quorvessa::core::token::CheckTokenHash(m[2].str(), v1::MANAGER));
}

TEST_F(ClientCommands, ListNodes) {
  auto o = Run({"list-nodes", "-s", Socket()});
  ASSERT_EQ(o.status, 0) << o.err;
  // The name column grows with the host name, hence " +" after it, while the other columns have
  // fixed spacing.
  std::regex brief(
      "Name +Availability  Role\n---- +------------  ----\n\\S+ +ACTIVE        CONTROL NODE "
      "\\(Current Leader\\)\n");
  EXPECT_TRUE(std::regex_match(o.out, brief)) << o.out;
  o = Run({"list-nodes", "-s", Socket(), "--details"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("ID  "));
  EXPECT_THAT(o.out, HasSubstr(*managerID_ + "  "));
  EXPECT_THAT(o.out, HasSubstr("ACCEPTED    READY   ACTIVE        CONTROL NODE (Current Leader)  "
                               "127.0.0.1  REACHABLE\n"));
}

// Every sub-command prints its table; an unknown one is refused.
TEST_F(ClientCommands, Support) {
  // Gives list-tasks and list-services a row to show.
  auto service = facade_->CreateCleanUpService(5s, 5s);
  ASSERT_TRUE(service) << service.error().Message();
  // The tasks of a new service appear some time after the call that creates it, so the test polls
  // until one is listed.
  ASSERT_TRUE(test::cluster::Within([] {
    auto tasks = facade_->ListTasks();
    return tasks && !tasks->empty();
  }));
  struct Case {
    std::string command;
    std::string titles;
    std::string has;
  };
  // An empty last field matches whatever is printed, so for configs and secrets only the start of
  // the table is checked.
  const Case cases[] = {
      {"list-nodes", "Name", "CONTROL NODE (Current Leader)"},
      {"list-tasks", "ID", *service + ".1"},
      {"list-configs", "ID", ""},
      {"list-secrets", "ID", ""},
      {"list-services", "ID", "quorvessa-cleanup-service"},
  };
  for (const auto& c : cases) {
    auto o = Run({"support", "-s", Socket(), "--supportcommand=" + c.command});
    EXPECT_EQ(o.status, 0) << c.command << ": " << o.err;
    EXPECT_THAT(o.out, StartsWith(c.titles)) << c.command;
    EXPECT_THAT(o.out, HasSubstr(c.has)) << c.command;
  }
  auto o = Run({"support", "-s", Socket()});
  EXPECT_THAT(o.out, HasSubstr("quorvessa-cleanup-service")) << "list-services by default";
  o = Run({"support", "-s", Socket(), "--supportcommand=list-foo"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "quorvessa encountered an error: the component you requested is not yet supported\n");
}

// deploy delivers the record with the levels it settled on: the section's Korvane level wins.
TEST_F(ClientCommands, Deploy) {
  // In "Address::8081" the first colon ends the key and the second belongs to the value, so the
  // payload has to hold ":8081".
  auto o = Run({"deploy", "-s", Socket(), "--loglevel=debug", "--quorvessalog.korvane=warn",
                "--entrypoints=Name:http Address::8081"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("[WARN] The loglevel option (set to \"debug\") will be overridden "
                               "in the configuration by the QuorvessaLog loglevel (\"warn\")\n"));
  auto service = facade_->GetService(std::string(quorvessa::core::kServerServiceName));
  // Two things can go wrong here: the call can fail, or it can succeed with a null service. The
  // message tells which.
  ASSERT_TRUE(service && *service) << (service ? "no server service" : service.error().Message());
  const std::string& payload = (*service)->spec().task().runtime().payload().value();
  EXPECT_THAT(payload, HasSubstr("\"LogLevel\":\"warn\""));
  EXPECT_THAT(payload, HasSubstr("\"Address\":\":8081\""));
}

// With no node down nothing is removed; the ready manager stays.
TEST_F(ClientCommands, RemoveDownNodes) {
  // The one manager is READY, so listNodesToRemove puts it in neither list and no removal is sent.
  auto o = Run({"rm-node", "-s", Socket(), "--down"});
  EXPECT_EQ(o.status, 0) << o.err;
  auto nodes = facade_->ListNodes();
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 1u);
}

}  // namespace
