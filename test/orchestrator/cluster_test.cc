// Nodes of the orchestration layer as separate processes on loopback: a bootstrap, a manager
// and a worker joining with their tokens, the joins that are refused, a removed node, the
// modes of the state directories, auto-lock, and secrets kept out of every log and command
// line; the control sockets of the managers, called with qvorchctl. Then scenarios on three
// managers and two workers: where services run and what their tasks are given, a roll-out, the
// loss of the leader, of the quorum, and a cluster forced from the survivor. Every process is
// started and ended by PID, and every wait is bounded.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/strings.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/control.h"
#include "platform/orchestrator/join.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/store.h"
#include "platform/orchestrator/token.h"
#include "test/orchestrator/netlab.h"
#include "test/orchestrator/testing.h"
#include "test/orchestrator/testnode.h"

namespace test::orchestrator {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Every entry below `dir` while nodes run in it: a walk that meets a file removed under it
// (etcd's temporary files) starts again.
std::vector<fs::path> EntriesBelow(const fs::path& dir) {
  for (int attempt = 0; attempt < 10; attempt++) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    if (!ec) {
      return out;
    }
  }
  ADD_FAILURE() << "the files below " << dir << " kept changing during the walk";
  return {};
}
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
    std::string binary = TestNodeBinary();
    if (auto w = wrappers_.find(state); w != wrappers_.end()) {
      // The wrapper runs the node in its place (a network namespace's exec keeps the PID).
      args.insert(args.begin(), binary);
      args.insert(args.begin(), w->second.begin() + 1, w->second.end());
      binary = w->second.front();
    }
    auto n = TestNode::Start(std::move(args), Path(log + ".log"), binary);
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
    for (const auto& p : EntriesBelow(Path(state))) {
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0) {
        ASSERT_EQ(errno, ENOENT) << p;  // removed since the walk
        continue;
      }
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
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
    for (const auto& path : EntriesBelow(dir_)) {
      std::string p = path.string();
      bool log = p.ends_with(".log");
      bool etcdData = p.find("/etcd/") != std::string::npos;
      std::error_code ec;
      if (fs::is_regular_file(path, ec) && (log || etcdData)) {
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
  // What a node of a state directory is started behind, by the directory's name.
  std::map<std::string, std::vector<std::string>> wrappers_;
};

// The test node says which flags it takes.
TEST(QvorchTestNode, HelpListsTheFlags) {
  std::FILE* p = popen((TestNodeBinary() + " --help").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  EXPECT_EQ(pclose(p), 0);
  for (const char* flag : {"--state", "--join", "--token-file", "--listen", "--advertise",
                           "--control-socket", "--leader-lease-ttl", "--etcd-election-ms"}) {
    EXPECT_THAT(out, HasSubstr(flag));
  }
}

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

// Managers that join one right after the other: etcd takes a new member only once the last one
// has been connected for a while, so the second join waits, its record made before. No record
// may say DOWN on the way: a watcher that removes down managers (the cluster edition's clean-up
// does) would take the joiner's member away under it.
TEST_F(QvorchCluster, ManagersJoiningBackToBackAreNeverDown) {
  const ManagerPorts ports[] = {ManagerPorts::On("127.0.0.1"), ManagerPorts::On("127.0.0.2"),
                                ManagerPorts::On("127.0.0.3")};
  Bootstrapped b;
  ASSERT_NO_FATAL_FAILURE(Bootstrap(ports[0], {}, b));
  auto dek = qvorch::StateDir(Path("m1")).ReadDEK("");
  ASSERT_OK(dek);
  auto store = qvorch::Store::New({.Client = EtcdOf("m1", ports[0]), .DEK = *dek});
  ASSERT_OK(store);

  // The records as the leader writes them, every 50 ms, until the watcher goes.
  struct Watcher {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::set<std::string> down;  // guarded by mutex
    size_t ready = 0;            // guarded by mutex: READY records in the last look
    std::thread thread;
    ~Watcher() {
      done = true;
      if (thread.joinable()) {
        thread.join();
      }
    }
  } w;
  w.thread = std::thread([&] {
    while (!w.done) {
      if (auto nodes = (*store)->ListNodes(Timeout(5s)); nodes) {
        std::lock_guard lock(w.mutex);
        w.ready = 0;
        for (const auto& n : *nodes) {
          if (n.status().state() == v1::NodeStatus::DOWN) {
            w.down.insert(n.meta().id());
          }
          w.ready += n.status().state() == v1::NodeStatus::READY;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<TestNode*> joined;
  for (int i = 1; i < 3; i++) {
    const std::string name = "m" + std::to_string(i + 1);
    TestNode* m =
        Start(name, name,
              Concat({"--join=" + ports[0].Addr(), "--token-file=" + Path("manager.token")},
                     ports[i].Flags()));
    ASSERT_TRUE(m);
    ASSERT_OK(m->WaitReady(60s));
    joined.push_back(m);
  }
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(w.mutex);
        return w.ready == 3;
      },
      20s))
      << "every manager links once it has joined";
  w.done = true;
  w.thread.join();
  EXPECT_THAT(w.down, ::testing::IsEmpty());
  for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
    EXPECT_EQ((*it)->Stop(20s), 0);
  }
  EXPECT_EQ(b.node->Stop(20s), 0);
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

// Three managers, each with its control socket, and two workers.
class QvorchScenario : public QvorchCluster {
 protected:
  struct Member {
    std::string name;
    TestNode* node = nullptr;
    std::string id;
    std::string sock;
    ManagerPorts ports;
  };

  // m1 makes the cluster; `beforeJoins` runs while it is alone. m2 and m3 join it, and the
  // workers join through m2 and m3, which hand their links to the leader.
  void FormCluster(const std::function<void()>& beforeJoins = {}) {
    static constexpr const char* kIPs[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 3; i++) {
      m_[i].name = "m" + std::to_string(i + 1);
      m_[i].sock = Path(m_[i].name + ".sock");
      if (lab_) {
        // A namespace of its own: the addresses are the node's, any port is free.
        m_[i].ports = {lab_->IP(m_[i].name), 4242, 2379, 2380};
        wrappers_[m_[i].name] = lab_->Wrapper(m_[i].name);
      } else {
        m_[i].ports = ManagerPorts::On(kIPs[i]);
      }
    }
    for (int i = 0; i < 2; i++) {
      if (lab_) {
        wrappers_["w" + std::to_string(i + 1)] = lab_->Wrapper("w" + std::to_string(i + 1));
      }
    }
    Bootstrapped b;
    ASSERT_NO_FATAL_FAILURE(
        Bootstrap(m_[0].ports, Concat({"--control-socket=" + m_[0].sock}, tuning_), b));
    m_[0].node = b.node;
    m_[0].id = b.id;
    if (beforeJoins) {
      ASSERT_NO_FATAL_FAILURE(beforeJoins());
    }
    for (int i = 1; i < 3; i++) {
      ASSERT_NO_FATAL_FAILURE(Join(
          m_[i], Concat({"--join=" + m_[0].ports.Addr(), "--token-file=" + Path("manager.token"),
                         "--control-socket=" + m_[i].sock},
                        m_[i].ports.Flags())));
    }
    for (int i = 0; i < 2; i++) {
      w_[i].name = "w" + std::to_string(i + 1);
      ASSERT_NO_FATAL_FAILURE(Join(
          w_[i], {"--join=" + m_[i + 1].ports.Addr(), "--token-file=" + Path("worker.token")}));
    }
  }

  void Join(Member& m, std::vector<std::string> args) {
    m.node = Start(m.name, m.name, Concat(std::move(args), tuning_));
    ASSERT_TRUE(m.node);
    ASSERT_OK(m.node->WaitReady(60s));
    auto id = m.node->Wait("node-id", 1s);
    ASSERT_OK(id);
    m.id = *id;
  }

  CtlRun Ctl(const Member& via, std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", via.sock});
    return RunCtl(args);
  }

  // The records qvorchctl printed, one JSON object a line.
  template <class T>
  static std::vector<T> Parse(const CtlRun& run) {
    std::vector<T> out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      T record;
      if (google::protobuf::util::JsonStringToMessage(line, &record).ok()) {
        out.push_back(std::move(record));
      }
    }
    return out;
  }

  std::vector<qvorch::v1::Task> Tasks(const Member& via, const std::string& serviceID) {
    return Parse<qvorch::v1::Task>(Ctl(via, {"tasks", "--service=" + serviceID}));
  }
  std::vector<qvorch::v1::Node> Nodes(const Member& via) {
    return Parse<qvorch::v1::Node>(Ctl(via, {"nodes"}));
  }
  // The RUNNING tasks of a service, by node.
  std::map<std::string, std::vector<std::string>> Running(const Member& via,
                                                          const std::string& serviceID) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& t : Tasks(via, serviceID)) {
      if (t.status().state() == qvorch::v1::RUNNING && t.desired_state() == qvorch::v1::RUNNING) {
        out[t.node_id()].push_back(t.meta().id());
      }
    }
    return out;
  }

  // Creates a service from its spec in protobuf JSON; its ID.
  std::string CreateService(const Member& via, const std::string& name, const std::string& spec) {
    WriteSecret(Path(name + ".json"), spec);
    CtlRun r = Ctl(via, {"create-service", Path(name + ".json")});
    EXPECT_EQ(r.code, 0) << r.err;
    return std::string(base::strings::TrimSpace(r.out));
  }

  std::string Events(const Member& m) const { return ReadText(Path(m.name + "/events.log")); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
    }
    return n;
  }

  // Polls `done` every 100 ms until it holds; how long that took, none after `limit`.
  static std::optional<base::Duration> Within(base::Duration limit,
                                              const std::function<bool()>& done) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > limit) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::chrono::steady_clock::now() - start;
  }
  static double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

  // The manager that leads, as the records seen through `via` say; empty when none does.
  std::string LeaderID(const Member& via) {
    for (const auto& n : Nodes(via)) {
      if (n.manager_status().leader()) {
        return n.meta().id();
      }
    }
    return "";
  }

  // FormCluster with each node in a network namespace of its own; the test is skipped where
  // the machine cannot make namespaces.
  void FormClusterInALab() {
    auto unavailable = NetLab::Unavailable();
    ASSERT_OK(unavailable);
    if (!unavailable->empty()) {
      GTEST_SKIP() << *unavailable;
    }
    auto lab = NetLab::Make({"m1", "m2", "m3", "w1", "w2"});
    ASSERT_OK(lab);
    lab_ = std::move(*lab);
    ASSERT_NO_FATAL_FAILURE(FormCluster());
  }

  // The manager that leads, and the other two.
  void SplitAtTheLeader(Member*& leader, std::vector<Member*>& others) {
    std::string leaderID;
    ASSERT_TRUE(Within(30s, [&] { return !(leaderID = LeaderID(m_[1])).empty(); }));
    for (Member& m : m_) {
      if (m.id == leaderID) {
        leader = &m;
      } else {
        others.push_back(&m);
      }
    }
    ASSERT_TRUE(leader);
    ASSERT_EQ(others.size(), 2u);
  }

  Member m_[3];
  Member w_[2];
  std::vector<std::string> tuning_;  // flags of every node
  std::unique_ptr<NetLab> lab_;      // when set, each node runs in a namespace of the lab
};

