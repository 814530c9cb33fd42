// The control API's serving tasks on a loopback cluster of one control node
// (quorvessa-testnode): the credentials made into the cluster and a directory, both services
// scheduled as at bootstrap, the unix endpoint over a socket a killed node left behind, and the
// TCP endpoint with mutual TLS from the directory's files.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/api/mtls/mtls.h"
#include "pkg/api/mtls/store/store.h"
#include "pkg/api/quorvessactl/controllers.h"
#include "pkg/api/quorvessactl/service.h"
#include "pkg/ctl/console/console.h"
#include "pkg/ctl/ctlapi/ctlapi.h"
#include "platform/base/file.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
namespace qvctl = quorvessa::quorvessactl;
namespace mtls = quorvessa::mtls;

// A loopback port nobody listens on now.
int FreePort() {
  // The address is zeroed, so the bind asks for port 0 and the kernel picks a free one;
  // getsockname then reads it back. The descriptor is closed before returning, so that a server
  // can bind the port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One cluster, its credentials and its two endpoints serve the whole suite, since starting them is
// slow. The shared state is static, and what one test changes in the cluster the next one sees.
class ControlAPI : public ::testing::Test {
 protected:
  // Set-up stops at the first failure and keeps its text in setupError_, which SetUp turns into a
  // failure of each test. The order matters: the credentials need the running manager's facade,
  // and the services need the credentials' identifiers.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-ctl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cluster_ = new LoopbackCluster;
    if (auto st = cluster_->StartManager(dir_); !st) {
      setupError_ = st.error().Message();
      return;
    }
    // The deleter does nothing because the cluster owns the facade; the shared pointer only
    // satisfies the store's interface and must not outlive cluster_.
    std::shared_ptr<quorvessa::core::Quorvessa> facade(cluster_->facade.get(),
                                                       [](quorvessa::core::Quorvessa*) {});
    auto files = mtls::store::NewFilesystem(dir_ + "/creds");
    if (!files) {
      setupError_ = files.error().Message();
      return;
    }
    // The result has two sets of identifiers: those under Cluster go to the scheduled service,
    // those under Platform are file paths that the TCP test reads for its client.
    auto ids = mtls::CredentialsInitializer(*files, std::make_shared<mtls::store::Cluster>(facade))
                   .Do(base::Background());
    if (!ids) {
      setupError_ = ids.error().Message();
      return;
    }
    platform_ = new mtls::InitializationResult(*ids);
    addr_ = "127.0.0.1:" + std::to_string(FreePort());
    socket_ = dir_ + "/quorvessactl.sock";
    // What a node killed while serving leaves behind.
    if (!test::orchestrator::LeaveStaleSocket(socket_)) {
      setupError_ = "no stale socket at " + socket_;
      return;
    }
    auto scheduler = qvctl::NewFacadeScheduler(*cluster_->facade);
    auto net = qvctl::ScheduleNetService(*scheduler, addr_, ids->Cluster.ServerCertID,
                                         ids->Cluster.ServerKeyID, ids->Cluster.ClientCertID);
    // Scheduled after the stale socket was made, so the task finds the path already taken.
    auto local = qvctl::ScheduleUnixService(*scheduler, socket_);
    if (!net || !local) {
      setupError_ = "scheduling failed";
    }
  }
  // This also runs after a set-up that broke off, so the pointers may still be null: Stop is
  // guarded, and deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    if (cluster_ != nullptr) {
      cluster_->Stop();
    }
    delete cluster_;
    delete platform_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  // ListNodes within a minute, as the tasks come up; the nodes listed.
  static std::optional<::ListNodesResponse> ListNodes(qvctl::APIClient& client) {
    ::ListNodesResponse out;
    // Keeps the status of the latest attempt, so that a time-out can report why the calls failed.
    std::string last;
    bool ok = Within([&] {
      // A ClientContext serves a single call, so each attempt makes its own. The deadline of ten
      // seconds keeps one hanging call from using up the whole wait.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      out.Clear();
      grpc::Status st = client.ListNodes(&ctx, qvctl::Empty(), &out);
      last = qvctl::StatusText(st);
      return st.ok();
    });
    if (!ok) {
      ADD_FAILURE() << "ListNodes: " << last << "\n" << cluster_->manager->Log();
      return std::nullopt;
    }
    return out;
  }

  // Channel to the TCP endpoint; the credentials' own channel arguments and the raised message
  // limits must be in args before the channel is created.
  static std::shared_ptr<grpc::Channel> TLSChannel(const mtls::GRPCCredentials& creds) {
    grpc::ChannelArguments args;
    creds.Apply(args);
    qvctl::RaiseMessageLimits(args);
    return grpc::CreateCustomChannel(addr_, creds.client, args);
  }

  static std::string dir_;
  static std::string setupError_;
  static std::string addr_;
  static std::string socket_;
  static LoopbackCluster* cluster_;
  static mtls::InitializationResult* platform_;
};
std::string ControlAPI::dir_;
std::string ControlAPI::setupError_;
std::string ControlAPI::addr_;
std::string ControlAPI::socket_;
LoopbackCluster* ControlAPI::cluster_ = nullptr;
mtls::InitializationResult* ControlAPI::platform_ = nullptr;

