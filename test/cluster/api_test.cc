// The cluster API task on a loopback cluster (quorvessa-testnode processes, one control node and
// one data node): each test places a service of the task's kind on the control node with its
// own settings config and a loopback address of its own, and reads the routes with plain
// HTTP/1.1 requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/core/quorvessa.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"
#include "platform/http/server/server.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/httptest/httptest.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
namespace v1 = qvorch::v1;
namespace service = quorvessa::service;

class APITask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-api-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cluster_ = new LoopbackCluster;
    if (auto st = cluster_->Start(dir_, {}); !st) {
      setupError_ = st.error().Message();
    }
  }

  static void TearDownTestSuite() {
    if (cluster_ != nullptr) {
      cluster_->Stop();
    }
    delete cluster_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  // Places the service `name` of the API task on the control node with `settings`; its ID.
  static std::string Place(const std::string& name, const std::string& settings) {
    auto& client = *cluster_->facade->client;
    auto config = client.createConfig(name + "-config", {}, settings);
    EXPECT_OK(config);
    v1::ResourceReference ref;
    ref.set_id(config.value_or(""));
    ref.set_type(v1::ResourceReference::CONFIG);
    auto id = client.createGlobalService(
        service::NewSpec(service::WithAnnotationName(name),
                         service::WithKindAndPayload("quorvessa-api-task", "fake payload"),
                         service::WithManagerPlacement(),
                         // as the cluster's own API service has it
                         service::WithRestartCondition(v1::RestartPolicy::ON_FAILURE),
                         service::WithResourceReferences({ref})));
    EXPECT_OK(id);
    return id.value_or("");
  }

  static bool Running(const std::string& serviceID) {
    auto tasks = cluster_->facade->client->listTasksByServiceID(serviceID, false);
    if (!tasks) {
      return false;
    }
    for (const auto& t : *tasks) {
      if (t.status().state() == v1::RUNNING) {
        return true;
      }
    }
    return false;
  }

  // The first answer of the route once the server is up.
  static Reply Await(int port, const std::string& path) {
    Reply r;
    Within([&] { return (r = Get(port, path)).status != 0; });
    return r;
  }

  // The engine logs to standard output, the layer to standard error.
  static std::string ManagerOutput() {
    return cluster_->manager->Stdout() + cluster_->manager->Log();
  }

  static inline std::string dir_;
  static inline LoopbackCluster* cluster_ = nullptr;
  static inline std::string setupError_;
};

TEST_F(APITask, WithoutMetricsTheEditionsRoutesAndTheEngines) {
  const int port = httptest::FreePort();
  Place("qv-test-api-plain", base::Sprintf(R"({"Address":"127.0.0.1:%d"})", port));
  auto version = Await(port, "/api/version");
  EXPECT_EQ(version.status, 200) << version.error << ManagerOutput();
  EXPECT_EQ(version.body, R"({"Version":"v1.1.15","Codename":"Ostrane"})");
  EXPECT_EQ(Get(port, "/api/cluster/metrics").status, 404);
  EXPECT_EQ(Get(port, "/api").body, "{}");
  auto nodes = Get(port, "/api/cluster");
  EXPECT_EQ(nodes.status, 200);
  EXPECT_NE(nodes.body.find(R"("Type":"CONTROL NODE","IsLeader":true)"), std::string::npos)
      << nodes.body;
  EXPECT_NE(nodes.body.find(R"("Type":"DATA NODE")"), std::string::npos) << nodes.body;
}

TEST_F(APITask, MetricsRouteWithTheMetricsSection) {
  const int port = httptest::FreePort();
  Place("qv-test-api-metrics",
        base::Sprintf(R"({"Address":"127.0.0.1:%d","Metrics":{"Address":":4646"}})", port));
  // Before the first round of the metrics task has stored its summary.
  auto before = Await(port, "/api/cluster/metrics");
  EXPECT_EQ(before.status, 500) << before.error << ManagerOutput();
  EXPECT_EQ(before.body, "Unable to get metrics.\n");

  // A stored document that does not decode: its error, and the next good one is read afresh.
  ASSERT_OK(cluster_->facade->CreateMetricsConfig(R"({"FamilyName":"not a list"})"));
  auto undecodable = Get(port, "/api/cluster/metrics");
  EXPECT_EQ(undecodable.status, 500);
  EXPECT_TRUE(Within(
      [] { return ManagerOutput().find("Error when parsing metrics: ") != std::string::npos; }));

  ASSERT_OK(cluster_->facade->CreateMetricsConfig(
      R"([{"FamilyName":"korvane_entrypoint_requests_total","Labels":null,"Count":2.9},
          {"FamilyName":"korvane_entrypoint_requests_total","Labels":null,"Count":3.9}])"));
  auto after = Get(port, "/api/cluster/metrics");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("total_request_entrypoint":5,)"), std::string::npos) << after.body;
}

TEST_F(APITask, ATakenAddressFailsTheTaskUntilItIsFree) {
  auto taken = http::Listen("127.0.0.1:0");
  ASSERT_OK(taken);
  const std::string address = (*taken)->Addr();
  const std::string id = Place("qv-test-api-taken", base::Sprintf(R"({"Address":"%s"})", address));
  const std::string line = "listen tcp " + address + ": bind: address already in use";
  auto said = [&line] {
    const std::string out = ManagerOutput();
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      n++;
    }
    return n;
  };
  // The task fails and its restart policy starts another, which tries again.
  ASSERT_TRUE(Within([&] { return said() >= 2; })) << ManagerOutput();
  EXPECT_FALSE(Running(id));
  // Once the address is free, the next task serves on it.
  ASSERT_OK((*taken)->Close());
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  auto version = Await(port, "/api/version");
  EXPECT_EQ(version.status, 200) << version.error << ManagerOutput();
  EXPECT_TRUE(Within([&] { return Running(id); }));
}

}  // namespace
}  // namespace test::cluster