namespace v1 = qvorch::v1;

TEST_F(QvorchScenario, ServicesRunWhereTheyAreToRunWithWhatTheyReference) {
  ASSERT_NO_FATAL_FAILURE(FormCluster());
  ASSERT_TRUE(Within(20s, [&] {
    auto nodes = Nodes(m_[1]);
    return nodes.size() == 5 && std::all_of(nodes.begin(), nodes.end(), [](const v1::Node& n) {
             return n.status().state() == v1::NodeStatus::READY &&
                    (n.role() == v1::WORKER ||
                     n.manager_status().reachability() == v1::ManagerStatus::REACHABLE);
           });
  })) << Ctl(m_[1], {"nodes"}).out;

  // A global service on the workers that references a config and a secret: each worker's task
  // gets both, and no manager sees the secret.
  WriteSecret(Path("settings"), "listen=:80");
  WriteSecret(Path("password"), "hunter2");
  CtlRun config = Ctl(m_[0], {"create-config", "settings", Path("settings")});
  CtlRun secret = Ctl(m_[2], {"create-secret", "password", Path("password")});
  ASSERT_EQ(config.code, 0) << config.err;
  ASSERT_EQ(secret.code, 0) << secret.err;
  const std::string c = std::string(base::strings::TrimSpace(config.out));
  const std::string sec = std::string(base::strings::TrimSpace(secret.out));
  CreateService(m_[1], "dump",
                base::Sprintf(R"({"annotations": {"name": "dump"}, "global": {},
      "task": {"runtime": {"kind": "dump-deps"},
               "resources": [{"id": "%s", "type": "CONFIG"}, {"id": "%s", "type": "SECRET"}],
               "placement": {"constraints": ["node.role==worker"]}}})",
                              c, sec));
  for (const Member& w : w_) {
    SCOPED_TRACE(w.name);
    EXPECT_TRUE(Within(30s, [&] {
      std::string events = Events(w);
      return events.find(base::Sprintf("config %s settings \"listen=:80\"", c)) !=
                 std::string::npos &&
             events.find(base::Sprintf("secret %s password \"hunter2\"", sec)) != std::string::npos;
    })) << Events(w);
  }
  for (const Member& m : m_) {
    EXPECT_EQ(Events(m).find("hunter2"), std::string::npos) << m.name;
  }

  // Three replicas on the workers: the scheduler spreads the service first, then goes by the
  // fewest tasks, then by the lowest ID. Both workers run one task already.
  const std::string web = CreateService(m_[0], "web", R"({"annotations": {"name": "web"},
      "replicated": {"replicas": 3},
      "task": {"runtime": {"kind": "sleep", "payload": {"type_url": "quorvessa", "value": "djE="}},
               "placement": {"constraints": ["node.role==worker"]}},
      "update": {"parallelism": 1, "delay_ns": 0}})");
  const std::string& low = std::min(w_[0].id, w_[1].id);
  const std::string& high = std::max(w_[0].id, w_[1].id);
  std::map<std::string, std::vector<std::string>> placed;
  ASSERT_TRUE(Within(30s, [&] {
    placed = Running(m_[2], web);
    return placed[low].size() + placed[high].size() == 3;
  })) << Ctl(m_[2], {"tasks", "--service=" + web}).out;
  EXPECT_EQ(placed[low].size(), 2u);
  EXPECT_EQ(placed[high].size(), 1u);

  // A new payload rolls out slot by slot until the update status says completed.
  WriteSecret(Path("web2.json"), R"({"annotations": {"name": "web"},
      "replicated": {"replicas": 3},
      "task": {"runtime": {"kind": "sleep", "payload": {"type_url": "quorvessa", "value": "djI="}},
               "placement": {"constraints": ["node.role==worker"]}},
      "update": {"parallelism": 1, "delay_ns": 0}})");
  CtlRun updated = Ctl(m_[1], {"update-service", web, Path("web2.json")});
  ASSERT_EQ(updated.code, 0) << updated.err;
  auto rolled = Within(60s, [&] {
    auto services = Parse<v1::Service>(Ctl(m_[0], {"service", web}));
    return !services.empty() && services[0].update_status().state() == v1::UpdateStatus::COMPLETED;
  });
  ASSERT_TRUE(rolled) << Ctl(m_[0], {"service", web}).out;
  std::printf("roll-out of 3 slots completed in %.2f s\n", Seconds(*rolled));
  size_t current = 0;
  for (const auto& t : Tasks(m_[0], web)) {
    if (t.desired_state() == v1::RUNNING) {
      EXPECT_EQ(t.spec().runtime().payload().value(), "v2");
      EXPECT_EQ(t.status().state(), v1::RUNNING);
      current++;
    }
  }
  EXPECT_EQ(current, 3u);

  for (Member* n : {&w_[0], &w_[1], &m_[2], &m_[1], &m_[0]}) {
    EXPECT_EQ(n->node->Stop(30s), 0) << n->name;
  }
}

