// The node credentials helpers on a loopback server of a worker's: who may connect, and the
// role the server reads from the caller's certificate.
#include "platform/orchestrator/credentials.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/proto/join.grpc.pb.h"
#include "platform/orchestrator/records.h"

namespace qvorch {
namespace {

using namespace std::chrono_literals;

// Answers with what it read of its caller: "<node id> <role>", or "nobody".
class WhoService final : public v1::Join::Service {
 public:
  explicit WhoService(NodeCredentials self) : self_(std::move(self)) {}
  grpc::Status GetRootCA(grpc::ServerContext* sc, const v1::GetRootCARequest*,
                         v1::GetRootCAResponse* resp) override {
    auto peer = CallerNode(*sc, self_);
    resp->set_ca_cert(peer ? peer->NodeID + " " + std::string(RoleName(peer->Role)) : "nobody");
    return grpc::Status::OK;
  }

 private:
  NodeCredentials self_;
};

// Plays both sides of a join: makes a key and request as a node would, then has `ca` sign it for a
// node with a new ID. The loopback IP goes into the certificate because the server in the test
// listens there.
NodeCredentials Issue(const RootCA& ca, const std::string& clusterID, v1::NodeRole role) {
  auto key = NewKeyAndRequest();
  EXPECT_TRUE(key);
  NodeCertificateSpec spec{.NodeID = NewID(),
                           .Role = role,
                           .ClusterID = clusterID,
                           .IP = "127.0.0.1",
                           .Now = base::RealClock()->Now()};
  auto cert = SignNodeCertificate(ca, key->RequestPEM, spec);
  EXPECT_TRUE(cert) << cert.error().Message();
  return {spec.NodeID, clusterID, role, *cert, key->KeyPEM, ca.CertPEM};
}

// Runs one worker's server and calls it as nodes of two clusters. Each cluster has its own root
// CA, so the stranger's certificate is valid in its own cluster and fails only because this server
// trusts another root.
TEST(NodeCredentials, ServerKnowsItsCallersByTheirCertificates) {
  const std::string clusterID = NewID();
  auto ca = NewRootCA(clusterID, base::RealClock()->Now());
  const std::string otherID = NewID();
  auto otherCA = NewRootCA(otherID, base::RealClock()->Now());
  ASSERT_TRUE(ca && otherCA);
  NodeCredentials worker = Issue(*ca, clusterID, v1::WORKER);
  NodeCredentials manager = Issue(*ca, clusterID, v1::MANAGER);
  NodeCredentials stranger = Issue(*otherCA, otherID, v1::MANAGER);

  // RegisterService keeps only a pointer, so the service is declared ahead of the server and
  // outlives it.
  WhoService service(worker);
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart writes to `port`; the address can
  // only be formed after that.
  builder.AddListeningPort("127.0.0.1:0", NodeServerCredentials(worker), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string name;
    const NodeCredentials& caller;
    v1::NodeRole expected;  // the role the caller wants the server to hold
    std::string want;       // empty: the call fails
  };
  const Case cases[] = {
      {"a manager", manager, v1::WORKER, manager.NodeID + " qv-manager"},
      {"a worker", worker, v1::WORKER, worker.NodeID + " qv-worker"},
      {"a caller that wants a manager", manager, v1::MANAGER, ""},
      {"a node of another cluster", stranger, v1::WORKER, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = v1::Join::NewStub(DialNode(addr, c.caller, c.expected));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    v1::GetRootCAResponse resp;
    grpc::Status st = stub->GetRootCA(&cc, {}, &resp);
    if (c.want.empty()) {
      EXPECT_FALSE(st.ok());
    } else {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.ca_cert(), c.want);
    }
  }

  // Without a certificate there is no call at all.
  grpc::SslCredentialsOptions anonymous;
  anonymous.pem_root_certs = worker.CAPEM;
  grpc::ChannelArguments args;
  // The expected name matches the server's role, so the server check passes and the missing client
  // certificate is the one reason left for failure.
  args.SetSslTargetNameOverride("qv-worker");
  auto stub =
      v1::Join::NewStub(grpc::CreateCustomChannel(addr, grpc::SslCredentials(anonymous), args));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  v1::GetRootCAResponse resp;
  // Creating a channel does not connect yet, so the refusal shows in the status of the first call.
  EXPECT_FALSE(stub->GetRootCA(&cc, {}, &resp).ok());
  server->Shutdown();
}

}  // namespace
}  // namespace qvorch
