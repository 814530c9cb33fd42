// Nodes of the orchestration layer as separate processes on loopback: a bootstrap, a manager
// and a worker joining with their tokens, the joins that are refused, a removed node, the
// modes of the state directories, auto-lock, and secrets kept out of every log and command
// line; the control sockets of the managers, called with qvorchctl. Every process is started
// and ended by PID, and every wait is bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/base/strings.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/control.h"
#include "platform/orchestrator/join.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/store.h"
#include "platform/orchestrator/token.h"
#include "test/orchestrator/testing.h"
#include "test/orchestrator/testnode.h"

namespace test::orchestrator {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace v1 = qvorch::v1;

constexpr int kDenied = static_cast<int>(qvorch::Code::kPermissionDenied);

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What `openssl x509 -noout -subject` says of a certificate file.
std::string Subject(const std::string& path) {
  std::string cmd = "openssl x509 -noout -subject -in " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return "";
  }
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
  }
  pclose(p);
  return out;
}

class QvorchCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cluster-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    nodes_.clear();  // kills what still runs
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A node whose state is Path(state) and whose stderr goes to Path(log + ".log").
  TestNode* Start(const std::string& log, const std::string& state, std::vector<std::string> args) {
    args = Concat(std::move(args), {"--state=" + Path(state), "--runtime-dir=" + dir_,
                                    "--hostname=" + state + ".test"});
    auto n = TestNode::Start(std::move(args), Path(log + ".log"));
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      return nullptr;
    }
    nodes_.push_back(std::move(*n));
    return nodes_.back().get();
  }

  // A client of a manager's etcd member, with that manager's certificate; a locked manager's
  // key is read from the clear copy the manager keeps in the runtime folder.
  std::shared_ptr<clients::etcd::Client> EtcdOf(const std::string& state, const ManagerPorts& ports,
                                                const std::string& keyFile = "") const {
    qvorch::StateDir dir(Path(state));
    auto tls = clients::etcd::LoadTLSFiles(dir.CAPath(), dir.CertPath(),
                                           keyFile.empty() ? dir.KeyPath() : keyFile);
    EXPECT_OK(tls);
    tls->ServerName = "qv-manager";
    clients::etcd::Config c;
    c.Endpoints = {"https://127.0.0.1:" + std::to_string(ports.ClientPort)};
    c.TLS = *tls;
    auto client = clients::etcd::Client::New(c);
    EXPECT_OK(client);
    return *client;
  }

  // Every file and folder below a state directory, with its mode.
  void ExpectPrivate(const std::string& state) const {
    for (const auto& e : fs::recursive_directory_iterator(Path(state))) {
      struct stat st {};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
    }
  }

  struct Bootstrapped {
    TestNode* node = nullptr;
    std::string id;
    std::string workerToken;
    std::string managerToken;
    std::string unlockKey;
  };

  // The first manager, in "m1"; its tokens are also in the files "worker.token" and
  // "manager.token".
  void Bootstrap(const ManagerPorts& ports, std::vector<std::string> flags, Bootstrapped& b) {
    b.node = Start("m1", "m1", Concat(Concat({"--bootstrap"}, flags), ports.Flags()));
    ASSERT_TRUE(b.node);
    for (auto [key, value] :
         {std::pair{"node-id", &b.id}, std::pair{"worker-token", &b.workerToken},
          std::pair{"manager-token", &b.managerToken}}) {
      auto v = b.node->Wait(key, 60s);
      ASSERT_OK(v);
      *value = *v;
    }
    ASSERT_OK(b.node->WaitReady(60s));
    b.unlockKey = b.node->Wait("unlock-key", 0s).value_or("");
    WriteSecret(Path("manager.token"), b.managerToken);
    WriteSecret(Path("worker.token"), b.workerToken);
  }

  // No secret in any log of the test, any etcd log or data file, or the command line of any
  // node or of its children.
  void ExpectNowhere(const std::vector<std::string>& secrets) const {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      std::string p = e.path().string();
      bool log = p.ends_with(".log");
      bool etcdData = p.find("/etcd/") != std::string::npos;
      if (e.is_regular_file() && (log || etcdData)) {
        texts.emplace_back(p, ReadText(p));
      }
    }
    for (const auto& n : nodes_) {
      if (kill(n->Pid(), 0) != 0) {
        continue;
      }
      texts.emplace_back("cmdline of " + std::to_string(n->Pid()), CommandLine(n->Pid()));
      for (pid_t child : ChildrenOf(n->Pid())) {
        texts.emplace_back("cmdline of " + std::to_string(child), CommandLine(child));
      }
    }
    ASSERT_GT(texts.size(), 4u);
    for (const auto& [where, text] : texts) {
      for (const auto& s : secrets) {
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(text.find(s), std::string::npos) << "a secret in " << where;
      }
    }
  }

  std::string dir_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_F(QvorchCluster, ManagerAndWorkerJoinWithTheirTokens) {
  ManagerPorts p1 = ManagerPorts::On("127.0.0.1");
  ManagerPorts p2 = ManagerPorts::On("127.0.0.2");
  Bootstrapped b;
  ASSERT_NO_FATAL_FAILURE(Bootstrap(p1, {}, b));
  TestNode* m1 = b.node;
  const std::string& m1ID = b.id;
  const std::string& workerToken = b.workerToken;
  const std::string& managerToken = b.managerToken;

  // The second manager's member is a voter once its join returns.
  TestNode* m2 =
      Start("m2", "m2",
            Concat({"--join=" + p1.Addr(), "--token-file=" + Path("manager.token")}, p2.Flags()));
  ASSERT_TRUE(m2);
  ASSERT_OK(m2->WaitReady(60s));
  auto m2ID = m2->Wait("node-id", 1s);
  ASSERT_OK(m2ID);
  EXPECT_EQ(*m2->Wait("role", 1s), "manager");
  auto members = EtcdOf("m1", p1)->MemberList(Timeout(10s));
  ASSERT_OK(members);
  std::vector<std::string> names;
  for (const auto& m : members->Members) {
    EXPECT_FALSE(m.IsLearner) << m.Name;
    names.push_back(m.Name);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(m1ID, *m2ID));
  EXPECT_EQ(ChildrenOf(m2->Pid()).size(), 1u) << "its etcd member";

  // A worker joins through the second manager, which has the leader sign; it runs no etcd.
  TestNode* w1 = Start("w1", "w1", {"--join=" + p2.Addr(), "--token-file=" + Path("worker.token")});
  ASSERT_TRUE(w1);
  ASSERT_OK(w1->WaitReady(30s));
  auto w1ID = w1->Wait("node-id", 1s);
  ASSERT_OK(w1ID);
  EXPECT_EQ(*w1->Wait("role", 1s), "worker");
  EXPECT_THAT(ChildrenOf(w1->Pid()), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(Path("w1/etcd")));

  EXPECT_THAT(Subject(Path("m2/certs/node.crt")), HasSubstr("OU = qv-manager, CN = " + *m2ID));
  EXPECT_THAT(Subject(Path("w1/certs/node.crt")), HasSubstr("OU = qv-worker, CN = " + *w1ID));
  for (const char* state : {"m1", "m2", "w1"}) {
    SCOPED_TRACE(state);
    ExpectPrivate(state);
  }

  // Joins that are refused.
  auto token = qvorch::ParseJoinToken(workerToken);
  ASSERT_OK(token);
  qvorch::JoinToken altered = *token;
  altered.CADigest[0] = altered.CADigest[0] == '0' ? '1' : '0';
  qvorch::JoinToken wrong = *token;
  wrong.Secret = qvorch::NewJoinSecret();
  struct Refused {
    std::string name;
    std::vector<std::string> args;
    std::string_view want;
  };
  WriteSecret(Path("altered.token"), qvorch::FormatJoinToken(altered));
  WriteSecret(Path("wrong.token"), qvorch::FormatJoinToken(wrong));
  const Refused refused[] = {
      {"altered",
       {"--join=" + p1.Addr(), "--token-file=" + Path("altered.token")},
       qvorch::kCAMismatch},
      {"wrong",
       {"--join=" + p2.Addr(), "--token-file=" + Path("wrong.token")},
       qvorch::kUnknownSecret},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    TestNode* n = Start(r.name, r.name, r.args);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n->WaitExit(30s), 1);
    EXPECT_THAT(n->Log(), HasSubstr(r.want));
  }
  // A forced new cluster needs a manager's state.
  TestNode* forced =
      Start("forced", "w1",
            Concat({"--bootstrap", "--force-new-cluster"}, ManagerPorts::On("127.0.0.3").Flags()));
  ASSERT_TRUE(forced);
  EXPECT_EQ(*forced->WaitExit(30s), 1);
  EXPECT_THAT(forced->Log(), HasSubstr(qvorch::kNotManagerState));

  // The worker is removed: its certificate is refused by both managers on every call.
  auto dek = qvorch::StateDir(Path("m1")).ReadDEK("");
  ASSERT_OK(dek);
  auto store = qvorch::Store::New({.Client = EtcdOf("m1", p1), .DEK = *dek});
  ASSERT_OK(store);
  auto clusters = (*store)->ListClusters(Timeout(10s));
  ASSERT_OK(clusters);
  ASSERT_EQ(clusters->size(), 1u);
  v1::Cluster cluster = clusters->front();
  cluster.add_removed_nodes(*w1ID);
  ASSERT_OK((*store)->Update(Timeout(10s), cluster));
  auto creds = qvorch::OpenWorker({.StateDir = Path("w1")});
  ASSERT_OK(creds);
  for (const ManagerPorts* p : {&p1, &p2}) {
    for (JoinCall call : kJoinCalls) {
      SCOPED_TRACE(p->Addr() + " " + std::to_string(static_cast<int>(call)));
      auto deadline = std::chrono::steady_clock::now() + 10s;
      std::pair<int, std::string> got;
      do {
        got = CallJoin(p->Addr(), creds->Credentials.CAPEM, &creds->Credentials, call);
      } while (got.first != kDenied && std::chrono::steady_clock::now() < deadline &&
               (std::this_thread::sleep_for(50ms), true));
      EXPECT_EQ(got.first, kDenied) << got.second;
      EXPECT_EQ(got.second, "node " + *w1ID + " was removed from the cluster");
    }
  }

  ExpectNowhere(
      {workerToken, managerToken, token->Secret, qvorch::ParseJoinToken(managerToken)->Secret});
  EXPECT_EQ(w1->Stop(20s), 0);
  EXPECT_EQ(m2->Stop(20s), 0);
  EXPECT_EQ(m1->Stop(20s), 0);
}