// At the default timings.
TEST_F(QvorchScenario, TheClusterOutlivesItsLeaderAndComesBackFromItsSurvivor) {
  std::string singleton;
  ASSERT_NO_FATAL_FAILURE(FormCluster([&] {
    // Made while m1 is the only manager, the singleton runs there. Like the system's
    // singletons it restarts whatever ended it, also a restart of the node under it.
    singleton = CreateService(m_[0], "singleton", R"({"annotations": {"name": "singleton"},
        "replicated": {"replicas": 1},
        "task": {"runtime": {"kind": "sleep"}, "restart": {"condition": "ANY"},
                 "placement": {"constraints": ["node.role==manager"]}}})");
    ASSERT_TRUE(Within(20s, [&] { return Running(m_[0], singleton)[m_[0].id].size() == 1; }));
  }));
  const std::string workers =
      CreateService(m_[0], "workers", R"({"annotations": {"name": "workers"},
      "global": {}, "task": {"runtime": {"kind": "sleep"},
                             "placement": {"constraints": ["node.role==worker"]}}})");
  std::map<std::string, std::vector<std::string>> before;
  ASSERT_TRUE(Within(30s, [&] {
    before = Running(m_[1], workers);
    return before[w_[0].id].size() == 1 && before[w_[1].id].size() == 1;
  }));

  // The leader is killed.
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(m_[0].node->Pid(), SIGKILL), 0);
  ASSERT_OK(m_[0].node->WaitExit(10s));
  auto since = [&] { return std::chrono::steady_clock::now() - killed; };
  // Another manager leads, as the records say, within 7 s: the dead leader's lease (2 s, the
  // least etcd grants at its election time-out), extended by etcd's election time-out (1 s)
  // when the raft leader died with it, after the raft election (1 to 2 s), then the new
  // leader's first write. These bounds stretch with the build, as the leases do.
  std::string leader;
  ASSERT_TRUE(Within(30s, [&] {
    for (const auto& n : Nodes(m_[1])) {
      if (n.meta().id() != m_[0].id && n.manager_status().leader()) {
        leader = n.meta().id();
      }
    }
    return !leader.empty();
  }));
  auto elected = since();
  std::printf("new leader %.2f s after the kill\n", Seconds(elected));
  EXPECT_LT(elected, test::Scaled(7s));
  // The dead manager is DOWN and UNREACHABLE within 10 s.
  ASSERT_TRUE(Within(30s, [&] {
    for (const auto& n : Nodes(m_[2])) {
      if (n.meta().id() == m_[0].id) {
        return n.status().state() == v1::NodeStatus::DOWN &&
               n.manager_status().reachability() == v1::ManagerStatus::UNREACHABLE;
      }
    }
    return false;
  }));
  auto down = since();
  std::printf("dead manager down %.2f s after the kill\n", Seconds(down));
  EXPECT_LT(down, test::Scaled(10s));
  // Its singleton runs on another manager.
  ASSERT_TRUE(Within(30s, [&] {
    auto running = Running(m_[1], singleton);
    return running[m_[1].id].size() + running[m_[2].id].size() == 1;
  })) << Ctl(m_[1], {"tasks", "--service=" + singleton}).out;
  std::printf("singleton running again %.2f s after the kill\n", Seconds(since()));
  // The workers' tasks were never stopped, and control calls work on both other sockets.
  auto workersUntouched = [&] {
    for (const Member& w : w_) {
      const std::string& task = before[w.id].front();
      std::string events = Events(w);
      EXPECT_EQ(Count(events, task + " start"), 1u) << w.name;
      EXPECT_EQ(Count(events, task + " shutdown"), 0u) << w.name;
      EXPECT_EQ(kill(w.node->Pid(), 0), 0) << w.name;
    }
  };
  workersUntouched();
  EXPECT_EQ(Running(m_[2], workers), before);
  for (const Member* m : {&m_[1], &m_[2]}) {
    CtlRun services = Ctl(*m, {"services"});
    EXPECT_EQ(services.code, 0) << services.err;
    EXPECT_THAT(services.out, HasSubstr(singleton));
  }

  // The new leader dies too: without a quorum, control calls fail UNAVAILABLE within 10 s,
  // and the workers' tasks run on.
  Member& lead = leader == m_[1].id ? m_[1] : m_[2];
  Member& survivor = leader == m_[1].id ? m_[2] : m_[1];
  killed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(lead.node->Pid(), SIGKILL), 0);
  ASSERT_OK(lead.node->WaitExit(10s));
  CtlRun refused;
  ASSERT_TRUE(Within(30s, [&] {
    refused = Ctl(survivor, {"services"});
    return refused.code != 0;
  }));
  auto unavailable = since();
  std::printf("no quorum: services refused %.2f s after the second kill\n", Seconds(unavailable));
  EXPECT_EQ(refused.code, Exit(qvorch::Code::kUnavailable)) << refused.err;
  EXPECT_LT(unavailable, test::Scaled(10s));
  workersUntouched();

  // The survivor makes a cluster of itself from its state: the services are there, the
  // workers link to it, and their tasks are still the same ones.
  EXPECT_EQ(survivor.node->Stop(30s), 0);
  auto forcing = std::chrono::steady_clock::now();
  survivor.node = Start(
      survivor.name + "-forced", survivor.name,
      Concat(Concat({"--bootstrap", "--force-new-cluster", "--control-socket=" + survivor.sock},
                    survivor.ports.Flags()),
             tuning_));
  ASSERT_TRUE(survivor.node);
  ASSERT_OK(survivor.node->WaitReady(60s));
  CtlRun services = Ctl(survivor, {"services"});
  ASSERT_EQ(services.code, 0) << services.err;
  EXPECT_THAT(services.out, HasSubstr(workers));
  EXPECT_THAT(services.out, HasSubstr(singleton));
  ASSERT_TRUE(Within(30s, [&] {
    int ready = 0;
    for (const auto& n : Nodes(survivor)) {
      ready += n.role() == v1::WORKER && n.status().state() == v1::NodeStatus::READY;
    }
    return ready == 2;
  }));
  std::printf("forced cluster serving, workers linked, %.2f s after its start\n",
              Seconds(std::chrono::steady_clock::now() - forcing));
  EXPECT_EQ(Running(survivor, workers), before);
  workersUntouched();
  ASSERT_TRUE(Within(30s, [&] { return Running(survivor, singleton)[survivor.id].size() == 1; }))
      << Ctl(survivor, {"tasks", "--service=" + singleton}).out;

  for (Member* n : {&w_[0], &w_[1], &survivor}) {
    EXPECT_EQ(n->node->Stop(30s), 0) << n->name;
  }
}

