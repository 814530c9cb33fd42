// A bootstrapped manager on loopback with its one-member etcd: who may make which call on the
// cluster port, a worker's join and the ways a join is refused, a removed node's certificate,
// certificate renewal, and the manager's restart and forced new cluster.
#include "platform/orchestrator/join.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/clients/etcd/proto/rpc.grpc.pb.h"
#include "platform/orchestrator/proto/join.grpc.pb.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"
#include "test/orchestrator/testing.h"
#include "test/orchestrator/testnode.h"

namespace qvorch {
namespace {

using test::orchestrator::Timeout;
using Method = test::orchestrator::JoinCall;

using namespace std::chrono_literals;

// Each test gets its own manager in a fresh temporary directory, and the joiners' state
// directories lie beneath it. cluster_ is a snapshot taken once in SetUp, so a test that changes
// the cluster record, or replaces the manager, reads the record again.
class QvorchJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-join-XXXXXX";
    dir_ = mkdtemp(tmpl);
    NodeOptions o = test::orchestrator::InProcessManager(dir_, "m1");
    // Kept so that a test can stop this manager and open it again on the same state directory.
    options_ = o;
    auto m = Manager::Bootstrap(Timeout(60s), o);
    ASSERT_OK(m);
    manager_ = std::move(*m);
    addr_ = manager_->AdvertiseAddr();
    auto cluster = manager_->Cluster(Timeout(10s));
    ASSERT_OK(cluster);
    cluster_ = *cluster;
  }