TEST_F(QvorchCluster, AutoLockedStateNeedsTheUnlockKey) {
  ManagerPorts p1 = ManagerPorts::On("127.0.0.1");
  ManagerPorts p2 = ManagerPorts::On("127.0.0.2");
  Bootstrapped b;
  ASSERT_NO_FATAL_FAILURE(Bootstrap(p1, {"--autolock"}, b));
  TestNode* m1 = b.node;
  const std::string& m1ID = b.id;
  const std::string& managerToken = b.managerToken;
  const std::string& unlockKey = b.unlockKey;
  ASSERT_OK(qvorch::ParseUnlockKey(unlockKey));
  WriteSecret(Path("unlock.key"), unlockKey);
  WriteSecret(Path("other.key"), qvorch::FormatUnlockKey(qvorch::NewUnlockKey()));
  EXPECT_THAT(ReadText(Path("m1/certs/node.key")), ::testing::Not(HasSubstr("PRIVATE KEY")));
  // etcd reads the clear key from beside the state, never from it.
  std::string runtimeKey = Path("qvorch-" + m1ID + "/node.key");
  EXPECT_TRUE(fs::exists(runtimeKey));

  // A manager joins only with the cluster's unlock key, and its state is locked with it.
  std::vector<std::string> join = {"--join=" + p1.Addr(), "--token-file=" + Path("manager.token")};
  struct Case {
    std::string name;
    std::vector<std::string> key;
  };
  const Case refused[] = {{"other", {"--unlock-key-file=" + Path("other.key")}}, {"none", {}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    TestNode* n = Start(c.name, c.name, Concat(Concat(join, c.key), p2.Flags()));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n->WaitExit(30s), 1);
    EXPECT_THAT(n->Log(), HasSubstr(qvorch::kUnlockKeyMismatch));
  }
  TestNode* m2 = Start(
      "m2", "m2", Concat(Concat(join, {"--unlock-key-file=" + Path("unlock.key")}), p2.Flags()));
  ASSERT_TRUE(m2);
  ASSERT_OK(m2->WaitReady(60s));
  EXPECT_TRUE(qvorch::StateDir(Path("m2")).Locked());

  // Restarted without the key, the first manager cannot read its key; with it, it runs.
  EXPECT_EQ(m1->Stop(20s), 0);
  EXPECT_FALSE(fs::exists(runtimeKey));
  TestNode* locked = Start("m1-locked", "m1", {});
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked->WaitExit(30s), 1);
  EXPECT_THAT(locked->Log(), HasSubstr(qvorch::kLockedState));
  TestNode* unlocked = Start("m1-unlocked", "m1", {"--unlock-key-file=" + Path("unlock.key")});
  ASSERT_TRUE(unlocked);
  ASSERT_OK(unlocked->WaitReady(60s));
  for (const char* state : {"m1", "m2"}) {
    SCOPED_TRACE(state);
    ExpectPrivate(state);
  }

  std::string body = unlockKey.substr(qvorch::kUnlockKeyPrefix.size());
  ExpectNowhere({managerToken, unlockKey, body});
  EXPECT_EQ(unlocked->Stop(20s), 0);
  EXPECT_EQ(m2->Stop(20s), 0);
}

