// The proxy-server task on a loopback cluster: one control node and one data node,
// quorvessa-testnode processes, with Debian's nginx as the backend. The test deploys the
// server service through the facade on the manager's control socket, publishes frontends and
// sends plain HTTP/1.1 requests to the data node's fixed ports (80 and 4545).
//
// The data node's first server panics on purpose, so the tests run in the order written: the
// first one sees that server restarted, the last one removes the server service.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pkg/api/core/quorvessa.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/httptest/httptest.h"
#include "test/orchestrator/testnode.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
namespace v1 = qvorch::v1;

// `n` requests at once; their replies and how long each took.
std::vector<std::pair<Reply, base::Duration>> Burst(int n, int port, const std::string& host) {
  std::vector<std::pair<Reply, base::Duration>> out(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      out[i].first = Get(port, "/", host);
      out[i].second = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  return out;
}

korvane::types::ConfigMessage Message(const std::string& configurationJSON) {
  auto c = std::make_shared<korvane::types::Configuration>();
  EXPECT_OK(reflect::UnmarshalJSON(configurationJSON, *c));
  return {"test", c};
}

// A frontend for host `host` to the nginx backend, with `extra` fields.
std::string Frontend(int backendPort, const std::string& host, const std::string& extra = "") {
  return base::Sprintf(
      R"({"backends":{"web":{"servers":{"s1":{"url":"http://127.0.0.1:%d","weight":1}}}},
          "frontends":{"front":{"backend":"web","routes":{"r":{"rule":"Host:%s"}}%s}}})",
      backendPort, host, extra);
}

class ServerTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new httptest::Nginx(R"(server { listen 127.0.0.1:{PORT};
      location / { return 200 "from nginx\n"; } })");
    if (!nginx_->Ok()) {
      setupError_ = nginx_->Error();
      return;
    }
    char tmpl[] = "/tmp/qv-server-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cluster_ = new LoopbackCluster;
    if (auto st = cluster_->Start(dir_, {"--hostname=localhost", "--serve", "--panic-first-server",
                                         "--acme-token=tok123,app.test,tok123.thumb"});
        !st) {
      setupError_ = st.error().Message();
      return;
    }
    worker_ = cluster_->worker.get();
    q_ = cluster_->facade.get();
    if (auto id = q_->CreateDynamicConfigService(); !id) {
      setupError_ = id.error().Message();
    }
  }

  static void TearDownTestSuite() {
    if (cluster_ != nullptr) {
      cluster_->Stop();
    }
    delete cluster_;
    delete nginx_;
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  static ::testing::AssertionResult Deploy(const std::string& payload) {
    if (auto st = cluster_->DeployServer(payload); !st) {
      return ::testing::AssertionFailure() << st.error().Message() << "; the worker's output:\n"
                                           << WorkerOutput();
    }
    return ::testing::AssertionSuccess();
  }

  static ::testing::AssertionResult Publish(const std::string& configurationJSON) {
    auto id = q_->UpdateDynamicConfiguration(Message(configurationJSON));
    if (!id) {
      return ::testing::AssertionFailure() << id.error().Message();
    }
    return ::testing::AssertionSuccess();
  }

  static int BackendPort() { return nginx_->Port(); }
  // The engine logs to standard output, the layer to standard error.
  static std::string WorkerOutput() { return worker_->Stdout() + worker_->Log(); }

  static inline httptest::Nginx* nginx_ = nullptr;
  static inline std::string dir_;
  static inline LoopbackCluster* cluster_ = nullptr;
  static inline TestNode* worker_ = nullptr;
  static inline quorvessa::core::Quorvessa* q_ = nullptr;
  static inline std::string setupError_;
};

TEST_F(ServerTask, ANonFatalPanicRestartsTheServer) {
  ASSERT_TRUE(Deploy("{}"));
  EXPECT_NE(WorkerOutput().find("Panic recovered, the server will be restarted automatically."),
            std::string::npos);
  auto found = q_->GetServiceIDAndVersion(std::string(quorvessa::core::kServerServiceName));
  ASSERT_OK(found);
  auto tasks = q_->client->listTasksByServiceID(found->ID, false);
  ASSERT_OK(tasks);
  int failed = 0;
  for (const v1::Task& t : *tasks) {
    if (t.status().state() == v1::FAILED) {
      failed++;
      EXPECT_EQ(t.status().err(), "error detected, restart server");
    }
  }
  EXPECT_EQ(failed, 1);
}

TEST_F(ServerTask, DefaultEntryPointsServeThePublishedFrontend) {
  ASSERT_TRUE(Deploy("{}"));
  ASSERT_TRUE(Publish(Frontend(BackendPort(), "app.test")));
  EXPECT_TRUE(Within([] {
    Reply r = Get(80, "/", "app.test");
    return r.status == 200 && r.body.find("from nginx") != std::string::npos;
  })) << WorkerOutput();
  EXPECT_EQ(Get(80, "/", "other.test").status, 404);
  Reply ping = Get(4545, "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "OK");

  // An entry point of the ping entry point's name is replaced by the internal one.
  const int port = httptest::FreePort();
  ASSERT_TRUE(Deploy(base::Sprintf(
      R"({"DefaultEntryPoints":["http"],"EntryPoints":{"http":{"Address":":80"},
          "quorvessa-internal-ping":{"Address":"127.0.0.1:%d"}}})",
      port)));
  EXPECT_EQ(Get(4545, "/ping").status, 200);
  EXPECT_NE(Get(port, "/ping").error, "");
  EXPECT_TRUE(Within([] { return Get(80, "/", "app.test").status == 200; })) << WorkerOutput();
}

