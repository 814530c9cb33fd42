/*
 * Runs reconciliation passes through the Engine API client against a fake Docker engine and checks
 * the network attachments the data-node service ends up with. The fixture makes the networks and
 * helper functions add services, so a test sets up engine state, calls a pass and reads the
 * service back as JSON. The engine's count of service updates tells a pass that wrote from one
 * that found nothing to change. Further tests cover the service spec and its payload, and the
 * controller loop, where one interval's state change has to be seen by a later pass from another
 * thread.
 */
#include "pkg/autodiscovery/autodiscovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/fakedocker/fake_docker.h"
#include "test/tlsfixture/log_capture.h"

namespace quorvessa::autodiscovery {
namespace {

using namespace std::chrono_literals;
using test::fakedocker::FakeDocker;
using test::fakedocker::json;

// Starts from an explicit array so that no targets give an empty list and not JSON null. Targets
// go in unchanged, so a caller may attach by network ID or by name.
json Attachments(const std::vector<std::string>& targets) {
  json out = json::array();
  for (const auto& t : targets) {
    out.push_back({{"Target", t}});
  }
  return out;
}

// Puts the attachments under TaskTemplate.Networks, the same place Targets reads them from. The
// image follows from the name, so "qv-data-c1" gets "qv-data-c1:latest", which a test can look for
// after an update.
json ServiceSpec(const std::string& name, json labels, const std::vector<std::string>& networks) {
  return {
      {"Name", name},
      {"Labels", std::move(labels)},
      {"TaskTemplate",
       {{"ContainerSpec", {{"Image", name + ":latest"}}}, {"Networks", Attachments(networks)}}}};
}

// Keeps the engine's order, so comparing the result with a vector checks the order of attachments
// as well as their membership.
std::vector<std::string> Targets(const json& service) {
  std::vector<std::string> out;
  for (const auto& a : service["Spec"]["TaskTemplate"]["Networks"]) {
    out.push_back(a["Target"]);
  }
  return out;
}

// Networks: the control network, A and B; the data-node service is made by each test.
class Autodiscovery : public ::testing::Test {
 protected:
  // Tests use the returned IDs as attachment targets and the names as label values. Only "ctl"
  // matches the control network's name here; a second network containing that text makes the
  // lookup ambiguous.
  void SetUp() override {
    control_ = fake_.AddNetwork("ctl");
    a_ = fake_.AddNetwork("net-a");
    b_ = fake_.AddNetwork("net-b");
  }
  // The labels carry the role and the cluster. Another cluster value makes a service that a pass
  // for c1 does not count, while two calls with the same value make two that it does.
  std::string DataNode(const std::vector<std::string>& networks,
                       const std::string& cluster = "c1") {
    return fake_.AddService(ServiceSpec(
        "qv-data-" + cluster,
        {{"com.brennocalt.quorvessa.role", "datanode"}, {"com.brennocalt.quorvessa.name", cluster}},
        networks));
  }
  // Builds a new client and updater each time, so whatever a second pass knows about the first
  // comes from the engine's state alone.
  base::Status Pass() {
    NetworkUpdater u(NewSwarmClient(*::docker::Client::New({.Host = fake_.UnixHost()})));
    return u.Update({}, config_);
  }
  // The label names the network and `attached` lists what the service is really on; the two may
  // disagree on purpose. A null `enable` leaves the label out altogether, and such a service
  // counts as enabled.
  std::string Exposed(const std::string& name, const std::string& network,
                      const std::vector<std::string>& attached, const char* enable = nullptr) {
    json labels = {{"korvane.docker.network", network}};
    if (enable != nullptr) {
      labels["korvane.enable"] = enable;
    }
    return fake_.AddService(ServiceSpec(name, labels, attached));
  }

  FakeDocker fake_;
  // The names must agree with DataNode's default cluster and the control network SetUp adds, or
  // each pass fails before it compares any attachments.
  UpdateConfig config_{.ClusterName = "c1", .ControlNetworkName = "ctl"};
  std::string control_, a_, b_;
};

// The data-node service goes from {control} to {control, a, b}. The second service is attached by
// the name "net-b", yet the ID is what must be added to the data-node service.
TEST_F(Autodiscovery, OnePassAttachesTheExposedNetworksAndASecondSendsNothing) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  std::string dataNode = DataNode({control_});
  Exposed("svc-a", "net-a", {a_});
  Exposed("svc-b", "net-b", {"net-b"});  // attached by name
  ASSERT_TRUE(Pass().has_value());
  // Both missing networks go out in a single update, not one update for each.
  EXPECT_EQ(fake_.ServiceUpdates(), 1);
  json svc = fake_.Service(dataNode);
  EXPECT_EQ(Targets(svc), (std::vector<std::string>{control_, a_, b_}));
  // A Docker service update sends the whole spec, so parts the pass does not manage, such as the
  // image, must come through intact.
  EXPECT_EQ(svc["Spec"]["TaskTemplate"]["ContainerSpec"]["Image"], "qv-data-c1:latest");
  EXPECT_TRUE(logs.Has("Adding new network \"" + a_ + "\" to data plane service spec"));
  EXPECT_TRUE(logs.Has("Adding new network \"" + b_ + "\" to data plane service spec"));