// The status code of a gRPC code, as qvorchctl exits with it.
constexpr int Exit(qvorch::Code code) { return static_cast<int>(code); }

TEST_F(QvorchCluster, EveryManagerServesTheControlAPIOnItsSocket) {
  ManagerPorts p1 = ManagerPorts::On("127.0.0.1");
  ManagerPorts p2 = ManagerPorts::On("127.0.0.2");
  const std::string s1 = Path("m1.sock");
  const std::string s2 = Path("m2.sock");
  Bootstrapped b;
  ASSERT_NO_FATAL_FAILURE(Bootstrap(p1, {"--autolock", "--control-socket=" + s1}, b));
  WriteSecret(Path("unlock.key"), b.unlockKey);
  TestNode* m2 = Start("m2", "m2",
                       Concat({"--join=" + p1.Addr(), "--token-file=" + Path("manager.token"),
                               "--unlock-key-file=" + Path("unlock.key"), "--control-socket=" + s2},
                              p2.Flags()));
  ASSERT_TRUE(m2);
  ASSERT_OK(m2->WaitReady(60s));
  auto m2ID = m2->Wait("node-id", 1s);
  ASSERT_OK(m2ID);

  // A service made through one manager is listed by the other.
  WriteSecret(Path("svc.json"), R"({"annotations": {"name": "web", "labels": {"tier": "front"}},
      "replicated": {"replicas": 2},
      "task": {"runtime": {"kind": "sleep"}, "placement": {"constraints": ["node.role==worker"]}}})");
  CtlRun created = RunCtl({"-s", s1, "create-service", Path("svc.json")});
  ASSERT_EQ(created.code, 0) << created.err;
  std::string id = std::string(base::strings::TrimSpace(created.out));
  ASSERT_OK(qvorch::ValidateID(id));
  CtlRun listed = RunCtl({"-s", s2, "services"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(R"("id":")" + id + R"(")"));
  EXPECT_THAT(listed.out, HasSubstr(R"("name":"web")"));

  CtlRun missing = RunCtl({"-s", s2, "rm-config", "nosuchid"});
  EXPECT_EQ(missing.code, Exit(qvorch::Code::kNotFound));
  EXPECT_EQ(missing.err, "rpc error: code = NotFound desc = config nosuchid not found\n");
  for (const std::string& s : {s1, s2}) {
    CtlRun key = RunCtl({"-s", s, "unlock-key"});
    EXPECT_EQ(key.code, 0) << key.err;
    EXPECT_EQ(key.out, b.unlockKey + "\n");
  }

  // The second manager stops answering while its etcd member runs on: once the leader sees it
  // unreachable, the first manager may not leave it alone.
  ASSERT_EQ(kill(m2->Pid(), SIGSTOP), 0);
  auto until = std::chrono::steady_clock::now() + 15s;
  CtlRun seen;
  do {
    std::this_thread::sleep_for(200ms);
    seen = RunCtl({"-s", s1, "nodes", "--role=manager"});
  } while (seen.out.find("UNREACHABLE") == std::string::npos &&
           std::chrono::steady_clock::now() < until);
  ASSERT_THAT(seen.out, HasSubstr("UNREACHABLE"));
  CtlRun unseen = RunCtl({"-s", s1, "update-node", b.id, "--role=worker"});
  kill(m2->Pid(), SIGCONT);
  EXPECT_EQ(unseen.code, Exit(qvorch::Code::kFailedPrecondition));
  EXPECT_THAT(unseen.err, HasSubstr("taking node " + b.id +
                                    " out of the managers would lose the quorum: 0 of the 1 "
                                    "remaining managers are reachable, 1 are needed"));
  // Demoted, the second manager leaves etcd; the first, alone then, stays a manager.
  CtlRun demoted = RunCtl({"-s", s1, "update-node", *m2ID, "--role=worker"});
  ASSERT_EQ(demoted.code, 0) << demoted.err;
  EXPECT_THAT(demoted.out, HasSubstr(*m2ID));
  auto members = EtcdOf("m1", p1, Path("qvorch-" + b.id + "/node.key"))->MemberList(Timeout(10s));
  ASSERT_OK(members);
  ASSERT_EQ(members->Members.size(), 1u);
  EXPECT_EQ(members->Members[0].Name, b.id);
  CtlRun managers = RunCtl({"-s", s1, "nodes", "--role=manager"});
  EXPECT_THAT(managers.out, HasSubstr(b.id));
  EXPECT_THAT(managers.out, ::testing::Not(HasSubstr(*m2ID)));
  CtlRun last = RunCtl({"-s", s1, "update-node", b.id, "--role=worker"});
  EXPECT_EQ(last.code, Exit(qvorch::Code::kFailedPrecondition));
  EXPECT_THAT(last.err, HasSubstr("node " + b.id + " is the last manager of the cluster"));

  ExpectNowhere({b.unlockKey, b.managerToken});
  EXPECT_EQ(b.node->Stop(20s), 0);
  EXPECT_FALSE(fs::exists(s1));
  EXPECT_FALSE(fs::exists(qvorch::ControlCAPath(s1)));
}