TEST_F(ServerTask, TheChallengeRouteAnswersOnlyOnItsEntryPoint) {
  const int other = httptest::FreePort();
  ASSERT_TRUE(Deploy(base::Sprintf(
      R"({"DefaultEntryPoints":["http"],"EntryPoints":{"http":{"Address":":80"},
          "other":{"Address":"127.0.0.1:%d"}},
          "ACME":{"Email":"a@app.test","EntryPoint":"other","HTTPChallenge":{"EntryPoint":"http"}}})",
      other)));
  Reply r = Get(80, "/.well-known/acme-challenge/tok123", "app.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tok123.thumb");
  EXPECT_TRUE(Within([&] { return Get(other, "/ping").error.empty(); }));
  EXPECT_EQ(Get(other, "/.well-known/acme-challenge/tok123", "app.test").status, 404);
}

TEST_F(ServerTask, TheClusterRateLimitRefusesPartOfABurst) {
  ASSERT_TRUE(Deploy("{}"));
  ASSERT_TRUE(Publish(Frontend(BackendPort(), "limited.test",
                               R"(,"rateLimit":{"extractorFunc":"client.ip",
          "rateset":{"r":{"period":1000000000,"average":10,"burst":10}}})")));
  ASSERT_OK(q_->CreateDistributedFeaturesDataNodeService());
  ASSERT_OK(q_->CreateDistributedFeaturesService());
  // Once the control node has dialled the data node (every 5 s), a burst meets the limit.
  EXPECT_TRUE(Within([] {
    int refused = 0, passed = 0;
    for (const auto& [reply, took] : Burst(40, 80, "limited.test")) {
      refused += reply.status == 429;
      passed += reply.status == 200;
    }
    return refused > 0 && passed > 0;
  })) << WorkerOutput();

  // Without the control node's task every question times out and the request passes.
  ASSERT_OK(q_->removeService(std::string(quorvessa::core::kDistributedFeaturesServiceName)));
  EXPECT_TRUE(Within([] {
    for (const auto& [reply, took] : Burst(40, 80, "limited.test")) {
      if (reply.status != 200) {
        return false;
      }
    }
    return true;
  }));
  for (const auto& [reply, took] : Burst(20, 80, "limited.test")) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(took, 1s) << "the time-outs of the two waits are 200 ms each";
  }
}

// A deployed configuration with the deprecated web section gives the data node's proxy the
// engine API on the web section's address, over what the node's cluster provider delivered.
TEST_F(ServerTask, AWebSectionServesTheEngineAPI) {
  const int web = httptest::FreePort();
  ASSERT_TRUE(Deploy(base::Sprintf(R"({"Web":{"Address":"127.0.0.1:%d"}})", web)));
  ASSERT_TRUE(Publish(Frontend(BackendPort(), "app.test")));
  const std::string server = base::Sprintf("http://127.0.0.1:%d", BackendPort());
  Reply providers;
  EXPECT_TRUE(Within([&] {
    providers = Get(web, "/api/providers");
    return providers.status == 200 && providers.body.find(server) != std::string::npos;
  })) << providers.status
      << " " << providers.body << providers.error << "\n"
      << WorkerOutput();
  Reply one = Get(web, "/api/providers/test/backends/web/servers/s1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, base::Sprintf(R"({"url":"%s","weight":1})", server));

  // The proxied requests are counted on the same node.
  EXPECT_TRUE(Within([] { return Get(80, "/", "app.test").status == 200; })) << WorkerOutput();
  Reply health;
  EXPECT_TRUE(Within([&] {
    health = Get(web, "/health");
    return health.status == 200 && health.body.find(R"("total_count":0,)") == std::string::npos;
  })) << health.status
      << " " << health.body;
}

// Last: it removes the server service.
TEST_F(ServerTask, TheGraceTimeKeepsAcceptingAfterTheStop) {
  ASSERT_TRUE(Deploy(R"({"LifeCycle":{"RequestAcceptGraceTimeout":5000000000}})"));
  ASSERT_TRUE(Publish(Frontend(BackendPort(), "app.test")));
  ASSERT_TRUE(Within([] { return Get(80, "/", "app.test").status == 200; }));
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_OK(q_->removeService(std::string(quorvessa::core::kServerServiceName)));
  auto lastAnswer = stopped;
  ASSERT_TRUE(Within(
      [&] {
        if (Get(80, "/", "app.test").status != 200) {
          return true;
        }
        lastAnswer = std::chrono::steady_clock::now();
        return false;
      },
      30s));
  EXPECT_GE(lastAnswer - stopped, 4500ms) << WorkerOutput();
  EXPECT_NE(WorkerOutput().find("Waiting 5s for incoming requests to cease"), std::string::npos);
}

}  // namespace
}  // namespace test::cluster
