// Dispatch of both executors and the control node's one-time initialisation.
#include "pkg/exec/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "korvane/tls/certificate_store.h"
#include "platform/base/fmt.h"

namespace quorvessa::exec {
namespace {

using namespace std::chrono_literals;

// Only the kind and the node ID are set. The node ID matters to the manager alone, which
// initialises itself with the one of its first task.
v1::Task TaskOf(const std::string& kind, const std::string& node = "node-1") {
  v1::Task t;
  t.mutable_spec()->mutable_runtime()->set_kind(kind);
  t.set_node_id(node);
  return t;
}

// Counts the clients opened; a client of no manager, which the controllers made here never call.
struct CountingOpener {
  // Shared by pointer, because the executor keeps its own copy of the opener and the test must see
  // the count which that copy raises.
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  ClientOpener Opener() const {
    return [n = opened](const std::string&) -> base::Result<std::shared_ptr<core::ClusterClient>> {
      ++*n;
      std::this_thread::sleep_for(20ms);  // long enough for a second caller to arrive
      // A null client still counts as a successful open: initialize tests the result, not the
      // pointer in it, and so goes on to build the dependencies.
      return std::shared_ptr<core::ClusterClient>();
    };
  }
};

// Asks both executors for a controller of each kind and compares the outcome with the table: a
// kind of the wrong role is refused just like one nobody knows.
TEST(Executors, DispatchByExactKind) {
  CountingOpener counter;
  ManagerExecutor manager("/nonexistent/manager.sock", counter.Opener());
  WorkerExecutor worker;
  struct Case {
    std::string kind;
    bool onManager;
    bool onWorker;
    std::string payload;
  };
  // The last four cases check that the lookup takes whole strings: a capital letter, a trailing
  // space, a shortened name and an empty kind must all fail on both roles.
  for (const Case& c : {
           Case{"quorvessa-acme-certificates-task", true, false},
           Case{"quorvessa-api-task", true, false},
           Case{"quorvessa-autodiscovery-task", true, false},
           Case{"quorvessa-backend-provider-task", true, false},
           Case{"quorvessa-backup-task", true, false},
           Case{"quorvessa-cleanup-task", true, false},
           Case{"quorvessa-config-message-cleaner-task", true, true},
           Case{"quorvessa-config-message-task", true, true},
           Case{"quorvessa-distributed-features-task", true, false},
           Case{"quorvessa-dynamic-config-task", true, false},
           Case{"quorvessa-metrics-task", true, false},
           Case{"quorvessa-quorvessactlapi-net-task", true, false, R"({"Addr":":55055"})"},
           Case{"quorvessa-quorvessactlapi-unix-task", true, false},
           Case{"quorvessa-acme-tls-alpn-challenge-task", false, true},
           Case{"quorvessa-distributed-features-datanode-task", false, true},
           Case{"quorvessa-http-challenge-task", false, true},
           Case{"quorvessa-metrics-datanode-task", false, true},
           Case{"quorvessa-server-task", false, true},
           Case{"Quorvessa-config-message-task", false, false},
           Case{"quorvessa-config-message-task ", false, false},
           Case{"quorvessa-autodiscovery", false, false},
           Case{"", false, false},
       }) {
    v1::Task task = TaskOf(c.kind);
    // The net kind's factory parses the payload, so its case carries a valid one; the others do
    // with an empty string.
    task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(c.payload);
    for (auto [executor, role, known] :
         {std::tuple<qvorch::exec::Executor*, const char*, bool>{&manager, "manager", c.onManager},
          {&worker, "worker", c.onWorker}}) {
      auto got = executor->Controller(task);
      if (known) {
        ASSERT_TRUE(got) << c.kind << " on " << role << ": " << got.error().Message();
        EXPECT_NE(*got, nullptr);
      } else {
        ASSERT_FALSE(got) << c.kind << " on " << role;
        // For the server task the manager answers: unknown task "quorvessa-server-task" scheduled
        // on manager executor.
        EXPECT_EQ(got.error().Message(),
                  base::Sprintf("unknown task %q scheduled on %s executor", c.kind, role));
      }
    }
  }
  // Every case went through the manager, yet the client was opened once, refused kinds included.
  EXPECT_EQ(*counter.opened, 1);

  for (qvorch::exec::Executor* e :
       std::initializer_list<qvorch::exec::Executor*>{&manager, &worker}) {
    EXPECT_TRUE(e->Configure(base::Background(), v1::Node()));
    auto d = e->Describe(base::Background());
    ASSERT_TRUE(d);
    // An empty description takes no bytes when serialised, which shows that no field was filled
    // in.
    EXPECT_EQ(d->ByteSizeLong(), 0u);
    qvorch::exec::EncryptionKey k{"net", "key", 1};
    EXPECT_TRUE(e->SetNetworkBootstrapKeys(std::span(&k, 1)));
  }
}

TEST(Executors, ControlAPINetTaskNeedsItsPayload) {
  CountingOpener counter;
  ManagerExecutor manager("/nonexistent/manager.sock", counter.Opener());
  v1::Task task = TaskOf("quorvessa-quorvessactlapi-net-task");
  // A bare socket path is not JSON, so the factory fails after the initialisation has passed; the
  // error must say which step it was.
  task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value("/var/run/x.sock");
  auto bad = manager.Controller(task);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "unable to create quorvessactl controller: unable to unmarshal payload: "))
      << bad.error().Message();
  task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(
      R"({"Addr":":55055","ServerCertSecretID":"a","ServerKeySecretID":"b",)"
      R"("ClientCertSecretID":"c"})");
  // The same executor accepts the corrected task: a failed factory, unlike a failed
  // initialisation, leaves no error behind.
  auto good = manager.Controller(task);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_NE(*good, nullptr);
}

