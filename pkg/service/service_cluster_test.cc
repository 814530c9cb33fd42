// A service spec from the builders, handed to the control API of a one-manager cluster of the
// orchestration layer (a qvorch-testnode process with its etcd member, on loopback): accepted
// as built, and its task placed on the node it names.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/service/service.h"
#include "platform/orchestrator/control_client.h"
#include "test/orchestrator/testing.h"
#include "test/orchestrator/testnode.h"

namespace quorvessa::service {
namespace {

using namespace std::chrono_literals;
using test::orchestrator::ManagerPorts;
using test::orchestrator::TestNode;

// Gives the test a directory of its own for the node's state, control socket and log, and removes
// it afterwards.
class ServiceSpecCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The result is copied into `dir` before the array goes out of scope.
    char tmpl[] = "/tmp/qv-service-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // With the error code overload, a failed removal does not throw out of the teardown.
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

TEST_F(ServiceSpecCluster, AcceptedByTheControlAPI) {
  const std::string sock = dir + "/m1.sock";
  ManagerPorts ports = ManagerPorts::On("127.0.0.1");
  std::vector<std::string> args = {"--bootstrap", "--state=" + dir + "/m1", "--runtime-dir=" + dir,
                                   "--hostname=m1.test", "--control-socket=" + sock};
  for (auto& f : ports.Flags()) {
    args.push_back(f);
  }
  auto node = TestNode::Start(args, dir + "/m1.log");
  ASSERT_TRUE(node) << node.error().Message();
  // The id is known only once the node reports it, and the placement constraint below needs it.
  auto id = (*node)->Wait("node-id", 60s);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE((*node)->WaitReady(60s)) << (*node)->Log();

  auto client = qvorch::NewOrchestratorClient(sock);
  ASSERT_TRUE(client) << client.error().Message();
  v1::ServiceSpec spec =
      NewSpec(WithAnnotationName("quorvessa-fake"), WithAnnotationLabels({{"role", "test"}}),
              WithKindAndPayload("sleep", GenerateFakePayload(false)),
              WithRestartCondition(v1::RestartPolicy::ANY), WithNodePlacement(*id));
  // No option sets the service mode and NewSpec leaves it unset, so it is chosen here: replicated,
  // with a single task.
  spec.mutable_replicated()->set_replicas(1);
  auto created = (*client)->CreateService(spec);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->spec().task().runtime().payload().type_url(), "quorvessa");
  EXPECT_EQ(created->spec().task().runtime().payload().value(), "fake payload");
  EXPECT_EQ(created->spec().update().parallelism(), 1u);
  EXPECT_EQ(created->spec().update().delay_ns(), 5'000'000'000);

  v1::TaskFilter filter;
  // Limits the list to tasks of this service, so that the count of one below is meaningful.
  filter.add_service_ids(created->meta().id());
  EXPECT_TRUE(test::Eventually(
      [&] {
        auto tasks = (*client)->ListTasks(filter);
        // A failed listing counts as "not yet" and is tried again until the 60 seconds are over.
        // The node id is compared as well as the state, since a running task alone would not show
        // that the constraint was carried through.
        return tasks && tasks->size() == 1 && (*tasks)[0].node_id() == *id &&
               (*tasks)[0].status().state() == v1::RUNNING;
      },
      60s))
      << (*node)->Log();

  EXPECT_EQ((*node)->Stop(20s), 0) << (*node)->Log();
}

}  // namespace
}  // namespace quorvessa::service
