// The ACME and backup commands, run as a user runs them, against the control API's unix
// service on a one-manager cluster (a quorvessa-testnode process on loopback).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "pkg/api/core/quorvessa.h"
#include "pkg/api/quorvessactl/controllers.h"
#include "pkg/archive/archivereader/archivereader.h"
#include "platform/base/encoding.h"
#include "platform/base/file.h"
#include "test/cluster/testnode.h"
#include "test/peerprocess/peer_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace qvctl = quorvessa::quorvessactl;
namespace archivereader = quorvessa::archive::archivereader;

const std::string kPEM =
    "-----BEGIN EC PRIVATE KEY-----\nAAEC\r\nAw==\n-----END EC PRIVATE KEY-----\n";

class ClusterControlAPICommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::peerprocess::TempDir();
    ASSERT_TRUE(dir_->Make("/tmp/qv-cli-ctl-"));
    std::string dir = dir_->Path();
    auto ports = test::orchestrator::ManagerPorts::On("127.0.0.1");
    std::vector<std::string> args = {"--manager", "--bootstrap", "--state=" + dir + "/m1",
                                     "--runtime-dir=" + dir, "--control-socket=" + dir + "/m.sock"};
    for (auto& f : ports.Flags()) {
      args.push_back(f);
    }
    auto m = test::cluster::StartNode(args, dir + "/m1.log");
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = m->release();
    ASSERT_TRUE(manager_->Wait("node-id", 90s));
    ASSERT_TRUE(manager_->WaitReady(60s));
    auto client = quorvessa::core::NewOrchestratorClient(dir + "/m.sock");
    ASSERT_TRUE(client) << client.error().Message();
    quorvessa::core::Quorvessa facade;
    facade.client = *client;
    auto scheduler = qvctl::NewFacadeScheduler(facade);
    auto local = qvctl::ScheduleUnixService(*scheduler, Socket());
    ASSERT_TRUE(local) << local.error().Message();
    // The service answers once its task runs.
    ASSERT_TRUE(test::cluster::Within([] {
      return Run({"acme-list-accounts", "--controlapisocket=" + Socket()}, false).status == 0;
    }));
  }
  static void TearDownTestSuite() {
    if (manager_) {
      manager_->Stop(30s);
      delete manager_;
    }
    delete dir_;
  }

  static std::string Socket() { return dir_->Path() + "/ctl.sock"; }

  static test::peerprocess::Finished Run(std::vector<std::string> args, bool check = true) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "120", QUORVESSA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = test::peerprocess::RunToEnd(argv, {"HOME=" + dir_->Path(), "PATH=/usr/bin:/bin"},
                                         dir_->Path());
    if (check) {
      EXPECT_TRUE(o) << o.error().Message();
    }
    return o.value_or(test::peerprocess::Finished{});
  }

  static test::peerprocess::TempDir* dir_;
  static test::orchestrator::TestNode* manager_;
};

test::peerprocess::TempDir* ClusterControlAPICommands::dir_ = nullptr;
test::orchestrator::TestNode* ClusterControlAPICommands::manager_ = nullptr;

// Bad input is refused before any call, on standard error with status 1; nothing is added.
TEST_F(ClusterControlAPICommands, BadInput) {
  std::string socket = "--controlapisocket=" + Socket();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"acme-add-account", socket, "--name=b64",
        "--privatekey=" + base::base64::StdEncoding.EncodeToString(kPEM)},
       "received base64 PEM private key, expecting PEM or PEM contents"},
      {{"acme-add-certificate", socket, "--accountname=main", "--backupcert=x.json",
        "--certfile=c.pem"},
       "option \"--backupcert\" and options \"--keyfile\"/\"--certfile\" are mutually "
       "exclusive"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, "quorvessa encountered an error: " + c.err + "\n") << c.args[0];
  }
  auto o = Run({"acme-list-accounts", socket});
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("b64")));
}

TEST_F(ClusterControlAPICommands, AccountsAddedUsedAndListed) {
  std::string socket = "--controlapisocket=" + Socket();
  std::string key = dir_->Path() + "/key.pem";
  ASSERT_TRUE(test::peerprocess::WriteFile(key, kPEM));
  auto o = Run({"acme-add-account", socket, "--name=main", "--email=ops@qv.test",
                "--caserver=https://ca.qv.test/directory", "--privatekey=" + key,
                "--uri=https://ca.qv.test/acct/main"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out + o.err,
              HasSubstr("Account \\\"main\\\" has been successfully added to the cluster"));
  o = Run({"acme-use-account", socket, "--name=main"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Account \"main\" is now used for ACME in this cluster\n");
  o = Run({"acme-list-accounts", socket});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Email        Name  CA Server                     Current\n"
            "-----        ----  ---------                     -------\n"
            "ops@qv.test  main  https://ca.qv.test/directory  CURRENT\n");
  o = Run({"acme-use-account", socket, "--name=other"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, ::testing::StartsWith(
                         "quorvessa encountered an error: unable to use ACME account \"other\": "));
}

// The archive lands under the time, an underscore and the path's base, in a directory the
// command creates, of the kind asked for.
TEST_F(ClusterControlAPICommands, Backup) {
  std::string socket = "--controlapisocket=" + Socket();
  struct Case {
    std::string path, type;
    bool force;
  };
  // The finished backup's service stays in the cluster and refuses another backup: the second
  // one forces.
  const Case cases[] = {{"out/nightly.tar", "tar", false}, {"zips/nightly", "zip", true}};
  for (const auto& c : cases) {
    auto o = Run({"backup", socket, "--archivepath=" + dir_->Path() + "/" + c.path,
                  "--archivetype=" + c.type, c.force ? "--force" : "--force=false"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::string dir = dir_->Path() + "/" + c.path.substr(0, c.path.find('/'));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(o.out, m,
                         std::regex("Successfully generated backup archive at: (" + dir +
                                    "/\\d{4}-\\d\\d-\\d\\dT\\d{6}_nightly\\." + c.type + ")\n")))
        << o.out;
    auto saved = base::ReadFile(m[1].str());
    ASSERT_TRUE(saved) << saved.error().Message();
    auto reader = archivereader::New(*saved, c.type);
    ASSERT_TRUE(reader) << reader.error().Message();
    auto first = (*reader)->ReadNext();
    EXPECT_TRUE(first) << c.type << ": " << first.error().Message();
  }
  auto o = Run({"backup", socket, "--archivetype=rar"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              ::testing::StartsWith("quorvessa encountered an error: unable to download backup: "));
}

}  // namespace