  // Wanted and current attachments are now equal, so the count must stay at 1. Otherwise the
  // controller would redeploy the data nodes on every interval.
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(fake_.ServiceUpdates(), 1);
}

// Starting from {b, control, a}, only svc-on yields a wanted network, so b is dropped and the rest
// keep their order: {control, a}. A service whose network cannot be identified is logged and does
// not fail the pass.
TEST_F(Autodiscovery, DisabledAndUnidentifiedServicesAddNothingAndStaleNetworksGo) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  std::string dataNode = DataNode({b_, control_, a_});
  std::string no = Exposed("svc-no", "net-b", {b_}, "no");
  Exposed("svc-off", "net-b", {b_}, "false");
  std::string lost = Exposed("svc-lost", "net-a", {b_});  // its network is not among its own
  // The upper-case value must still enable the service.
  Exposed("svc-on", "net-a", {a_}, "TRUE");
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(Targets(fake_.Service(dataNode)), (std::vector<std::string>{control_, a_}));
  EXPECT_TRUE(logs.Has("Service \"" + no + "\" is disabled, skipping"));
  EXPECT_TRUE(logs.Has("unable to extract networkID for service \"" + lost +
                       "\": unable to find ID of network \"net-a\""));
  EXPECT_TRUE(logs.Has("Removing outdated network \"" + b_ + "\" from data plane service spec"));
}

// With nothing exposed the wanted set is the control network alone, so a is removed. The second
// pass then sends nothing.
TEST_F(Autodiscovery, ControlNetworkStaysWithNoExposedService) {
  std::string dataNode = DataNode({a_, control_});
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(Targets(fake_.Service(dataNode)), (std::vector<std::string>{control_}));
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(fake_.ServiceUpdates(), 1);
}

// While an update is in progress the pass reports success and writes nothing, leaving the change
// to a later pass. Once the state is "completed", the same pass sends it.
TEST_F(Autodiscovery, NothingHappensWhileTheDataNodeServiceIsUpdating) {
  std::string dataNode = DataNode({control_});
  Exposed("svc-a", "net-a", {a_});
  fake_.SetServiceUpdateState(dataNode, "updating");
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(fake_.ServiceUpdates(), 0);
  fake_.SetServiceUpdateState(dataNode, "completed");
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(fake_.ServiceUpdates(), 1);
}

// The first pass finds 0 services, since the only one belongs to another cluster. The second finds
// 2 of the three now present. Neither may guess, so no update is sent.
TEST_F(Autodiscovery, PassFailsWithoutExactlyOneDataNodeOrControlNetwork) {
  DataNode({control_}, "other-cluster");
  auto zero = Pass();
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(),
            "unable to find the data node service: unexpected number of services for the data "
            "node 0");
  DataNode({control_});
  DataNode({control_});
  auto two = Pass();
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(),
            "unable to find the data node service: unexpected number of services for the data "
            "node 2");
  EXPECT_EQ(fake_.ServiceUpdates(), 0);
}

// An exact match for "ctl" exists, but two results make the pass fail and not choose between them.
TEST_F(Autodiscovery, ControlNetworkMustBeUnique) {
  DataNode({control_});
  fake_.AddNetwork("ctl-2");  // the engine matches names by substring
  auto r = Pass();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "unable to find the control network: unexpected amount of networks named ctl");
}

