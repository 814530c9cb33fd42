// The Mesos watch against fake masters and a real ZooKeeper server: static lists, the leader
// from the master records, the detection time-out, a ZooKeeper restart, a panic in the loop and
// a pool stop.
#include "korvane/provider/mesos/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/safe/pool.h"
#include "platform/clients/kv/store.h"
#include "platform/clients/zookeeper/zookeeper.h"
#include "test/fakeapi/fake_api.h"
#include "test/zookeeper/zookeeper.h"

namespace korvane::provider::mesos {
namespace {

using nlohmann::json;
using test::fakeapi::FakeAPI;
using namespace std::chrono_literals;

// A state document of one running task, whose discovery name tells the masters apart.
json StateDoc(const std::string& name) {
  json task = {{"id", name + ".1"},
               {"name", name},
               {"slave_id", "s1"},
               {"state", "TASK_RUNNING"},
               {"discovery", {{"name", name}, {"ports", {{"ports", {{{"number", 80}}}}}}}}};
  return {{"leader", "master@127.0.0.1:5050"},
          {"frameworks", {{{"tasks", {task}}}}},
          {"slaves", {{{"id", "s1"}, {"pid", "slave(1)@10.0.0.1:5051"}}}}};
}

std::unique_ptr<FakeAPI> Master(json body, int status = 200) {
  json route = {{"path", "/master/state.json"}, {"status", status}, {"body", std::move(body)}};
  auto fake = FakeAPI::Start(json{{"routes", {route}}}.dump());
  EXPECT_TRUE(fake) << fake.error().Message();
  return fake ? std::move(*fake) : nullptr;
}

// The backends of a message: "none" for no configuration.
std::string Backends(const types::ConfigMessage& m) {
  if (!m.Configuration) {
    return "none";
  }
  std::string out;
  for (const auto& [name, backend] : m.Configuration->Backends) {
    out += (out.empty() ? "" : " ") + name;
  }
  return out;
}

// One provider watching on a thread of its own until the test ends.
class Watch {
 public:
  explicit Watch(Provider p, WatchHooks hooks = {}) : p_(std::move(p)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, hooks] { p_.provide(ctx, ch_, hooks); });
  }
  ~Watch() {
    cancel_();
    thread_.join();
  }
  // The backends of the next message; "timeout" when none comes within 30 s.
  std::string Next() {
    auto m = ch_.RecvFor(30s);
    return m ? Backends(*m) : "timeout";
  }
  // Whether a message is waiting to be taken now.
  bool Pending() { return ch_.TryRecv().has_value(); }

 private:
  Provider p_;
  base::Chan<types::ConfigMessage> ch_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

Provider Settings(std::string endpoint) {
  Provider p;
  p.Endpoint = std::move(endpoint);
  p.Watch = true;
  p.ExposedByDefault = true;
  p.RefreshSeconds = 3600;
  p.StateTimeoutSecond = 5;
  p.IPSources = "host";
  return p;
}

TEST(MesosWatch, StaticMasters) {
  testutil::WaitableLogs logs;
  auto busy = Master({{"message", "busy"}}, 503);
  auto good = Master(StateDoc("web"));
  ASSERT_TRUE(busy && good);

  // Two masters, the first answering 503: read through the second, once without Watch, on
  // every tick with it.
  Provider once = Settings(busy->Addr() + "," + good->Addr());
  once.Watch = false;
  once.RefreshSeconds = 1;
  Provider ticking = once;
  ticking.Watch = true;
  Watch w1(once);
  Watch w2(ticking);
  EXPECT_EQ(w1.Next(), "backend-web");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w2.Next(), "backend-web");
  }
  EXPECT_FALSE(w1.Pending());

  // The default endpoint reaches no master: each fetch sends an empty configuration.
  Watch w3(Settings("http://127.0.0.1:5050"));
  EXPECT_EQ(w3.Next(), "");
  EXPECT_TRUE(logs.WaitFor("error:Failed to create a client for Mesos, error: no master"));
}

TEST(MesosWatch, ADocumentThatDoesNotDecodeSendsNothing) {
  testutil::WaitableLogs logs;
  json route = {{"path", "/master/state.json"},
                {"longPoll", {{"index", "state"}, {"param", "never"}}},
                {"body", StateDoc("web")}};
  auto fake = FakeAPI::Start(json{{"routes", {route}}}.dump());
  ASSERT_TRUE(fake) << fake.error().Message();
  Provider p = Settings((*fake)->Addr());
  p.RefreshSeconds = 1;
  Watch w(p);
  EXPECT_EQ(w.Next(), "backend-web");
  (*fake)->Bump("state", R"({"frameworks": 5})");
  EXPECT_TRUE(logs.WaitFor("does not decode: state document: frameworks: expected a list"));
  (*fake)->Bump("state", StateDoc("api").dump());
  std::string next;
  while ((next = w.Next()) == "backend-web") {
  }
  EXPECT_EQ(next, "backend-api");
}

TEST(MesosWatch, UnreachableZooKeeperSendsOnlyOnTicks) {
  testutil::WaitableLogs logs;
  Provider p = Settings("zk://127.0.0.1:1/mesos");
  p.RefreshSeconds = 1;
  p.ZkDetectionTimeout = 0;
  Watch w(p);
  EXPECT_EQ(w.Next(), "");
  EXPECT_EQ(w.Next(), "");
  EXPECT_TRUE(logs.WaitFor("Starting master detector for ZK zk://127.0.0.1:1/mesos"));
  EXPECT_GE(logs.Count("Failed to create a client for Mesos, error: no master"), 2u);
  EXPECT_EQ(logs.Count("master detection timed out"), 0u);

  Provider bad = Settings("zk://127.0.0.1:1");
  Watch w2(bad);
  EXPECT_TRUE(logs.WaitFor("error:Failed to create master detector: ZooKeeper URL"));
}