  void TearDown() override {
    // The manager goes before the directory it works in. Tests that have already reset it leave a
    // null pointer here, which reset accepts.
    manager_.reset();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The same name gives the same state directory, which is how a test reopens a worker or joins
  // twice from one place.
  JoinOptions Joiner(const std::string& name, const std::string& token) const {
    JoinOptions j;
    j.Node.StateDir = dir_ + "/" + name;
    j.Node.Hostname = name + ".test";
    j.JoinAddr = addr_;
    j.Token = token;
    return j;
  }

  // A certificate the cluster's CA signs directly, for callers the join service would never
  // make.
  NodeCredentials Forge(const std::string& nodeID, v1::NodeRole role,
                        const std::string& clusterID) const {
    // The cluster record holds the CA's key as well as its certificate, so what is signed here
    // passes the handshake although no node record is written for it.
    RootCA ca{cluster_.root_ca_cert(), cluster_.root_ca_key()};
    NodeCredentials c;
    c.NodeID = nodeID;
    c.Role = role;
    c.KeyPEM = *NewPrivateKey();
    NodeCertificateSpec spec{nodeID, role, clusterID, "127.0.0.1", base::RealClock()->Now()};
    c.CertPEM = *SignNodeCertificate(ca, *NewCertificateRequest(c.KeyPEM), spec);
    c.CAPEM = ca.CertPEM;
    return c;
  }

  std::string dir_;
  NodeOptions options_;
  std::unique_ptr<Manager> manager_;
  std::string addr_;
  v1::Cluster cluster_;
};

// The code of one call with the given credentials (none: anonymous).
grpc::StatusCode Call(const std::string& addr, const std::string& ca, const NodeCredentials* who,
                      test::orchestrator::JoinCall call, std::string* message = nullptr) {
  auto [code, text] = test::orchestrator::CallJoin(addr, ca, who, call);
  if (message != nullptr) {
    *message = text;
  }
  return static_cast<grpc::StatusCode>(code);
}

// The table pairs callers with calls. A certificate that is presented gets checked even on
// kGetRootCA, which needs none: the anonymous caller gets OK there, the one from another cluster
// does not.
TEST_F(QvorchJoin, EachCallIsAuthorisedByTheCallersCertificate) {
  auto worker = JoinCluster(Timeout(30s), Joiner("w1", cluster_.join_tokens().worker()));
  ASSERT_OK(worker);
  NodeCredentials w = worker->Credentials;
  NodeCredentials m = Forge("mfake", v1::MANAGER, manager_->ClusterID());
  // Signed by this cluster's own CA but naming another cluster, so the handshake succeeds and the
  // refusal has to come from the check of the cluster ID.
  NodeCredentials foreign = Forge("other", v1::WORKER, "anothercluster");
  // Made with the same cluster ID, so that the signing key is what sets this CA apart.
  auto otherCA = NewRootCA(manager_->ClusterID(), base::RealClock()->Now());
  ASSERT_OK(otherCA);
  NodeCredentials stranger = m;
  {
    // The right names, another CA: the handshake fails.
    NodeCertificateSpec spec{"mfake", v1::MANAGER, manager_->ClusterID(), "127.0.0.1",
                             base::RealClock()->Now()};
    // The request is made from the key copied from m, so the certificate still matches its private
    // key and only the signer is wrong.
    stranger.CertPEM = *SignNodeCertificate(*otherCA, *NewCertificateRequest(m.KeyPEM), spec);
  }
  using C = grpc::StatusCode;
  struct Case {
    std::string who;
    const NodeCredentials* creds;
    Method method;
    C want;
  };
  const Case cases[] = {
      {"anonymous", nullptr, Method::kGetRootCA, C::OK},
      {"anonymous", nullptr, Method::kIssueCertificate,
       C::PERMISSION_DENIED},  // the secret is wrong
      {"anonymous", nullptr, Method::kJoinManager, C::UNAUTHENTICATED},
      {"anonymous", nullptr, Method::kRenewCertificate, C::UNAUTHENTICATED},
      {"worker", &w, Method::kGetRootCA, C::OK},
      {"worker", &w, Method::kJoinManager, C::PERMISSION_DENIED},
      {"worker", &w, Method::kRenewCertificate, C::OK},
      // Past the role check, the handler finds no record of this manager.
      {"manager", &m, Method::kJoinManager, C::NOT_FOUND},
      {"other cluster", &foreign, Method::kGetRootCA, C::PERMISSION_DENIED},
      {"other CA", &stranger, Method::kGetRootCA, C::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + std::to_string(static_cast<int>(c.method)));
    std::string msg;
    EXPECT_EQ(Call(addr_, cluster_.root_ca_cert(), c.creds, c.method, &msg), c.want) << msg;
  }
}

// Follows one worker through its life: the state the joiner gets back, the record the manager
// keeps, reopening from disk, a refused second join and a renewal.
TEST_F(QvorchJoin, WorkerJoinsWithTheWorkerToken) {
  auto joined = JoinCluster(Timeout(30s), Joiner("w1", cluster_.join_tokens().worker()));
  ASSERT_OK(joined);
  EXPECT_FALSE(joined->manager);
  EXPECT_EQ(joined->State.role(), v1::WORKER);
  EXPECT_EQ(joined->State.cluster_id(), manager_->ClusterID());
  ASSERT_EQ(joined->State.managers_size(), 1);
  EXPECT_EQ(joined->State.managers(0).addr(), addr_);
  auto info = ParseCertificate(joined->Credentials.CertPEM);
  ASSERT_OK(info);
  EXPECT_EQ(info->CommonName, joined->State.node_id());
  EXPECT_EQ(info->OrganizationalUnit, "qv-worker");

  // The checks above are on what the joiner was given; these are on what the join wrote to the
  // manager's store.
  auto node = manager_->store().Get<v1::Node>(Timeout(10s), joined->State.node_id());
  ASSERT_OK(node);
  EXPECT_EQ(node->role(), v1::WORKER);
  EXPECT_EQ(node->spec().membership(), v1::NodeSpec::ACCEPTED);
  EXPECT_EQ(node->description().hostname(), "w1.test");
  // Joining is not a heartbeat: a node not yet heard from is UNKNOWN while its grace lasts.
  EXPECT_EQ(node->status().state(), v1::NodeStatus::UNKNOWN);
  EXPECT_EQ(node->status().addr(), "127.0.0.1");  // where the call came from
  EXPECT_EQ(node->cert_serial(), info->Serial);
  EXPECT_FALSE(node->has_manager_status());

  // Only the node options are used, so the token can be empty. Equal certificates show that the
  // join saved its identity to the state directory.
  auto reopened = OpenWorker(Joiner("w1", "").Node);
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->Credentials.CertPEM, joined->Credentials.CertPEM);
  // The token is still good; the state already in the directory is what stops this join.
  auto again = JoinCluster(Timeout(30s), Joiner("w1", cluster_.join_tokens().worker()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kStateExists);

  // A renewal is for the node's own key and the role its record holds.
  auto renewed = RenewCertificate(Timeout(30s), addr_, joined->Credentials);
  ASSERT_OK(renewed);
  auto renewedInfo = ParseCertificate(*renewed);
  EXPECT_EQ(renewedInfo->CommonName, joined->State.node_id());
  // The name stays and the serial changes, and the record must move to the new serial with it.
  EXPECT_NE(renewedInfo->Serial, info->Serial);
  auto after = manager_->store().Get<v1::Node>(Timeout(10s), joined->State.node_id());
  EXPECT_EQ(after->cert_serial(), renewedInfo->Serial);
}

TEST_F(QvorchJoin, RefusesAWrongCAOrSecretAndLeavesNoState) {
  auto token = ParseJoinToken(cluster_.join_tokens().worker());
  ASSERT_OK(token);
  JoinToken altered = *token;
  // Changes one character and keeps the length. It always differs from the original: an 'a'
  // becomes 'b', and anything else, such as 'f', becomes 'a'.
  altered.CADigest[10] = altered.CADigest[10] == 'a' ? 'b' : 'a';
  JoinToken wrongSecret = *token;
  // The digest stays right, so the joiner accepts the CA and it is the cluster that refuses the
  // secret.
  wrongSecret.Secret = NewJoinSecret();
  struct Case {
    std::string name;
    std::string token;
    Code code;
    std::string_view message;
  };
  // Both cases end in the same code, so the message is what tells a refused CA from a refused
  // secret.
  const Case cases[] = {
      {"digest", FormatJoinToken(altered), Code::kPermissionDenied, kCAMismatch},
      {"secret", FormatJoinToken(wrongSecret), Code::kPermissionDenied, kUnknownSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto joined = JoinCluster(Timeout(30s), Joiner(c.name, c.token));
    ASSERT_FALSE(joined);
    EXPECT_EQ(CodeOf(joined.error()), c.code);
    EXPECT_EQ(joined.error().Message(), c.message);
    // State left behind would make a later join from this directory fail with kStateExists.
    EXPECT_FALSE(StateDir(dir_ + "/" + c.name).HasNodeState());
  }
  auto nodes = manager_->store().ListNodes(Timeout(10s));
  ASSERT_OK(nodes);
  EXPECT_EQ(nodes->size(), 1u);  // only the manager itself
}

TEST_F(QvorchJoin, RemovedNodeIsRefusedOnEveryCall) {
  auto joined = JoinCluster(Timeout(30s), Joiner("w1", cluster_.join_tokens().worker()));
  ASSERT_OK(joined);
  const NodeCredentials& w = joined->Credentials;
  // The same certificate works before the removal, so the refusals below come from the removal
  // alone.
  ASSERT_EQ(Call(addr_, w.CAPEM, &w, Method::kGetRootCA), grpc::StatusCode::OK);

  auto cluster = manager_->Cluster(Timeout(10s));
  ASSERT_OK(cluster);
  cluster->add_removed_nodes(w.NodeID);
  ASSERT_OK(manager_->store().Update(Timeout(10s), *cluster));
  // The manager's set of removed nodes follows the store with a delay, so wait for it. If the
  // deadline passes first, the loop just ends and the checks below fail.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!manager_->Removed()->Contains(w.NodeID) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The exact message matters: a worker is denied kJoinManager with the same code for its role
  // alone.
  for (Method method : test::orchestrator::kJoinCalls) {
    std::string msg;
    EXPECT_EQ(Call(addr_, w.CAPEM, &w, method, &msg), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(msg, "node " + w.NodeID + " was removed from the cluster");
  }
  // The same machine may come back as a new node, without the old certificate.
  EXPECT_EQ(Call(addr_, w.CAPEM, nullptr, Method::kGetRootCA), grpc::StatusCode::OK);
}

TEST_F(QvorchJoin, ManagerRestartsAndForcesANewClusterOnlyFromAManagersState) {
  auto worker = JoinCluster(Timeout(30s), Joiner("w1", cluster_.join_tokens().worker()));
  ASSERT_OK(worker);
  // Stopped and destroyed first, because the managers opened below use the same state directory.
  ASSERT_OK(manager_->Stop(Timeout(20s)));
  manager_.reset();

  // One directory holds a worker's state and the other was never filled. Forcing a new cluster
  // must fail for both rather than start one from nothing.
  for (const std::string& name : {std::string("w1"), std::string("empty")}) {
    NodeOptions o = options_;
    o.StateDir = dir_ + "/" + name;
    auto forced = Manager::Bootstrap(Timeout(10s), o, {.ForceNewCluster = true});
    ASSERT_FALSE(forced) << name;
    EXPECT_EQ(forced.error().Message(), kNotManagerState) << name;
  }

  auto reopened = Manager::Open(Timeout(60s), options_);
  ASSERT_OK(reopened);
  EXPECT_EQ((*reopened)->ClusterID(), cluster_.meta().id());
  // The worker's record was written before the stop, so finding it shows that the store's data
  // survived the restart.
  ASSERT_OK((*reopened)->store().Get<v1::Node>(Timeout(10s), worker->State.node_id()));
  ASSERT_OK((*reopened)->Stop(Timeout(20s)));
  // Destroys the manager held in the result, which frees the state directory for the forced one.
  reopened->reset();

  auto forced = Manager::Bootstrap(Timeout(60s), options_, {.ForceNewCluster = true});
  ASSERT_OK(forced);
  auto cluster = (*forced)->Cluster(Timeout(10s));
  ASSERT_OK(cluster);
  // Tokens handed out before the forced start must keep working after it.
  EXPECT_EQ(cluster->join_tokens().worker(), cluster_.join_tokens().worker());
  // It leads, so it signs: a new worker joins the forced cluster.
  auto again = JoinCluster(Timeout(30s), Joiner("w2", cluster->join_tokens().worker()));
  ASSERT_OK(again);
}

// A further service of the cluster port (any generated service will do): it names who may
// call it, and answers with the caller's node ID.
class Probe final : public etcdserverpb::Maintenance::Service {
 public:
  grpc::Status Status(grpc::ServerContext* ctx, const etcdserverpb::StatusRequest*,
                      etcdserverpb::StatusResponse* resp) override {
    // The service states its own callers; a refusal goes back as the gRPC status of the error.
    auto peer = AuthorizeCall(*ctx, Callers::kManagers);
    if (!peer) {
      return ToGRPCStatus(peer.error());
    }
    resp->set_version((*peer)->NodeID);
    return grpc::Status::OK;
  }
};

TEST_F(QvorchJoin, FurtherServicesAndLeaderWorkRunOnTheManager) {
  auto worker = JoinCluster(Timeout(30s), Joiner("w1", cluster_.join_tokens().worker()));
  ASSERT_OK(worker);
  ASSERT_OK(manager_->Stop(Timeout(20s)));
  manager_.reset();

  // Declared before the manager so that they outlive it: the leader task writes to them through
  // references.
  std::atomic<int> terms = 0;
  std::atomic<bool> ended = false;
  NodeOptions o = options_;
  o.Services = [](Manager&) {
    std::vector<std::unique_ptr<grpc::Service>> s;
    s.push_back(std::make_unique<Probe>());
    return s;
  };
  // The task blocks until its leadership ends, so `ended` stays false for as long as the manager
  // leads.
  o.LeaderTasks.push_back([&](const base::Context& leading) {
    terms++;
    leading.Wait();
    ended = true;
  });
  auto m = Manager::Open(Timeout(60s), o);
  ASSERT_OK(m);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Leadership may begin only after Open has returned, so the count is polled.
  while (terms == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(terms, 1);

  NodeCredentials self = (*m)->Credentials();
  struct Case {
    const NodeCredentials* who;
    grpc::StatusCode want;
  };
  // A caller with the wrong role is told apart from one with no certificate by the code.
  const Case cases[] = {{&self, grpc::StatusCode::OK},
                        {&worker->Credentials, grpc::StatusCode::PERMISSION_DENIED},
                        {nullptr, grpc::StatusCode::UNAUTHENTICATED}};
  for (const auto& c : cases) {
    auto stub = etcdserverpb::Maintenance::NewStub(DialManager(addr_, self.CAPEM, c.who));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    etcdserverpb::StatusResponse resp;
    grpc::Status st = stub->Status(&cc, {}, &resp);
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(resp.version(), (*m)->NodeID());
    }
  }

  ASSERT_OK((*m)->Stop(Timeout(20s)));
  // Read straight after Stop, with no polling: Stop must not return before the leader task has
  // finished.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qvorch