// The leader is killed while two clients write through the other managers: every write that
// was acknowledged is there afterwards. Writes in the gap may fail; none that succeeded is lost.
TEST_F(QvorchScenario, EveryAcknowledgedWriteOutlivesTheLeader) {
  ASSERT_NO_FATAL_FAILURE(FormCluster());
  WriteSecret(Path("data"), "payload");
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<int> failed{0};
  auto writer = [&](const Member& via, const std::string& prefix) {
    for (int i = 0; !stop; i++) {
      const std::string name = prefix + "-" + std::to_string(i);
      CtlRun r = Ctl(via, {"create-config", name, Path("data")});
      if (r.code == 0) {
        std::lock_guard lock(mutex);
        acknowledged.push_back(name);
      } else {
        failed++;
      }
    }
  };
  auto written = [&] {
    std::lock_guard lock(mutex);
    return acknowledged.size();
  };
  std::thread a(writer, std::cref(m_[1]), "via-m2");
  std::thread b(writer, std::cref(m_[2]), "via-m3");
  ASSERT_TRUE(Within(30s, [&] { return written() >= 10; }));

  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(m_[0].node->Pid(), SIGKILL), 0);
  ASSERT_OK(m_[0].node->WaitExit(10s));
  std::string leader;
  ASSERT_TRUE(Within(30s, [&] {
    for (const auto& n : Nodes(m_[1])) {
      if (n.meta().id() != m_[0].id && n.manager_status().leader()) {
        leader = n.meta().id();
      }
    }
    return !leader.empty();
  }));
  std::printf("new leader %.2f s after the kill\n",
              Seconds(std::chrono::steady_clock::now() - killed));
  // Writes go on after the change.
  const size_t atChange = written();
  ASSERT_TRUE(Within(30s, [&] { return written() >= atChange + 10; }));
  stop = true;
  a.join();
  b.join();
  std::printf("%zu writes acknowledged, %d failed\n", written(), failed.load());

  for (const Member* m : {&m_[1], &m_[2]}) {
    CtlRun listed = Ctl(*m, {"configs"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::set<std::string> names;
    for (const auto& c : Parse<v1::Config>(listed)) {
      names.insert(c.spec().annotations().name());
    }
    for (const auto& name : acknowledged) {
      EXPECT_TRUE(names.contains(name)) << name << " was acknowledged and is gone";
    }
  }
  for (Member* n : {&w_[0], &w_[1], &m_[1], &m_[2]}) {
    EXPECT_EQ(n->node->Stop(30s), 0) << n->name;
  }
}

// Three managers and two workers, each in a network namespace of its own on one bridge. The
// leader is cut off from the others by a drop rule while clients write through every manager:
// the other two elect a leader within the failover target, the cut-off one gives up its
// leadership once its lease lapses and acknowledges no write after that, and once the rule is
// gone every acknowledged write is there and the old leader follows the new one.
TEST_F(QvorchScenario, APartitionedLeaderStepsDownAndLosesNoAcknowledgedWrite) {
  ASSERT_NO_FATAL_FAILURE(FormClusterInALab());
  if (IsSkipped()) {
    return;
  }
  Member* old = nullptr;
  std::vector<Member*> majority;
  ASSERT_NO_FATAL_FAILURE(SplitAtTheLeader(old, majority));

  WriteSecret(Path("data"), "payload");
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<Clock::time_point> viaOld;  // when a write through the old leader was acknowledged
  auto writer = [&](const Member* via) {
    for (int i = 0; !stop; i++) {
      const std::string name = via->name + "-" + std::to_string(i);
      CtlRun r = Ctl(*via, {"create-config", name, Path("data")});
      std::lock_guard lock(mutex);
      if (r.code == 0) {
        acknowledged.push_back(name);
        if (via == old) {
          viaOld.push_back(Clock::now());
        }
      }
    }
  };
  auto written = [&] {
    std::lock_guard lock(mutex);
    return acknowledged.size();
  };
  std::vector<std::thread> writers;
  for (const Member& m : m_) {
    writers.emplace_back(writer, &m);
  }
  auto joinWriters = [&] {
    stop = true;
    for (auto& t : writers) {
      t.join();
    }
  };
  ASSERT_TRUE(Within(30s, [&] { return written() >= 15; })) << (joinWriters(), "no writes");

  auto cut = Clock::now();
  ASSERT_OK(lab_->Cut(old->name));
  std::string elected;
  auto electedAfter = Within(30s, [&] {
    elected = LeaderID(*majority[0]);
    return !elected.empty() && elected != old->id;
  });
  ASSERT_TRUE(electedAfter) << (joinWriters(), "no new leader");
  std::printf("new leader %.2f s after the cut\n", Seconds(*electedAfter));
  EXPECT_LT(*electedAfter, test::Scaled(7s));
  auto steppedDown = Within(30s, [&] {
    std::string log = old->node->Log();
    return log.find("lost: its lease is gone") != std::string::npos;
  });
  ASSERT_TRUE(steppedDown) << (joinWriters(), old->node->Log());
  auto fenced = Clock::now();
  std::printf("old leader gave up its leadership %.2f s after the cut\n", Seconds(fenced - cut));
  const size_t atChange = written();
  ASSERT_TRUE(Within(30s, [&] { return written() >= atChange + 10; }))
      << (joinWriters(), "the majority took no write");

  ASSERT_OK(lab_->Heal(old->name));
  auto healed = Clock::now();
  // The old leader follows: through its own socket it sees the new leader and itself reachable.
  auto rejoined = Within(60s, [&] {
    bool reachable = false;
    std::string leads;
    for (const auto& n : Nodes(*old)) {
      if (n.manager_status().leader()) {
        leads = n.meta().id();
      }
      if (n.meta().id() == old->id) {
        reachable = n.status().state() == v1::NodeStatus::READY &&
                    n.manager_status().reachability() == v1::ManagerStatus::REACHABLE;
      }
    }
    return reachable && !leads.empty() && leads != old->id;
  });
  joinWriters();
  ASSERT_TRUE(rejoined) << Ctl(*majority[0], {"nodes"}).out;
  std::printf("old leader following %.2f s after the rule was removed; %zu writes acknowledged\n",
              Seconds(*rejoined), acknowledged.size());
  for (auto at : viaOld) {
    EXPECT_FALSE(at > fenced && at < healed) << "the cut-off leader acknowledged a write";
  }
  for (const Member& m : m_) {
    CtlRun listed = Ctl(m, {"configs"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::set<std::string> names;
    for (const auto& c : Parse<v1::Config>(listed)) {
      names.insert(c.spec().annotations().name());
    }
    for (const auto& name : acknowledged) {
      EXPECT_TRUE(names.contains(name)) << name << " was acknowledged and is gone, via " << m.name;
    }
  }
  for (Member* n : {&w_[0], &w_[1], &m_[0], &m_[1], &m_[2]}) {
    EXPECT_EQ(n->node->Stop(30s), 0) << n->name;
  }
}

// The leader is cut off long enough for the majority to remove it by force, as the clean-up of
// the cluster removes a control node that stays unreachable. Once the rule is gone the removed
// node hears from the other managers that it is out of the cluster for good: it says so at
// error level and ends with a failure, for its supervisor to join it again.
TEST_F(QvorchScenario, ARemovedLeaderStopsWithTheReasonOnceItHearsOfIt) {
  ASSERT_NO_FATAL_FAILURE(FormClusterInALab());
  if (IsSkipped()) {
    return;
  }
  Member* old = nullptr;
  std::vector<Member*> majority;
  ASSERT_NO_FATAL_FAILURE(SplitAtTheLeader(old, majority));

  ASSERT_OK(lab_->Cut(old->name));
  ASSERT_TRUE(Within(30s, [&] {
    std::string now = LeaderID(*majority[0]);
    return !now.empty() && now != old->id;
  }));
  CtlRun removed;
  ASSERT_TRUE(Within(30s, [&] {
    removed = Ctl(*majority[0], {"rm-node", old->id, "--force"});
    return removed.code == 0;
  })) << removed.err;
  // Cut off, it cannot know yet.
  EXPECT_FALSE(old->node->WaitExit(3s));

  ASSERT_OK(lab_->Heal(old->name));
  auto healed = std::chrono::steady_clock::now();
  auto exit = old->node->WaitExit(60s);
  ASSERT_OK(exit) << old->node->Log();
  std::printf("the removed node ended %.2f s after the rule was removed\n",
              Seconds(std::chrono::steady_clock::now() - healed));
  EXPECT_EQ(*exit, 1);
  const std::string log = old->node->Log();
  EXPECT_THAT(log, HasSubstr("level=error msg=\"node " + old->id +
                             " was removed from the cluster (the manager at "));
  EXPECT_THAT(log, HasSubstr("qvorch-testnode: node " + old->id + " was removed from the cluster"));

  for (const Member* m : majority) {
    for (const auto& n : Nodes(*m)) {
      EXPECT_NE(n.meta().id(), old->id) << m->name;
    }
  }
  for (Member* n : {&w_[0], &w_[1], majority[0], majority[1]}) {
    EXPECT_EQ(n->node->Stop(30s), 0) << n->name;
  }
}

}  // namespace
}  // namespace test::orchestrator