TEST(Executors, ManagerInitialisesOnce) {
  // An unknown kind first: the initialisation runs anyway, with that task's node.
  CountingOpener counter;
  ManagerExecutor manager("/nonexistent/manager.sock", counter.Opener());
  EXPECT_EQ(manager.dependencies(), nullptr);
  EXPECT_FALSE(manager.Controller(TaskOf("nosuch", "first-node")));
  ASSERT_NE(manager.dependencies(), nullptr);
  EXPECT_EQ(manager.dependencies()->NodeID(), "first-node");
  EXPECT_EQ(manager.dependencies()->Quorvessa()->chunker.chunkSize, 100);
  EXPECT_EQ(manager.dependencies()->Quorvessa()->chunker.shardDepth, 1);
  auto facade = manager.dependencies()->Quorvessa();
  EXPECT_TRUE(manager.Controller(TaskOf("quorvessa-dynamic-config-task", "other")));
  // The same pointer as before: a task naming another node neither replaces the facade nor opens a
  // client.
  EXPECT_EQ(manager.dependencies()->Quorvessa(), facade);
  EXPECT_EQ(*counter.opened, 1);

  // Two tasks at once on a fresh node: one initialisation, one facade for both.
  CountingOpener both;
  ManagerExecutor fresh("/nonexistent/manager.sock", both.Opener());
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<core::Quorvessa>> seen(2);
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(fresh.Controller(TaskOf("quorvessa-config-message-task")));
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // elements are read only after both joins.
      seen[i] = fresh.dependencies()->Quorvessa();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(*both.opened, 1);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(Executors, ManagerWithoutItsManager) {
  // The system's client on a socket nobody serves, retried briefly.
  auto opened = std::make_shared<std::atomic<int>>(0);
  ManagerExecutor manager(
      "/nonexistent/quorvessa.sock",
      [opened](const std::string& path) -> base::Result<std::shared_ptr<core::ClusterClient>> {
        ++*opened;
        // One second instead of the default keeps the test short.
        auto c = core::NewOrchestratorClient(path, 1s);
        if (!c) {
          return c.error();
        }
        return std::shared_ptr<core::ClusterClient>(*c);
      });
  const std::string want =
      "unable to initialize scheduler: unable to create cluster client: unable to get connection "
      "on socket \"/nonexistent/quorvessa.sock\"";
  // The second kind gets the error kept from the first, without another attempt; that is why the
  // count below stays at one.
  for (const char* kind : {"quorvessa-config-message-task", "quorvessa-dynamic-config-task"}) {
    auto got = manager.Controller(TaskOf(kind));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
  }
  EXPECT_EQ(*opened, 1);
  EXPECT_EQ(manager.dependencies(), nullptr);
}

TEST(Executors, SharedObjects) {
  auto worker = NewWorkerExecutor();
  // Equal handles mean that what the delivery tasks send is what the provider receives.
  EXPECT_EQ(worker->clusterProvider->ConfigPartsChan, worker->configChanFromCluster);
  EXPECT_NE(worker->certificateStore, nullptr);
  // No client is opened here although the default opener is in place: that waits for the first
  // task.
  auto manager = NewManagerExecutor("/var/run/quorvessa.sock");
  EXPECT_EQ(manager->socket, "/var/run/quorvessa.sock");
  ASSERT_NE(manager->currentConfiguration.Get(), nullptr);
  EXPECT_TRUE(manager->currentConfiguration.Get()->empty());
}

}  // namespace
}  // namespace quorvessa::exec