TEST_F(ControlAPI, UnixEndpointReplacesTheStaleSocket) {
  auto client = quorvessa::ctlapi::NewUNIXClient(base::Background(), socket_);
  ASSERT_OK(client);
  auto nodes = ListNodes(**client);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->nodes_size(), 1);
  EXPECT_EQ(nodes->nodes(0).role(), "CONTROL NODE");
  EXPECT_TRUE(nodes->nodes(0).is_leader());

  // An archive of many megabytes arrives whole; this node has no restorer.
  std::string archive = dir_ + "/big.tar";
  // 24 << 20 is 25,165,824 bytes, far above gRPC's default limit of 4 MiB for a received message.
  std::ofstream(archive, std::ios::binary) << std::string(24 << 20, 'x');
  auto st = (*client)->Restore(base::Background(), {archive});
  ASSERT_FALSE(st);
  // The refusal has to be the restore's own error. A transfer cut off by a size limit would give
  // another code and text, so this message shows that the request reached the handler.
  EXPECT_NE(st.error().Message().find("code = Internal desc = unable to restore the backup "
                                      "archive"),
            std::string::npos)
      << st.error().Message();
}

TEST_F(ControlAPI, AccountsThroughTheNodesManagers) {
  auto client = quorvessa::ctlapi::NewUNIXClient(base::Background(), socket_);
  ASSERT_OK(client);
  // Waits until the endpoint answers, because the account calls below are made once and not
  // repeated.
  ASSERT_TRUE(ListNodes(**client).has_value());
  auto list = [&] {
    grpc::ClientContext ctx;
    ::ListACMEAccountsResponse out;
    EXPECT_TRUE((*client)->ListACMEAccounts(&ctx, qvctl::Empty(), &out).ok());
    return out;
  };
  // Holds only while no other test of this suite adds accounts, as they share the cluster.
  EXPECT_EQ(list().accounts_size(), 0);

  ::AddACMEAccountRequest req;
  req.set_name("main");
  req.set_email("ops@qv.test");
  req.set_ca_server("https://ca.qv.test/directory");
  req.set_use(true);
  grpc::ClientContext ctx;
  qvctl::Empty out;
  grpc::Status st = (*client)->AddACMEAccount(&ctx, req, &out);
  ASSERT_TRUE(st.ok()) << qvctl::StatusText(st);
  auto accounts = list();
  ASSERT_EQ(accounts.accounts_size(), 1);
  EXPECT_EQ(accounts.accounts(0).name(), "main");
  // The account is current because the request set use.
  EXPECT_TRUE(accounts.accounts(0).current());

  std::ostringstream text;
  ASSERT_OK(quorvessa::console::ACMEAccountRenderer(text).Render(accounts.accounts()));
  EXPECT_EQ(text.str(),
            "Email        Name  CA Server                     Current\n"
            "-----        ----  ---------                     -------\n"
            "ops@qv.test  main  https://ca.qv.test/directory  CURRENT\n");
}

// The same endpoint is called with and without a client certificate. The good call comes first, so
// the later failure cannot come from a task that is not up yet.
TEST_F(ControlAPI, TCPEndpointNeedsTheClientCertificate) {
  auto read = [](const std::string& path) { return base::ReadFile(path).value_or(""); };
  auto creds = mtls::NewGRPCCredentials(
      {mtls::CredentialType::kClient, read(platform_->Platform.ClientKeyID),
       read(platform_->Platform.ClientCertID), read(platform_->Platform.ServerCertID)});
  ASSERT_OK(creds);
  auto client = qvctl::NewAPIClient(TLSChannel(*creds));
  auto nodes = ListNodes(*client);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->nodes_size(), 1);
  EXPECT_EQ(nodes->nodes(0).role(), "CONTROL NODE");

  // With only the root certificate set, this client can verify the server but has no certificate
  // of its own to show.
  grpc::SslCredentialsOptions anonymous;
  anonymous.pem_root_certs = read(platform_->Platform.ServerCertID);
  // TLSChannel uses just the client side of the credentials, so the other member can stay null.
  auto refused = qvctl::NewAPIClient(TLSChannel({nullptr, grpc::SslCredentials(anonymous)}));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ::ListNodesResponse out;
  // The call does not wait for readiness, so a failed handshake comes back as UNAVAILABLE instead
  // of lasting until the deadline, which would give DEADLINE_EXCEEDED.
  EXPECT_EQ(refused->ListNodes(&ctx, qvctl::Empty(), &out).error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace test::cluster
