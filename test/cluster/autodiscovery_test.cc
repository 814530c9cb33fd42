// Network autodiscovery on a loopback cluster: the control node (a quorvessa-testnode process)
// runs the autodiscovery service's task against a fake Docker Engine, and the data nodes'
// Docker service follows the networks of the exposed swarm services.
#include "pkg/autodiscovery/autodiscovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/core/quorvessa.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/fakedocker/fake_docker.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
using test::fakedocker::json;
namespace v1 = qvorch::v1;
namespace autodiscovery = quorvessa::autodiscovery;

// Lets autodiscovery::CreateService create its service through the facade, passing the spec and
// the result on unchanged. It keeps a reference, so the facade has to outlive it.
class FacadeCreator final : public autodiscovery::ServiceCreator {
 public:
  explicit FacadeCreator(quorvessa::core::Quorvessa& facade) : facade_(facade) {}
  base::Result<std::string> CreateReplicatedService(const v1::ServiceSpec& spec) override {
    return facade_.CreateReplicatedService(spec);
  }

 private:
  quorvessa::core::Quorvessa& facade_;
};

// Builds the spec that the fake engine is given. For example, name "app-a" with networks {a} gives
// the image "app-a:latest" and one attachment whose Target is the ID in a.
json Service(const std::string& name, json labels, const std::vector<std::string>& networks) {
  // Starts as an explicit array, so that a service without networks has an empty list and not a
  // null.
  json attached = json::array();
  for (const auto& n : networks) {
    attached.push_back({{"Target", n}});
  }
  return {
      {"Name", name},
      {"Labels", std::move(labels)},
      {"TaskTemplate", {{"ContainerSpec", {{"Image", name + ":latest"}}}, {"Networks", attached}}}};
}

// Returns the network IDs a stored service is attached to, sorted so that the order in which
// networks were added does not matter to the comparison.
std::vector<std::string> Targets(const json& service) {
  std::vector<std::string> out;
  for (const auto& a : service["Spec"]["TaskTemplate"]["Networks"]) {
    out.push_back(a["Target"]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes its argument by value and sorts the copy; the expected IDs need the same order as those
// from Targets.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Starts a control node alone: the data node is just a labelled service in the fake engine, and
// the test watches its network list change.
TEST(NetworkAutodiscovery, TheDataNodeServiceFollowsTheNetworksOfTheExposedServices) {
  char tmpl[] = "/tmp/qv-autodisc-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  test::fakedocker::FakeDocker docker;
  const std::string control = docker.AddNetwork("qv-control");
  const std::string a = docker.AddNetwork("net-a");
  const std::string b = docker.AddNetwork("net-b");
  const std::string dataNode = docker.AddService(Service(
      "qv-data",
      {{"com.brennocalt.quorvessa.role", "datanode"}, {"com.brennocalt.quorvessa.name", "qv"}},
      {control}));
  // The label names the network "net-a" while the attachment holds its ID, and the ID is what has
  // to appear on the data node service.
  docker.AddService(Service("app-a", {{"korvane.docker.network", "net-a"}}, {a}));

  LoopbackCluster cluster;
  ASSERT_OK(cluster.StartManager(dir, {"--docker-host=" + docker.UnixHost()}));
  FacadeCreator creator(*cluster.facade);
  auto id = autodiscovery::CreateService(creator,
                                         {.ClusterName = "qv", .ControlNetworkName = "qv-control"});
  ASSERT_OK(id);

  EXPECT_TRUE(Within(
      [&] {
        // Equality, not inclusion: the control network must be kept when net-a is added, and net-b
        // must not appear, as no service exposes it yet.
        return Targets(docker.Service(dataNode)) == Sorted({control, a});
      },
      60s))
      << docker.Service(dataNode).dump() << "\n"
      << cluster.manager->Log();
  // The task goes on with a pass every second: a network exposed later is added too.
  docker.AddService(Service("app-b", {{"korvane.docker.network", "net-b"}}, {b}));
  EXPECT_TRUE(Within(
      [&] {
        // The networks found earlier have to stay attached when the new one is added.
        return Targets(docker.Service(dataNode)) == Sorted({control, a, b});
      },
      30s))
      << docker.Service(dataNode).dump();

  // One task, started once: never refused and restarted.
  auto tasks = cluster.facade->client->listTasksByServiceID(*id, false);
  ASSERT_OK(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().status().state(), v1::RUNNING) << tasks->front().status().err();

  // The manager was started in this directory, so it is stopped before the directory is removed.
  cluster.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace test::cluster
