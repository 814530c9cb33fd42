// Nodes of the orchestration layer in one process, over real etcd members on loopback: the
// node facade's start modes, the dispatcher's delivery of tasks with their configs and
// secrets, the task states the runners report, leaving and losing links, redirects from a
// manager that does not lead, and certificate renewal. Services and configs are written to the
// store directly.
#include "platform/orchestrator/node.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/control_internal.h"
#include "platform/orchestrator/netaddr.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"
#include "test/etcd/etcd.h"
#include "test/orchestrator/fake_executor.h"
#include "test/orchestrator/testing.h"
#include "test/tlsfixture/tls_fixture.h"

namespace qvorch {
namespace {

using namespace std::chrono_literals;
using test::orchestrator::FakeExecutor;
using test::orchestrator::Timeout;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The shared wait, with the longer bound that nodes on a loaded machine need.
bool Eventually(const std::function<bool()>& done, base::Duration limit = 20s) {
  return test::orchestrator::Eventually(done, limit);
}

bool HasEvent(const FakeExecutor& ex, const std::string& event) {
  auto events = ex.Events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

v1::Service GlobalService(std::string name, std::string kind,
                          std::vector<std::string> constraints = {}) {
  v1::Service s;
  s.mutable_spec()->mutable_annotations()->set_name(std::move(name));
  s.mutable_spec()->mutable_global();
  auto* t = s.mutable_spec()->mutable_task();
  t->mutable_runtime()->set_kind(std::move(kind));
  t->mutable_restart()->set_condition(v1::RestartPolicy::ANY);
  for (auto& c : constraints) {
    t->mutable_placement()->add_constraints(std::move(c));
  }
  s.set_spec_version(1);
  return s;
}

class QvorchNode : public ::testing::Test {
 protected:
  struct Started {
    std::unique_ptr<Node> node;
    std::shared_ptr<FakeExecutor> executor;
    std::string state;
  };

  void SetUp() override {
    char tmpl[] = "/tmp/qv-node-XXXXXX";
    dir_ = mkdtemp(tmpl);
    tuning_.ReconcileInterval = 200ms;
    // The leader's lease, renewed by the managers of one process, stretches with the build: a
    // sanitizer's on a loaded machine cannot renew 2 s ones in time.
    tuning_.LeaderLeaseTTL *= test::TimeScale();
  }
  void TearDown() override {
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
      if (it->node) {
        (void)it->node->Stop(Timeout(30s));
      }
    }
    nodes_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  NodeConfig Config(const std::string& name) {
    NodeConfig c;
    c.StateDir = dir_ + "/" + name;
    c.Hostname = name + ".test";
    c.RuntimeDir = dir_;
    c.tuning = tuning_;
    return c;
  }
  NodeConfig ManagerConfig(const std::string& name, const std::string& ip = "127.0.0.1") {
    NodeConfig c = Config(name);
    auto ports = test::etcd::FreePorts(3);
    c.ListenAddr = ip + ":" + std::to_string(ports[0]);
    c.EtcdClientPort = ports[1];
    c.EtcdPeerPort = ports[2];
    return c;
  }

  // Starts the node and waits until it is ready.
  Started* Run(NodeConfig c) {
    auto ex = std::make_shared<FakeExecutor>();
    c.Executor = ex;
    std::string state = c.StateDir;
    auto n = Node::Create(std::move(c));
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      return nullptr;
    }
    if (auto st = (*n)->Start(base::Background()); !st) {
      ADD_FAILURE() << st.error().Message();
      return nullptr;
    }
    if (!(*n)->WaitReady(Timeout(60s))) {
      auto st = (*n)->Wait(Timeout(1s));
      ADD_FAILURE() << "not ready: " << (st ? "in time" : st.error().Message());
      return nullptr;
    }
    nodes_.push_back({std::move(*n), ex, state});
    return &nodes_.back();
  }

  // A manager that makes a new cluster, and the worker token of it.
  Started* Bootstrap() {
    Started* m = Run(ManagerConfig("m1"));
    if (m == nullptr) {
      return nullptr;
    }
    auto cluster = m->node->manager()->Cluster(Timeout(10s));
    EXPECT_OK(cluster);
    workerToken_ = cluster->join_tokens().worker();
    managerToken_ = cluster->join_tokens().manager();
    return m;
  }

  Started* JoinWorker(const std::string& name, const std::string& addr) {
    NodeConfig c = Config(name);
    c.JoinAddr = addr;
    c.JoinToken = workerToken_;
    return Run(std::move(c));
  }

  // A new cluster and two workers joined to it, "w1" and "w2"; null for what did not start.
  std::tuple<Started*, Started*, Started*> ManagerAndTwoWorkers() {
    Started* m = Bootstrap();
    if (m == nullptr) {
      return {};
    }
    const std::string addr = m->node->manager()->AdvertiseAddr();
    return {m, JoinWorker("w1", addr), JoinWorker("w2", addr)};
  }

  static Store& StoreOf(Started* m) { return m->node->manager()->store(); }

  std::vector<v1::Task> TasksOf(Started* m, const std::string& serviceID) {
    v1::TaskFilter f;
    f.add_service_ids(serviceID);
    auto tasks = StoreOf(m).ListTasks(Timeout(10s), f);
    return tasks ? *tasks : std::vector<v1::Task>{};
  }

  // The task of the service on the node, once its state is `state`.
  std::optional<v1::Task> AwaitTask(Started* m, const std::string& serviceID,
                                    const std::string& nodeID, v1::TaskState state) {
    std::optional<v1::Task> found;
    Eventually([&] {
      for (const auto& t : TasksOf(m, serviceID)) {
        if (t.node_id() == nodeID && t.status().state() == state) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<v1::Node> NodeRecord(Started* m, const std::string& id) {
    auto n = StoreOf(m).Get<v1::Node>(Timeout(10s), id);
    if (!n) {
      return std::nullopt;
    }
    return *n;
  }

  std::string dir_;
  Tuning tuning_;
  std::string workerToken_;
  std::string managerToken_;
  std::deque<Started> nodes_;
};

TEST_F(QvorchNode, SettingsThatCannotWork) {
  struct Case {
    std::string name;
    std::function<void(NodeConfig&)> edit;
    Code want;
  };
  const Case cases[] = {
      {"no state directory", [](NodeConfig& c) { c.StateDir.clear(); }, Code::kInvalidArgument},
      {"no executor", [](NodeConfig& c) { c.Executor.reset(); }, Code::kInvalidArgument},
      {"no listen address", [](NodeConfig& c) { c.ListenAddr.clear(); }, Code::kInvalidArgument},
      {"a bad join token",
       [](NodeConfig& c) {
         c.JoinAddr = "127.0.0.1:1";
         c.JoinToken = "qvjoin1.nothing";
       },
       Code::kInvalidArgument},
      {"a forced cluster without state", [](NodeConfig& c) { c.ForceNewCluster = true; },
       Code::kFailedPrecondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeConfig cfg = ManagerConfig("bad");
    cfg.Executor = std::make_shared<FakeExecutor>();
    c.edit(cfg);
    auto n = Node::Create(cfg);
    ASSERT_FALSE(n);
    EXPECT_EQ(CodeOf(n.error()), c.want) << n.error().Message();
  }

  // A join that cannot reach its manager ends the node; it never gets ready.
  NodeConfig cfg = Config("unreachable");
  cfg.JoinAddr = "127.0.0.1:" + std::to_string(test::etcd::FreePorts(1)[0]);
  cfg.JoinToken = FormatJoinToken({std::string(64, 'a'), NewJoinSecret()});
  cfg.Executor = std::make_shared<FakeExecutor>();
  auto n = Node::Create(cfg);
  ASSERT_OK(n);
  ASSERT_OK((*n)->Start(base::Background()));
  EXPECT_FALSE((*n)->WaitReady(Timeout(60s)));
  auto ended = (*n)->Wait(Timeout(1s));
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().Message(), HasSubstr("unable to reach"));
  EXPECT_EQ((*n)->manager(), nullptr);
}

TEST_F(QvorchNode, TasksGetTheirConfigsAndSecretsAndReportTheirStates) {
  // A window wide enough that the reports of tasks started together, spread by a loaded
  // machine, straddle at most one of its ends.
  tuning_.StatusBatchWindow = 1s;
  auto [m1, w1, w2] = ManagerAndTwoWorkers();
  ASSERT_TRUE(m1 && w1 && w2);
  const std::string addr = m1->node->manager()->AdvertiseAddr();
  // Every node is handed its credentials before its first task.
  for (Started* s : {m1, w1, w2}) {
    auto creds = s->executor->NodeCredentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->NodeID, s->node->NodeID());
    EXPECT_EQ(creds->CertPEM, s->node->Credentials().CertPEM);
  }
  Store& store = StoreOf(m1);
  v1::Config config;
  config.mutable_spec()->mutable_annotations()->set_name("settings");
  config.mutable_spec()->set_data("listen=:80");
  auto c = store.Create(Timeout(10s), config);
  ASSERT_OK(c);
  v1::Secret secret;
  secret.mutable_spec()->mutable_annotations()->set_name("password");
  secret.mutable_spec()->set_data("hunter2");
  auto s = store.Create(Timeout(10s), secret);
  ASSERT_OK(s);
  secret.mutable_spec()->mutable_annotations()->set_name("unused");
  auto unused = store.Create(Timeout(10s), secret);
  ASSERT_OK(unused);

  v1::Service svc = GlobalService("dump", "dump-deps", {"node.role==worker"});
  for (auto [id, type] : {std::pair{c->meta().id(), v1::ResourceReference::CONFIG},
                          std::pair{s->meta().id(), v1::ResourceReference::SECRET}}) {
    auto* r = svc.mutable_spec()->mutable_task()->add_resources();
    r->set_id(id);
    r->set_type(type);
  }
  auto created = store.Create(Timeout(10s), svc);
  ASSERT_OK(created);
  for (Started* w : {w1, w2}) {
    SCOPED_TRACE(w->node->NodeID());
    auto task = AwaitTask(m1, created->meta().id(), w->node->NodeID(), v1::RUNNING);
    ASSERT_TRUE(task);
    auto events = w->executor->EventsOf(task->meta().id());
    EXPECT_THAT(events,
                Contains(base::Sprintf("config %s settings \"listen=:80\"", c->meta().id())));
    EXPECT_THAT(events, Contains(base::Sprintf("secret %s password \"hunter2\"", s->meta().id())));
    EXPECT_EQ(*w->executor->Secrets().Get(unused->meta().id()), nullptr);
    // The node told the leader its host name, and it is READY.
    auto n = NodeRecord(m1, w->node->NodeID());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->description().hostname(), fs::path(w->state).filename().string() + ".test");
    EXPECT_EQ(n->status().state(), v1::NodeStatus::READY);
  }
  // The manager runs no task of the service, so it has neither.
  EXPECT_EQ(*m1->executor->Secrets().Get(s->meta().id()), nullptr);
  EXPECT_EQ(*m1->executor->Configs().Get(c->meta().id()), nullptr);

  // The states of tasks that start together land in one store batch.
  v1::Service many;
  many.mutable_spec()->mutable_annotations()->set_name("many");
  many.mutable_spec()->mutable_replicated()->set_replicas(3);
  many.mutable_spec()->mutable_task()->mutable_runtime()->set_kind("sleep");
  many.mutable_spec()->mutable_task()->mutable_placement()->add_constraints("node.id==" +
                                                                            w1->node->NodeID());
  auto manyCreated = store.Create(Timeout(10s), many);
  ASSERT_OK(manyCreated);
  std::vector<v1::Task> running;
  ASSERT_TRUE(Eventually([&] {
    running = TasksOf(m1, manyCreated->meta().id());
    return running.size() == 3 && std::all_of(running.begin(), running.end(), [](const auto& t) {
             return t.status().state() == v1::RUNNING;
           });
  }));
  std::set<int64_t> versions;
  for (const auto& t : running) {
    versions.insert(static_cast<int64_t>(t.meta().version()));
  }
  EXPECT_LE(versions.size(), 2u) << "each state was written on its own";

  // A removed service's tasks stop on every node, and the dependencies go with them.
  ASSERT_OK(store.Delete(Timeout(10s), v1::SERVICES, created->meta().id()));
  for (Started* w : {w1, w2}) {
    ASSERT_TRUE(Eventually([&] { return *w->executor->Secrets().Get(s->meta().id()) == nullptr; }));
  }
  ASSERT_TRUE(Eventually([&] { return TasksOf(m1, created->meta().id()).empty(); }));
}

TEST_F(QvorchNode, ALeavingNodeIsDownAtOnceAndALostLinkStopsNoTask) {
  auto [m1, w1, w2] = ManagerAndTwoWorkers();
  ASSERT_TRUE(m1 && w1 && w2);
  const std::string addr = m1->node->manager()->AdvertiseAddr();
  auto svc = StoreOf(m1).Create(Timeout(10s), GlobalService("sleeper", "sleep"));
  ASSERT_OK(svc);
  auto t1 = AwaitTask(m1, svc->meta().id(), w1->node->NodeID(), v1::RUNNING);
  ASSERT_TRUE(t1);
  ASSERT_TRUE(AwaitTask(m1, svc->meta().id(), w2->node->NodeID(), v1::RUNNING));

  // Stopping, w2 says it leaves: DOWN well before a silent node would be.
  const std::string w2ID = w2->node->NodeID();
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_OK(w2->node->Stop(Timeout(30s)));
  ASSERT_TRUE(Eventually([&] {
    auto n = NodeRecord(m1, w2ID);
    return n && n->status().state() == v1::NodeStatus::DOWN;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, tuning_.NodeDownAfter);

  // The manager goes away and comes back: w1's task runs on throughout, the same one.
  const std::string m1State = m1->state;
  ASSERT_OK(m1->node->Stop(Timeout(30s)));
  std::this_thread::sleep_for(1s);
  NodeConfig again = Config("m1");
  again.ListenAddr = addr;
  Started* back = Run(std::move(again));
  ASSERT_TRUE(back);
  ASSERT_TRUE(Eventually([&] {
    auto n = NodeRecord(back, w1->node->NodeID());
    return n && n->status().state() == v1::NodeStatus::READY;
  }));
  auto same = AwaitTask(back, svc->meta().id(), w1->node->NodeID(), v1::RUNNING);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->meta().id(), t1->meta().id());
  EXPECT_THAT(w1->executor->EventsOf(t1->meta().id()),
              ::testing::ElementsAre("controller sleep", "prepare", "start", "wait"));
  // A change made after the link came back reaches the node.
  ASSERT_OK(StoreOf(back).Delete(Timeout(10s), v1::SERVICES, svc->meta().id()));
  EXPECT_TRUE(Eventually([&] { return HasEvent(*w1->executor, t1->meta().id() + " close"); }));
}

TEST_F(QvorchNode, AManagerThatDoesNotLeadRedirectsLinks) {
  Started* m1 = Bootstrap();
  ASSERT_TRUE(m1);
  NodeConfig mc = ManagerConfig("m2", "127.0.0.2");
  mc.JoinAddr = m1->node->manager()->AdvertiseAddr();
  mc.JoinToken = managerToken_;
  Started* m2 = Run(std::move(mc));
  ASSERT_TRUE(m2);
  // A worker that knows only the second manager links to the leader through it.
  Started* w1 = JoinWorker("w1", m2->node->manager()->AdvertiseAddr());
  ASSERT_TRUE(w1);
  auto svc = StoreOf(m1).Create(Timeout(10s), GlobalService("everywhere", "sleep"));
  ASSERT_OK(svc);
  for (Started* n : {m1, m2, w1}) {
    EXPECT_TRUE(AwaitTask(m1, svc->meta().id(), n->node->NodeID(), v1::RUNNING))
        << n->node->NodeID();
  }
  // Every node knows both managers, and keeps them for its next start.
  std::set<std::string> want = {m1->node->NodeID(), m2->node->NodeID()};
  for (Started* n : {m1, m2, w1}) {
    std::set<std::string> got;
    ASSERT_TRUE(Eventually([&] {
      got.clear();
      for (const auto& p : n->node->RemoteManagers()) {
        got.insert(p.node_id());
      }
      return got == want;
    }));
    auto state = StateDir(n->state).ReadNodeState();
    ASSERT_OK(state);
    EXPECT_EQ(state->managers_size(), 2);
  }
}

// The serial of the certificate a TLS server presents on the unix socket at `path`; empty when
// the handshake fails.
std::string ServedSerial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  std::string serial;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        if (auto info = ParseCertificate(std::string(data, static_cast<size_t>(n)))) {
          serial = info->Serial;
        }
        BIO_free(b);
        X509_free(cert);
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  close(fd);
  return serial;
}

TEST_F(QvorchNode, CertificatesAreRenewedAtTwoThirdsOfTheirLife) {
  auto clock = std::make_shared<base::FakeClock>(base::RealClock()->Now());
  tuning_.CertificateRenewalCheck = 100ms;
  tuning_.CertificateRefresh = 1s;
  NodeConfig mc = ManagerConfig("m1");
  mc.Clock = clock;
  mc.ControlSocket = dir_ + "/m1.sock";
  const std::string socket = mc.ControlSocket;
  Started* m1 = Run(std::move(mc));
  ASSERT_TRUE(m1);
  workerToken_ = m1->node->manager()->Cluster(Timeout(10s))->join_tokens().worker();
  NodeConfig wc = Config("w1");
  wc.JoinAddr = m1->node->manager()->AdvertiseAddr();
  wc.JoinToken = workerToken_;
  wc.Clock = clock;
  Started* w1 = Run(std::move(wc));
  ASSERT_TRUE(w1);
  std::map<Started*, std::string> before;
  for (Started* n : {m1, w1}) {
    before[n] = n->node->Credentials().CertPEM;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w1->node->Credentials().CertPEM, before[w1]) << "renewed too early";

  clock->Advance(std::chrono::hours(24 * 250));
  for (Started* n : {m1, w1}) {
    SCOPED_TRACE(n->state);
    ASSERT_TRUE(Eventually([&] { return n->node->Credentials().CertPEM != before[n]; }));
    NodeCredentials now = n->node->Credentials();
    auto info = ParseCertificate(now.CertPEM);
    ASSERT_OK(info);
    EXPECT_EQ(info->CommonName, n->node->NodeID());
    EXPECT_FALSE(RenewalDue(*info, clock->Now()));
    EXPECT_OK(KeyMatchesCertificate(now.KeyPEM, now.CertPEM));
    EXPECT_EQ(*StateDir(n->state).ReadCert(), now.CertPEM);
    ASSERT_TRUE(Eventually([&] { return n->executor->NodeCredentials()->CertPEM == now.CertPEM; }));
  }
  EXPECT_EQ(m1->node->manager()->Credentials().CertPEM, m1->node->Credentials().CertPEM);
  // The control socket presents the renewed certificate too.
  const std::string renewed = ParseCertificate(m1->node->Credentials().CertPEM)->Serial;
  EXPECT_TRUE(Eventually([&] { return ServedSerial(socket) == renewed; }))
      << "the control socket serves " << ServedSerial(socket);
}

// A demoted manager stops being one: its control socket, cluster port and etcd member stop
// (its member's data and the DEK go), its certificate is renewed for the worker role at once,
// and its runner goes on with its tasks. It starts again as a worker.
TEST_F(QvorchNode, ADemotedManagerStopsItsManagerAndRunsOnAsAWorker) {
  Started* m1 = Bootstrap();
  ASSERT_TRUE(m1);
  NodeConfig mc = ManagerConfig("m2", "127.0.0.2");
  mc.JoinAddr = m1->node->manager()->AdvertiseAddr();
  mc.JoinToken = managerToken_;
  mc.ControlSocket = dir_ + "/m2.sock";
  const std::string socket = mc.ControlSocket;
  NodeConfig again = mc;
  Started* m2 = Run(std::move(mc));
  ASSERT_TRUE(m2);
  auto svc = StoreOf(m1).Create(Timeout(10s), GlobalService("everywhere", "sleep"));
  ASSERT_OK(svc);
  auto task = AwaitTask(m1, svc->meta().id(), m2->node->NodeID(), v1::RUNNING);
  ASSERT_TRUE(task);
  ASSERT_TRUE(Eventually([&] { return m2->node->manager()->member().Pid() > 0; }));
  const pid_t etcd = m2->node->manager()->member().Pid();
  ASSERT_TRUE(fs::exists(socket));
  // What the peer port of the first manager's member answers a certificate.
  auto peerPort = SplitHostPort(m1->node->manager()->member().PeerURL().substr(8));
  ASSERT_OK(peerPort);
  auto peerAnswers = [&](const NodeCredentials& c) {
    test::tlsfixture::PEM pem{c.CertPEM, c.KeyPEM};
    test::tlsfixture::ClientOptions o;
    o.ClientCert = &pem;
    o.Request = "GET /version HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
    return test::tlsfixture::Connect(peerPort->second, o).Response.starts_with("HTTP/1.1 200");
  };
  const NodeCredentials managerCreds = m2->node->Credentials();
  ASSERT_TRUE(peerAnswers(managerCreds));

  auto record = NodeRecord(m1, m2->node->NodeID());
  ASSERT_TRUE(record);
  v1::UpdateNodeRequest req;
  req.set_id(record->meta().id());
  req.set_version(record->meta().version());
  *req.mutable_spec() = record->spec();
  req.mutable_spec()->set_desired_role(v1::WORKER);
  ASSERT_OK(control_internal::UpdateNode(Timeout(30s), *m1->node->manager(), req));

  ASSERT_TRUE(Eventually([&] { return m2->node->manager() == nullptr; })) << "still a manager";
  NodeCredentials creds = m2->node->Credentials();
  EXPECT_EQ(creds.Role, v1::WORKER);
  auto info = ParseCertificate(creds.CertPEM);
  ASSERT_OK(info);
  EXPECT_EQ(info->OrganizationalUnit, RoleName(v1::WORKER));
  EXPECT_EQ(*StateDir(m2->state).ReadCert(), creds.CertPEM);
  ASSERT_TRUE(Eventually([&] { return kill(etcd, 0) != 0; })) << "its etcd member still runs";
  // Its manager certificate, still within its life, no longer opens the peer port.
  EXPECT_TRUE(Eventually([&] { return !peerAnswers(managerCreds); }));
  EXPECT_TRUE(peerAnswers(m1->node->Credentials()));
  EXPECT_FALSE(fs::exists(socket));
  auto state = StateDir(m2->state).ReadNodeState();
  ASSERT_OK(state);
  EXPECT_EQ(state->role(), v1::WORKER);
  EXPECT_FALSE(fs::exists(StateDir(m2->state).EtcdDataPath()));
  EXPECT_FALSE(fs::exists(StateDir(m2->state).DEKPath()));
  // Its task was never stopped, and it is still reported running.
  EXPECT_THAT(m2->executor->EventsOf(task->meta().id()), ::testing::Not(Contains("shutdown")));
  EXPECT_TRUE(AwaitTask(m1, svc->meta().id(), m2->node->NodeID(), v1::RUNNING));

  // Started again, it is a worker.
  ASSERT_OK(m2->node->Stop(Timeout(30s)));
  m2->node.reset();
  again.JoinToken.clear();
  Started* restarted = Run(std::move(again));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->node->manager(), nullptr);
  EXPECT_EQ(restarted->node->Credentials().Role, v1::WORKER);
}

// Managers may advertise a host name: the etcd peer URL and the certificate's IP come from
// the address it resolves to, and the certificate names the host too. The member listens for
// peers on the listen address, here every address.
TEST_F(QvorchNode, AManagerMayAdvertiseAHostName) {
  auto named = [&](const std::string& name, const std::string& listenIP) {
    NodeConfig c = ManagerConfig(name);
    const std::string port = c.ListenAddr.substr(c.ListenAddr.rfind(':') + 1);
    c.ListenAddr = listenIP + ":" + port;
    c.AdvertiseAddr = "localhost:" + port;
    return c;
  };
  Started* m1 = Run(named("m1", "0.0.0.0"));
  ASSERT_TRUE(m1);
  managerToken_ = m1->node->manager()->Cluster(Timeout(10s))->join_tokens().manager();
  NodeConfig c2 = named("m2", "127.0.0.1");
  c2.JoinAddr = m1->node->manager()->AdvertiseAddr();
  c2.JoinToken = managerToken_;
  Started* m2 = Run(std::move(c2));
  ASSERT_TRUE(m2);

  for (Started* m : {m1, m2}) {
    SCOPED_TRACE(m->state);
    auto info = ParseCertificate(m->node->Credentials().CertPEM);
    ASSERT_OK(info);
    EXPECT_THAT(info->DNSNames, Contains("localhost"));
    EXPECT_THAT(info->IPAddresses, Contains("127.0.0.1"));
    EXPECT_THAT(m->node->manager()->member().PeerURL(),
                ::testing::StartsWith("https://127.0.0.1:"));
    auto record = NodeRecord(m1, m->node->NodeID());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status().addr(), "127.0.0.1");
    EXPECT_THAT(record->manager_status().addr(), ::testing::StartsWith("localhost:"));
  }
  auto members = m1->node->manager()->member().Client()->MemberList(Timeout(10s));
  ASSERT_OK(members);
  ASSERT_EQ(members->Members.size(), 2u);
  for (const auto& mem : members->Members) {
    EXPECT_FALSE(mem.IsLearner) << mem.Name;
  }
  // The first member listens on every address, not only on the one it advertises.
  auto peer = SplitHostPort(m1->node->manager()->member().PeerURL().substr(8));
  ASSERT_OK(peer);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(peer->second));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  close(fd);
}

// Managers join through two managers at once (etcd takes one learner at a time: the second
// waits for the first), and a manager that comes back with a new identity at the address of
// its dead incarnation takes that incarnation's place among the voters.
TEST_F(QvorchNode, ManagersJoinAtOnceAndAgainAtTheSameAddress) {
  Started* m1 = Bootstrap();
  ASSERT_TRUE(m1);
  NodeConfig c2 = ManagerConfig("m2", "127.0.0.2");
  c2.JoinAddr = m1->node->manager()->AdvertiseAddr();
  c2.JoinToken = managerToken_;
  Started* m2 = Run(std::move(c2));
  ASSERT_TRUE(m2);

  std::vector<NodeConfig> configs;
  std::vector<std::unique_ptr<Node>> joining;
  for (auto [name, ip, via] :
       {std::tuple{"m3", "127.0.0.3", m1}, std::tuple{"m4", "127.0.0.4", m2}}) {
    NodeConfig c = ManagerConfig(name, ip);
    c.JoinAddr = via->node->manager()->AdvertiseAddr();
    c.JoinToken = managerToken_;
    c.Executor = std::make_shared<FakeExecutor>();
    configs.push_back(c);
    auto n = Node::Create(std::move(c));
    ASSERT_OK(n);
    ASSERT_OK((*n)->Start(base::Background()));
    joining.push_back(std::move(*n));
  }
  for (auto& n : joining) {
    ASSERT_TRUE(n->WaitReady(Timeout(120s))) << n->Wait(Timeout(1s)).error().Message();
  }
  auto voters = [&] {
    auto list = m1->node->manager()->member().Client()->MemberList(Timeout(10s));
    std::map<std::string, std::string> out;  // peer URL -> name
    for (const auto& mem : list ? list->Members : std::vector<clients::etcd::Member>{}) {
      if (!mem.IsLearner && !mem.PeerURLs.empty()) {
        out[mem.PeerURLs.front()] = mem.Name;
      }
    }
    return out;
  };
  EXPECT_EQ(voters().size(), 4u);

  // m4 is lost with its state; a new node joins at its address.
  const std::string oldID = joining[1]->NodeID();
  const std::string peerURL = joining[1]->manager()->member().PeerURL();
  ASSERT_OK(joining[1]->Stop(Timeout(30s)));
  joining[1].reset();
  ASSERT_TRUE(Eventually([&] {
    auto n = NodeRecord(m1, oldID);
    return n && n->status().state() == v1::NodeStatus::DOWN;
  }));
  fs::remove_all(configs[1].StateDir);
  configs[1].JoinAddr = m1->node->manager()->AdvertiseAddr();
  Started* again = Run(configs[1]);
  ASSERT_TRUE(again);
  ASSERT_NE(again->node->NodeID(), oldID);
  auto now = voters();
  EXPECT_EQ(now.size(), 4u);
  EXPECT_EQ(now[peerURL], again->node->NodeID());
  for (auto& n : joining) {
    if (n) {
      (void)n->Stop(Timeout(30s));
    }
  }
}

// A runner dials every manager it knows at once: one whose host takes connections but never
// answers (here a socket nobody accepts on, listed first) does not hold the link up until its
// answer time-out, which is longer than the leader's grace before a silent node is DOWN.
TEST_F(QvorchNode, ALinkIsNotHeldUpByAManagerThatDoesNotAnswer) {
  Started* m1 = Bootstrap();
  ASSERT_TRUE(m1);
  NodeConfig wc = Config("w1");
  wc.JoinAddr = m1->node->manager()->AdvertiseAddr();
  wc.JoinToken = workerToken_;
  Started* w1 = Run(wc);
  ASSERT_TRUE(w1);
  ASSERT_OK(w1->node->Stop(Timeout(30s)));
  w1->node.reset();

  int hung = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(hung, 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(hung, reinterpret_cast<sockaddr*>(&a), &len), 0);
  StateDir dir(wc.StateDir);
  auto state = dir.ReadNodeState();
  ASSERT_OK(state);
  state->clear_managers();
  auto* dead = state->add_managers();
  dead->set_node_id("hung");
  dead->set_addr("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto* live = state->add_managers();
  live->set_node_id(m1->node->NodeID());
  live->set_addr(m1->node->manager()->AdvertiseAddr());
  ASSERT_OK(dir.WriteNodeState(*state));

  const auto started = std::chrono::steady_clock::now();
  Started* again = Run(wc);
  const auto took = std::chrono::steady_clock::now() - started;
  close(hung);
  ASSERT_TRUE(again);
  EXPECT_LT(took, tuning_.LinkAnswerTimeout)
      << "the link waited for the manager that does not answer";
}

}  // namespace
}  // namespace qvorch