TEST(MesosWatch, APanicInTheLoopRestartsTheWatch) {
  testutil::WaitableLogs logs;
  auto good = Master(StateDoc("web"));
  ASSERT_TRUE(good);
  std::mutex mu;
  std::vector<std::string> diagnostics;
  int events = 0;
  WatchHooks hooks;
  hooks.OnEvent = [&] {
    std::lock_guard lock(mu);
    if (events++ == 0) {
      throw std::runtime_error("injected");
    }
  };
  hooks.Diagnostic = [&](const std::string& line) {
    std::lock_guard lock(mu);
    diagnostics.push_back(line);
  };
  Watch w(Settings(good->Addr()), hooks);
  EXPECT_EQ(w.Next(), "backend-web");
  EXPECT_TRUE(
      logs.WaitFor("error:Mesos connection error the Mesos watch ended in a panic: "
                   "injected, retrying in "));
  std::lock_guard lock(mu);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].rfind("Recovered from panic: \"injected\" (injected)\n", 0), 0u)
      << diagnostics[0];

  // A refresh period the ticker refuses fails the operation before its loop: retried.
  Provider broken = Settings(good->Addr());
  broken.RefreshSeconds = 0;
  Watch w2(broken);
  EXPECT_TRUE(logs.WaitFor("Mesos connection error non-positive interval for NewTicker", 2));
}

TEST(MesosWatch, APoolStopEndsTheProvider) {
  auto good = Master(StateDoc("web"));
  ASSERT_TRUE(good);
  auto pool = safe::NewPool(base::Background());
  base::Chan<types::ConfigMessage> ch;
  ASSERT_TRUE(Settings(good->Addr()).Provide(ch, *pool));
  auto first = ch.RecvFor(30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(Backends(*first), "backend-web");
  // Nobody takes the next message; the stop ends the watch and its send.
  pool->Stop();
  pool->Cleanup();
}

// One ZooKeeper server for the cases below; each uses a path of its own.
base::Result<std::unique_ptr<test::zookeeper::Server>>& TheServer() {
  static auto server = test::zookeeper::Server::Start();
  return server;
}
test::zookeeper::Server& ZooKeeper() { return **TheServer(); }

class MesosZooKeeper : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TheServer()) << TheServer().error().Message(); }
};

class Records {
 public:
  Records() {
    auto store = clients::zookeeper::New({ZooKeeper().Endpoint()}, {});
    EXPECT_TRUE(store);
    store_ = std::move(*store);
  }
  ~Records() { store_->Close(); }
  // The record of the master at `addr`: with an address record, or with only its numbers.
  void Put(const std::string& node, const std::string& addr, bool addressRecord = true) {
    std::string port = addr.substr(addr.find(':') + 1);
    json record = {{"id", node}, {"hostname", "localhost"}};
    if (addressRecord) {
      record["address"] = {{"ip", "127.0.0.1"}, {"port", std::stoi(port)}};
    } else {
      record["ip"] = 16777343;  // 127.0.0.1, lowest byte first
      record["port"] = std::stoi(port);
    }
    ASSERT_TRUE(store_->Put(node, record.dump()));
  }
  void Delete(const std::string& node) { ASSERT_TRUE(store_->Delete(node)); }

 private:
  clients::kv::StorePtr store_;
};

TEST_F(MesosZooKeeper, TheLowestRecordLeads) {
  auto a = Master(StateDoc("a"));
  auto b = Master(StateDoc("b"));
  ASSERT_TRUE(a && b);
  Records records;
  records.Put("/lead/json.info_0000000001", a->Addr());
  Watch w(Settings("zk://" + ZooKeeper().Endpoint() + "/lead"));
  EXPECT_EQ(w.Next(), "backend-a");  // the leader
  EXPECT_EQ(w.Next(), "backend-a");  // the set of masters
  records.Put("/lead/json.info_0000000002", b->Addr());
  EXPECT_EQ(w.Next(), "backend-a");
  records.Delete("/lead/json.info_0000000001");
  EXPECT_EQ(w.Next(), "backend-b");
}

TEST_F(MesosZooKeeper, DetectionTimeOutThenALateRecord) {
  testutil::WaitableLogs logs;
  auto a = Master(StateDoc("a"));
  ASSERT_TRUE(a);
  Provider p = Settings("zk://" + ZooKeeper().Endpoint() + "/late");
  p.ZkDetectionTimeout = 1;
  Watch w(p);
  EXPECT_TRUE(logs.WaitFor("error:master detection timed out after 1s"));
  EXPECT_FALSE(w.Pending());
  // A record without an address record: the address from its numbers.
  Records records;
  records.Put("/late/json.info_0000000007", a->Addr(), false);
  EXPECT_EQ(w.Next(), "backend-a");
}

TEST_F(MesosZooKeeper, ARestartedServerKeepsTheProviderRunning) {
  auto a = Master(StateDoc("a"));
  auto b = Master(StateDoc("b"));
  ASSERT_TRUE(a && b);
  {
    Records records;
    records.Put("/restart/json.info_0000000001", a->Addr());
  }
  Watch w(Settings("zk://" + ZooKeeper().Endpoint() + "/restart"));
  EXPECT_EQ(w.Next(), "backend-a");
  EXPECT_EQ(w.Next(), "backend-a");
  ZooKeeper().Kill();
  ASSERT_TRUE(ZooKeeper().Restart());
  Records records;
  records.Put("/restart/json.info_0000000000", b->Addr());
  EXPECT_EQ(w.Next(), "backend-b");
}

}  // namespace
}  // namespace korvane::provider::mesos
