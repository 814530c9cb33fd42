// The run operations of the ACME and backup commands against a control API server on a unix
// socket whose dependencies are doubles: what reaches the server, what is refused before any
// call, and what the commands print and write.
#include "pkg/cmd/quorvessa/acme_commands.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "pkg/api/quorvessactl/server.h"
#include "pkg/api/quorvessactl/service.h"
#include "pkg/api/quorvessactl/testing.h"
#include "platform/base/encoding.h"
#include "platform/base/file.h"
#include "test/peerprocess/peer_process.h"

namespace quorvessa::cmd::quorvessa {
namespace {

namespace qvctl = quorvessactl;
using Calls = std::vector<std::string>;

const std::string kPEM =
    "-----BEGIN EC PRIVATE KEY-----\nAAEC\r\nAw==\n-----END EC PRIVATE KEY-----\n";
const std::string kDER("\x00\x01\x02\x03", 4);

class ControlAPICommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/qv-acmecmd-"));
    socket_ = dir_.Path() + "/ctl.sock";
    service_ = qvctl::NewAPIService(qvctl::NewAPIServer(doubles_.Dependencies()));
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown();
    }
  }

  // The command's error text, empty on success; its standard output in `out`.
  template <class Config>
  std::string Run(base::Status (*run)(Config&), Config config, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    base::Status st = run(config);
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) {
      *out = printed;
    }
    return st ? "" : st.error().Message();
  }

  test::peerprocess::TempDir dir_;
  std::string socket_;
  qvctl::testing::Doubles doubles_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(ControlAPICommands, AddAccountSendsTheDecodedKey) {
  std::string keyFile = dir_.Path() + "/key.pem";
  ASSERT_TRUE(test::peerprocess::WriteFile(keyFile, kPEM));
  struct Case {
    std::string privateKey;
    std::string err;   // empty: added
    std::string sent;  // the key the server got
  };
  const Case cases[] = {
      {base::base64::StdEncoding.EncodeToString(kPEM),
       "received base64 PEM private key, expecting PEM or PEM contents", ""},
      {keyFile, "", kDER},
      {kPEM, "", kDER},
      {"", "", ""},
      {dir_.Path(), "unable to read private key content: ", ""},
  };
  for (const auto& c : cases) {
    doubles_.calls.clear();
    doubles_.added.clear();
    AddACMEAccountConfig config;
    config.ControlAPISocket = socket_;
    config.Name = "acct";
    config.Email = "ops@example.test";
    config.CAServer = "https://ca.example.test/dir";
    config.PrivateKey = c.privateKey;
    // An existing account comes with its key and its registration.
    config.URI = c.privateKey.empty() ? "" : "https://ca.example.test/acct/1";
    std::string err = Run(runAddACMEAccount, config);
    if (!c.err.empty()) {
      EXPECT_TRUE(err.starts_with(c.err)) << c.privateKey << ": " << err;
      EXPECT_EQ(doubles_.calls, Calls{}) << "refused before any call";
      continue;
    }
    ASSERT_EQ(err, "") << c.privateKey;
    ASSERT_EQ(doubles_.added.size(), 1u) << c.privateKey;
    const auto& key = doubles_.added[0].PrivateKey;
    EXPECT_EQ(std::string(key.begin(), key.end()), c.sent) << c.privateKey;
    EXPECT_EQ(doubles_.added[0].Email, "ops@example.test");
  }
}

TEST_F(ControlAPICommands, AddCertificateOptions) {
  struct Case {
    std::string backup, cert, key;
    std::string err;
  };
  const Case cases[] = {
      {"x.json", "c.pem", "",
       "option \"--backupcert\" and options \"--keyfile\"/\"--certfile\" "
       "are mutually exclusive"},
      {"x.json", "", "k.pem",
       "option \"--backupcert\" and options \"--keyfile\"/\"--certfile\" "
       "are mutually exclusive"},
      {"{not json", "", "", "unable to read certificate and key from backup file \"{not json\": "},
  };
  for (const auto& c : cases) {
    doubles_.calls.clear();
    AddACMECertificateConfig config;
    config.ControlAPISocket = socket_;
    config.AccountName = "acct";
    config.BackupCert = c.backup;
    config.CertFile = c.cert;
    config.KeyFile = c.key;
    std::string err = Run(runAddACMECertificate, config);
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(doubles_.calls, Calls{}) << "refused before any call";
  }
  // Nothing given: empty certificate and key reach the server, which refuses them.
  AddACMECertificateConfig config;
  config.ControlAPISocket = socket_;
  config.AccountName = "acct";
  std::string err = Run(runAddACMECertificate, config);
  EXPECT_TRUE(err.starts_with("unable to add ACME certificate: rpc error: code = ")) << err;
  EXPECT_TRUE(doubles_.addedCerts.empty());
}

TEST_F(ControlAPICommands, UseListAndBackup) {
  std::string out;
  UseACMEAccountConfig use;
  use.ControlAPISocket = socket_;
  use.Name = "acct";
  EXPECT_EQ(Run(runUseACMEAccount, use, &out), "");
  EXPECT_EQ(out, "Account \"acct\" is now used for ACME in this cluster\n");
  doubles_.useErr = base::NewError("no such account");
  EXPECT_TRUE(Run(runUseACMEAccount, use).starts_with("unable to use ACME account \"acct\": "));

  acmeListAccountsCmd list;
  list.ControlAPISocket = socket_;
  EXPECT_EQ(Run(acmeListAccounts, list, &out), "");
  EXPECT_EQ(out, "No ACME accounts found\n");

  backupCmd backup;
  backup.ControlAPISocket = socket_;
  backup.ArchivePath = dir_.Path() + "/b/nightly.tar";
  backup.Force = true;
  doubles_.calls.clear();
  EXPECT_EQ(Run(runBackupCommand, backup, &out), "");
  EXPECT_EQ(doubles_.calls, Calls{"backup tar true"});
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m,
                       std::regex("Successfully generated backup archive at: (" + dir_.Path() +
                                  "/b/\\d{4}-\\d\\d-\\d\\dT\\d{6}_nightly\\.tar)\n")))
      << out;
  EXPECT_EQ(base::ReadFile(m[1].str()).value_or(""), doubles_.archive);

  doubles_.backupErr = base::NewError("busy");
  EXPECT_TRUE(Run(runBackupCommand, backup).starts_with("unable to download backup: "));
}

// Nothing listens: each command reports the call's failure under its own message.
TEST_F(ControlAPICommands, NoServer) {
  std::string gone = dir_.Path() + "/none.sock";
  AddACMEAccountConfig add;
  add.ControlAPISocket = gone;
  EXPECT_TRUE(Run(runAddACMEAccount, add)
                  .starts_with("unable to add ACME account: rpc error: code = Unavailable"));
  acmeListAccountsCmd list;
  list.ControlAPISocket = gone;
  EXPECT_TRUE(Run(acmeListAccounts, list)
                  .starts_with("unable to list acme accounts: rpc error: code = Unavailable"));
}

}  // namespace
}  // namespace quorvessa::cmd::quorvessa