// A pass's view can go stale: the engine refuses an update made at an old version.
class StaleClient final : public SwarmClient {
 public:
  explicit StaleClient(std::unique_ptr<SwarmClient> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<::docker::Network>> NetworkList(const base::Context& ctx,
                                                           const ::docker::Filters& f) override {
    return inner_->NetworkList(ctx, f);
  }
  base::Result<std::vector<::docker::Service>> ServiceList(const base::Context& ctx,
                                                           const ::docker::Filters& f) override {
    return inner_->ServiceList(ctx, f);
  }
  base::Result<::docker::ServiceUpdateResponse> ServiceUpdate(
      const base::Context& ctx, const std::string& id, ::docker::Version v,
      const ::docker::ServiceSpec& spec) override {
    // Changes only this call's copy of the version, so version 7 would go out as 6. The reads are
    // forwarded untouched, which leaves the write as the one step the engine refuses.
    v.Index -= 1;
    return inner_->ServiceUpdate(ctx, id, v, spec);
  }

 private:
  std::unique_ptr<SwarmClient> inner_;
};

// The engine's refusal must come back as the pass's error, prefixed with the service ID.
TEST_F(Autodiscovery, StaleVersionFailsThePass) {
  std::string dataNode = DataNode({control_});
  Exposed("svc-a", "net-a", {a_});
  NetworkUpdater u(std::make_unique<StaleClient>(
      NewSwarmClient(*::docker::Client::New({.Host = fake_.UnixHost()}))));
  auto r = u.Update({}, config_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to update service \"" + dataNode +
                                     "\": rpc error: code = Unknown desc = update out of sequence");
}

// Copies the spec because the reference it is given need not outlive the call. The fixed ID shows
// that CreateService hands back what its creator returned.
class RecordingCreator final : public ServiceCreator {
 public:
  base::Result<std::string> CreateReplicatedService(const qvorch::v1::ServiceSpec& spec) override {
    spec_ = spec;
    return std::string("svc-1");
  }
  qvorch::v1::ServiceSpec spec_;
};

TEST(AutodiscoveryService, CreateServiceBuildsTheTaskSpecification) {
  RecordingCreator creator;
  UpdateConfig config{.ClusterName = "c1", .ControlNetworkName = "ctl", .UCPBundlePath = "/b.zip"};
  ASSERT_EQ(*CreateService(creator, config), "svc-1");
  const auto& spec = creator.spec_;
  EXPECT_EQ(spec.annotations().name(), "quorvessa-autodiscovery-service");
  EXPECT_EQ(spec.annotations().labels().at("service-name"), "Autodiscovery");
  EXPECT_EQ(spec.task().runtime().kind(), "quorvessa-autodiscovery-task");
  // Compared as exact text, so the key names and their order are both pinned.
  EXPECT_EQ(spec.task().runtime().payload().value(),
            R"({"ClusterName":"c1","ControlNetworkName":"ctl","UCPBundlePath":"/b.zip"})");
  EXPECT_EQ(spec.task().placement().constraints(0), "node.role==manager");
  EXPECT_EQ(spec.task().restart().condition(), qvorch::v1::RestartPolicy::ANY);
  EXPECT_EQ(*DeserializeUpdateConfig(spec.task().runtime().payload().value()), config);
  // Keys match without regard to case, and absent keys leave their fields at the defaults.
  EXPECT_EQ(DeserializeUpdateConfig(R"({"clustername":"x"})")->ClusterName, "x");
  for (const char* bad : {"", "[]", R"({"ClusterName": 1})"}) {
    auto r = DeserializeUpdateConfig(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message().rfind("unable to unmarshal config: ", 0), 0u);
  }
}

// Sets the payload bytes unparsed, so a test can also pass text that is not valid JSON.
qvorch::v1::Task TaskWithPayload(const std::string& payload) {
  qvorch::v1::Task t;
  t.mutable_spec()->mutable_runtime()->set_kind(kTaskKind);
  t.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(payload);
  return t;
}

// Wait blocks the test's thread, so a second thread watches for the first update, makes the
// control network ambiguous, waits for the resulting log line and then cancels. The 5ms interval
// replaces the one-second default to keep this quick.
TEST_F(Autodiscovery, ControllerRunsPassesUntilItsContextEnds) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  std::string dataNode = DataNode({control_});
  Exposed("svc-a", "net-a", {a_});
  std::string bundle;
  Controller c(
      TaskWithPayload(SerializeUpdateConfig(config_)),
      [&](const std::string& path) -> base::Result<::docker::ClientPtr> {
        bundle = path;
        return ::docker::Client::New({.Host = fake_.UnixHost()});
      },
      5ms);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([&, cancel = cancel] {
    while (fake_.ServiceUpdates() == 0) {
      std::this_thread::sleep_for(1ms);
    }
    // A pass that fails is logged and the loop goes on.
    fake_.AddNetwork("ctl-dup");
    while (!logs.Has("unable to manage service networks: unable to find the control network")) {
      std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  // Cancellation is the normal end of the loop, so Wait succeeds even though the last passes
  // failed.
  EXPECT_TRUE(c.Wait(ctx).has_value());
  // The thread uses this function's locals by reference and must be joined before they are
  // destroyed.
  stopper.join();
  EXPECT_EQ(Targets(fake_.Service(dataNode)), (std::vector<std::string>{control_, a_}));
  EXPECT_TRUE(c.Close().has_value());
}

// Both failures happen before the loop starts and end Wait with an error, unlike a failed pass,
// which is only logged.
TEST(AutodiscoveryController, PayloadAndClientFailuresEndWait) {
  Controller badPayload(TaskWithPayload("nope"));
  auto r = badPayload.Wait(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("unable to get config from task payload :unable to "
                                      "unmarshal config: ",
                                      0),
            0u)
      << r.error().Message();
  // An empty object is a valid payload, so this controller gets past decoding and reaches the
  // factory.
  Controller badClient(TaskWithPayload("{}"),
                       [](const std::string&) -> base::Result<::docker::ClientPtr> {
                         return base::NewError("no bundle");
                       });
  EXPECT_EQ(badClient.Wait(base::Background()).error().Message(),
            "unable to build new docker client: no bundle");
}

}  // namespace
}  // namespace quorvessa::autodiscovery
