// The gRPC ports of a loopback cluster (quorvessa-testnode processes, with a handshake time-out
// of one second) faced with hundreds of connections that never finish their TLS handshake: the
// manager's cluster port, the control API's TCP endpoint and the data node's rate-limit
// endpoint each close them, while a data node joins and the control API answers meanwhile.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/api/mtls/mtls.h"
#include "pkg/api/mtls/store/store.h"
#include "pkg/api/quorvessactl/controllers.h"
#include "pkg/api/quorvessactl/service.h"
#include "platform/base/file.h"
#include "platform/base/net.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/halfopen/halfopen.h"
#include "test/httptest/httptest.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
namespace qvctl = quorvessa::quorvessactl;
namespace mtls = quorvessa::mtls;

constexpr int kHalfOpen = 500;

// Connections that stop within their handshake: half send nothing, half the start of a TLS
// record that never comes whole.
std::vector<int> HalfOpen(int port) {
  static const std::string kStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<int> fds = test::halfopen::Open(port, kHalfOpen / 2);
  for (int fd : test::halfopen::Open(port, kHalfOpen / 2, kStart)) {
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), static_cast<size_t>(kHalfOpen)) << "connections to " << port;
  return fds;
}

// How many of `fds` the servers closed within `limit`; every descriptor is closed here after.
size_t ClosedWithin(std::vector<int> fds, base::Duration limit) {
  size_t closed = test::halfopen::WaitClosed(fds, fds.size(), limit);
  test::halfopen::CloseAll(fds);
  return closed;
}

TEST(HalfOpenHandshakes, AreClosedOnEveryPortWhileTheClusterWorks) {
  char tmpl[] = "/tmp/qv-handshake-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::vector<std::string> tuned = {"--handshake-timeout-ms=1000"};
  LoopbackCluster cluster;
  ASSERT_OK(cluster.StartManager(dir, tuned));
  auto hp = base::net::SplitHostPort(cluster.ManagerAddr());
  ASSERT_OK(hp);
  const int clusterPort = std::stoi(std::string(hp->second));

  // The control API's TCP endpoint, with its credentials in the cluster and in a directory.
  std::shared_ptr<quorvessa::core::Quorvessa> facade(cluster.facade.get(),
                                                     [](quorvessa::core::Quorvessa*) {});
  auto files = mtls::store::NewFilesystem(dir + "/creds");
  ASSERT_OK(files);
  auto ids = mtls::CredentialsInitializer(*files, std::make_shared<mtls::store::Cluster>(facade))
                 .Do(base::Background());
  ASSERT_OK(ids);
  const int apiPort = httptest::FreePort();
  auto scheduler = qvctl::NewFacadeScheduler(*cluster.facade);
  ASSERT_OK(qvctl::ScheduleNetService(*scheduler, "127.0.0.1:" + std::to_string(apiPort),
                                      ids->Cluster.ServerCertID, ids->Cluster.ServerKeyID,
                                      ids->Cluster.ClientCertID));
  ASSERT_TRUE(Within([&] {
    int fd = test::halfopen::Dial(apiPort);
    close(fd);
    return fd >= 0;
  }));

  // A data node joins while the manager's two ports hold what they may.
  std::vector<int> atCluster = HalfOpen(clusterPort);
  std::vector<int> atAPI = HalfOpen(apiPort);
  ASSERT_OK(cluster.StartWorker(dir, tuned));

  auto read = [](const std::string& path) { return base::ReadFile(path).value_or(""); };
  auto creds = mtls::NewGRPCCredentials(
      {mtls::CredentialType::kClient, read(ids->Platform.ClientKeyID),
       read(ids->Platform.ClientCertID), read(ids->Platform.ServerCertID)});
  ASSERT_OK(creds);
  grpc::ChannelArguments args;
  creds->Apply(args);
  auto client = qvctl::NewAPIClient(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(apiPort), creds->client, args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  ctx.set_wait_for_ready(true);
  ::ListNodesResponse nodes;
  grpc::Status listed = client->ListNodes(&ctx, qvctl::Empty(), &nodes);
  EXPECT_TRUE(listed.ok()) << listed.error_message();

  // The data node's rate-limit endpoint, which its service opens on every data node.
  ASSERT_OK(cluster.facade->CreateDistributedFeaturesDataNodeService());
  ASSERT_TRUE(Within([] {
    int fd = test::halfopen::Dial(8484);
    close(fd);
    return fd >= 0;
  })) << cluster.worker->Log();
  std::vector<int> atRateLimit = HalfOpen(8484);

  EXPECT_EQ(ClosedWithin(std::move(atCluster), 20s), static_cast<size_t>(kHalfOpen));
  EXPECT_EQ(ClosedWithin(std::move(atAPI), 20s), static_cast<size_t>(kHalfOpen));
  EXPECT_EQ(ClosedWithin(std::move(atRateLimit), 20s), static_cast<size_t>(kHalfOpen));

  cluster.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace test::cluster