TEST_F(QvorchCluster, ControlSocketServesOnlyItsOwnUserAndTrustingClients) {
  ManagerPorts p1 = ManagerPorts::On("127.0.0.1");
  const std::string sock = Path("m1.sock");
  Bootstrapped b;
  ASSERT_NO_FATAL_FAILURE(Bootstrap(p1, {"--control-socket=" + sock}, b));
  CtlRun key = RunCtl({"-s", sock, "unlock-key"});
  EXPECT_EQ(key.code, 0) << key.err;
  EXPECT_EQ(key.out, "\n") << "no auto-lock, no key";

  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(qvorch::ControlCAPath(sock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Another user: the socket's mode keeps it out; past the mode, its uid does.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};
  ASSERT_EQ(access(nobody[0].c_str(), X_OK), 0) << "setpriv is in the Debian package util-linux";
  CtlRun closed = RunCtl({"-s", sock, "nodes"}, nobody);
  EXPECT_EQ(closed.code, Exit(qvorch::Code::kUnavailable)) << closed.err;
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  CtlRun refused = RunCtl({"-s", sock, "nodes"}, nobody);
  EXPECT_EQ(refused.code, Exit(qvorch::Code::kPermissionDenied)) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("the control socket serves only root and uid 0"));
  EXPECT_THAT(b.node->Log(), HasSubstr("a caller of uid 65534 is refused"));

  // A client that trusts another CA does not take the server for a manager of its cluster.
  const std::string alt = Path("alt.sock");
  fs::create_symlink(sock, alt);
  auto otherCA = qvorch::NewRootCA("othercluster", base::RealClock()->Now());
  ASSERT_OK(otherCA);
  WriteSecret(qvorch::ControlCAPath(alt), otherCA->CertPEM);
  CtlRun untrusting = RunCtl({"-s", alt, "nodes"});
  EXPECT_EQ(untrusting.code, Exit(qvorch::Code::kUnavailable)) << untrusting.err;
  CtlRun trusting = RunCtl({"-s", sock, "nodes"});
  EXPECT_EQ(trusting.code, 0) << trusting.err;

  // Killed, the manager leaves its socket; started again, it takes the path back.
  ASSERT_EQ(kill(b.node->Pid(), SIGKILL), 0);
  ASSERT_OK(b.node->WaitExit(20s));
  ASSERT_TRUE(fs::exists(sock));
  TestNode* again = Start("m1-again", "m1", {"--control-socket=" + sock});
  ASSERT_TRUE(again);
  ASSERT_OK(again->WaitReady(60s));
  CtlRun after = RunCtl({"-s", sock, "nodes"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr(b.id));
  EXPECT_EQ(again->Stop(20s), 0);
}

}  // namespace
}  // namespace test::orchestrator
