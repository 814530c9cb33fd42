/*
 * Runs the Docker provider against a fake engine that records the requests it gets and can be told
 * to fail, stall, emit events or end its streams. Some tests call the listing functions directly
 * and compare the resulting records, while others start Provide in a pool and read the
 * configuration messages from a channel. Log lines are recorded where a skipped container or a
 * retry shows up only there. Tests that watch stop the pool at their end, because the routine
 * keeps running until then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "korvane/provider/docker/provider.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/safe/pool.h"
#include "test/fakedocker/fake_docker.h"

namespace korvane::provider::docker {
namespace {

using test::fakedocker::FakeDocker;
using test::fakedocker::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds the inspection answer for one container. The name gets a leading slash, which the records
// keep, so the tests expect "/web" for "web". Port 80/tcp is exposed without a host binding, and
// that is enough for the container to pass the port check without a port label.
json inspect(const std::string& name, bool running, const std::string& ip,
             json labels = json::object()) {
  return {{"Name", "/" + name},
          {"State", {{"Status", running ? "running" : "exited"}, {"Running", running}}},
          {"Config", {{"Labels", labels}}},
          {"HostConfig", {{"NetworkMode", "bridge"}}},
          {"NetworkSettings",
           {{"Ports", {{"80/tcp", nullptr}}},
            {"Networks", {{"bridge", {{"NetworkID", "n1"}, {"IPAddress", ip}}}}}}}};
}

std::vector<std::string> names(const std::vector<dockerData>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) {
    out.push_back(d.Name);
  }
  return out;
}

// The recorded requests start with method and path, so a prefix such as "GET
// /v1.24/containers/json" counts the listings.
size_t count(const std::vector<std::string>& requests, const std::string& prefix) {
  return std::count_if(requests.begin(), requests.end(),
                       [&](const std::string& r) { return r.starts_with(prefix); });
}

// Each test gets its own fake engine and a root context. Tests change the copy returned by
// settings() before they use it.
class DockerProvider : public ::testing::Test {
 protected:
  LiveProvider settings() {
    LiveProvider p;
    p.Endpoint = fake_.UnixHost();
    // With this default and the domain below, a container needs no labels to be exposed and to get
    // a rule.
    p.ExposedByDefault = true;
    p.Domain = "docker.localhost";
    return p;
  }
  ::docker::ClientPtr client() {
    auto c = createClient(settings());
    // A fatal assertion cannot be used in a function that returns a value, hence EXPECT here.
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  FakeDocker fake_;
  base::Context ctx_;
};

// Five containers are added and two remain, in the order of the listing. One container that cannot
// be inspected must not make the whole listing fail.
TEST_F(DockerProvider, ListingLeavesOutVanishedStoppedAndUninspectableContainers) {
  fake_.AddContainer(inspect("web", true, "172.17.0.2"));
  auto gone = fake_.AddContainer(inspect("gone", true, "172.17.0.3"));
  fake_.AddContainer(inspect("stopped", false, "172.17.0.4"));
  auto broken = fake_.AddContainer(inspect("broken", true, "172.17.0.5"));
  fake_.AddContainer(inspect("api", true, "172.17.0.6", {{"korvane.port", "8080"}}));
  fake_.FailInspect(gone, 404);
  fake_.FailInspect(broken, 500);
  testutil::RecordLogs logs;
  auto list = listContainers(ctx_, *client());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(names(*list), ElementsAre("/web", "/api"));
  EXPECT_EQ((*list)[1].Labels.at("korvane.port"), "8080");
  EXPECT_EQ((*list)[0].NetworkSettings.Networks.at("bridge").Addr, "172.17.0.2");
  size_t warnings = 0;
  for (const auto& line : logs.Lines()) {
    warnings += line.starts_with("warning:Failed to inspect container") ? 1 : 0;
  }
  // The 404 and the 500 give one warning each; the stopped container is left out without one.
  EXPECT_EQ(warnings, 2u);
  // Every call goes to the fixed API version.
  for (const auto& r : fake_.Requests()) {
    EXPECT_TRUE(r.starts_with("GET /v1.24/")) << r;
  }
}

// The first message is sent even when no configuration could be built, here because of a rule with
// a quote and a line break. Receivers thus learn that the provider has finished its first pass.
TEST_F(DockerProvider, WithoutWatchOneMessageEvenWithoutAConfiguration) {
  fake_.AddContainer(
      inspect("web", true, "172.17.0.2", {{"korvane.frontend.rule", "Host:a\"\n[x]"}}));
  base::Chan<types::ConfigMessage> ch;
  safe::Pool pool(ctx_);
  ASSERT_TRUE(settings().Provide(ch, pool));
  auto first = ch.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "docker");
  EXPECT_EQ(first->Configuration, nullptr);
  // Without watch the attempt ends after its first message, so nothing more may arrive and the
  // engine is listed just once.
  EXPECT_FALSE(ch.RecvFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(count(fake_.Requests(), "GET /v1.24/containers/json"), 1u);
  pool.Stop();
}

TEST_F(DockerProvider, EventsThatChangeContainersRelistAndTheStreamEndIsRetried) {
  fake_.AddContainer(inspect("web", true, "172.17.0.2"));
  auto p = settings();
  p.Watch = true;
  base::Chan<types::ConfigMessage> ch;
  safe::Pool pool(ctx_);
  testutil::RecordLogs logs;
  ASSERT_TRUE(p.Provide(ch, pool));
  auto first = ch.Recv();
  ASSERT_TRUE(first && first->Configuration);
  EXPECT_EQ(first->Configuration->Backends.size(), 1u);
  // The events below must not be emitted before the provider listens, or they would be lost and
  // the receives would wait forever.
  fake_.WaitForEventStreams(1);

  fake_.AddContainer(inspect("api", true, "172.17.0.3"));
  // Of these six actions only "start", "die" and "health_status: healthy" cause a new listing,
  // which gives three messages. With the first listing that makes four requests.
  for (std::string action :
       {"stop", "create", "destroy", "start", "die", "health_status: healthy"}) {
    fake_.Emit({{"Type", "container"}, {"Action", action}, {"Actor", {{"ID", "x"}}}});
  }
  for (int i = 0; i < 3; ++i) {
    auto next = ch.Recv();
    ASSERT_TRUE(next && next->Configuration);
    EXPECT_EQ(next->Configuration->Backends.size(), 2u);
  }
  EXPECT_FALSE(ch.RecvFor(std::chrono::milliseconds(200)));
  EXPECT_EQ(count(fake_.Requests(), "GET /v1.24/containers/json"), 4u);

  // The end of the stream counts as an error of the attempt, so the retry connects again and sends
  // a fifth listing.
  fake_.EndEventStreams();
  auto retried = ch.Recv();  // the next attempt lists everything again
  ASSERT_TRUE(retried && retried->Configuration);
  EXPECT_EQ(count(fake_.Requests(), "GET /v1.24/containers/json"), 5u);
  pool.Stop();
  // The lines are read after the pool has stopped, when the routine can no longer add to them.
  const auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug:Provider event stream closed"),
            lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("error:Provider connection error");
  }));
}

// Covers both sides of the boundary: 1.28 must ask by driver, 1.29 and 1.30 by scope. Each version
// gets its own fake, so requests of an earlier round cannot satisfy a later one.
TEST_F(DockerProvider, SwarmNetworkFilterFollowsTheEngineAPIVersion) {
  for (auto [version, filter] :
       {std::pair{"1.28", "driver"}, std::pair{"1.29", "scope"}, std::pair{"1.30", "scope"}}) {
    SCOPED_TRACE(version);
    FakeDocker fake;
    fake.SetAPIVersion(version);
    auto p = settings();
    p.Endpoint = fake.UnixHost();
    auto c = createClient(p);
    ASSERT_TRUE(c);
    ASSERT_TRUE(listServices(ctx_, **c));
    bool asked = false;
    for (const auto& r : fake.Requests()) {
      if (r.starts_with("GET /v1.24/networks")) {
        asked = r.find(filter) != std::string::npos;
      }
    }
    EXPECT_TRUE(asked);
  }
}

// Five services give three records. "vip" is listed through its virtual address, "bare" has none
// and is dropped, "dns" and "glob" are listed by task, and "fails" loses only its own tasks to the
// listing error.
TEST_F(DockerProvider, SwarmServicesAndTasks) {
  fake_.SetAPIVersion("1.30");
  auto net = fake_.AddNetwork("overnet");
  json lb = {{"korvane.backend.loadbalancer.swarm", "true"}};
  auto vip =
      fake_.AddService({{"Name", "vip"}, {"Labels", lb}, {"EndpointSpec", {{"Mode", "vip"}}}});
  fake_.SetServiceVirtualIPs(vip, {{{"NetworkID", net}, {"Addr", "10.0.0.2/24"}}});
  fake_.AddService({{"Name", "bare"}, {"Labels", lb}, {"EndpointSpec", {{"Mode", "vip"}}}});
  auto dnsrr =
      fake_.AddService({{"Name", "dns"}, {"Labels", lb}, {"EndpointSpec", {{"Mode", "dnsrr"}}}});
  auto global = fake_.AddService({{"Name", "glob"}, {"Mode", {{"Global", json::object()}}}});
  auto failing = fake_.AddService({{"Name", "fails"}});
  json attach = {{{"Network", {{"ID", net}}}, {"Addresses", {"10.0.0.7/24", "10.0.0.8/24"}}}};
  auto t1 = fake_.AddTask(dnsrr, "running");
  fake_.SetTaskNetworks(t1, attach);
  // Of the four tasks that could be listed, this one is not running and the next has no network,
  // so "dns" contributes only "dns.1".
  auto t2 = fake_.AddTask(dnsrr, "shutdown");
  fake_.SetTaskNetworks(t2, attach);
  fake_.AddTask(dnsrr, "running");  // no network
  auto t4 = fake_.AddTask(global, "running");
  fake_.SetTaskNetworks(t4, attach);
  auto t5 = fake_.AddTask(failing, "running");
  fake_.SetTaskNetworks(t5, attach);
  fake_.FailTaskList(failing);

  testutil::RecordLogs logs;
  auto list = listServices(ctx_, *client());
  ASSERT_TRUE(list) << list.error().Message();
  // A replicated task is named by its slot and a global one by its task ID.
  EXPECT_THAT(names(*list), UnorderedElementsAre("vip", "dns.1", "glob." + t4));
  for (const auto& d : *list) {
    if (d.Name == "vip") {
      EXPECT_EQ(d.NetworkSettings.Networks.at("overnet").Addr, "10.0.0.2");
    } else {
      EXPECT_EQ(d.NetworkSettings.Networks.at("overnet").Addr, "10.0.0.8");  // the last one wins
    }
  }
  const auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("warning:Ignored dnsrr endpoint-mode not supported, service name: dns");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("warning:task listing failed for service " + failing);
  }));
}

TEST_F(DockerProvider, SwarmPollingSendsNewListings) {
  fake_.SetAPIVersion("1.30");
  auto net = fake_.AddNetwork("overnet");
  json lb = {{"korvane.backend.loadbalancer.swarm", "true"}, {"korvane.port", "80"}};
  auto p = settings();
  p.SwarmMode = true;
  p.Watch = true;
  p.SwarmModeRefreshSeconds = 1;
  base::Chan<types::ConfigMessage> ch;
  safe::Pool pool(ctx_);
  ASSERT_TRUE(p.Provide(ch, pool));
  auto first = ch.Recv();
  ASSERT_TRUE(first && first->Configuration);
  // An engine without services still gives a configuration, one with no backends, and not a null
  // one.
  EXPECT_TRUE(first->Configuration->Backends.empty());
  auto vip =
      fake_.AddService({{"Name", "vip"}, {"Labels", lb}, {"EndpointSpec", {{"Mode", "vip"}}}});
  fake_.SetServiceVirtualIPs(vip, {{{"NetworkID", net}, {"Addr", "10.0.0.2/24"}}});
  auto next = ch.Recv();
  ASSERT_TRUE(next && next->Configuration);
  ASSERT_EQ(next->Configuration->Backends.count("backend-vip"), 1u);
  // The host is the virtual address without its "/24", and the port comes from the label.
  EXPECT_EQ(next->Configuration->Backends.at("backend-vip")->Servers.begin()->second.URL,
            "http://10.0.0.2:80");
  pool.Stop();  // ends the poller and the waiting attempt
}

TEST_F(DockerProvider, APoolStopEndsABuildWaitingOnAStalledEngine) {
  auto other = fake_.AddContainer(inspect("net", true, "172.17.0.9"));
  json joined = inspect("joined", true, "");
  joined["HostConfig"]["NetworkMode"] = "container:" + other;
  joined["NetworkSettings"]["Networks"] = json::object();
  auto p = settings();
  fake_.AddContainer(joined);
  // The test relies on status 0 holding the inspection open without an answer, so that only
  // cancellation can end it.
  fake_.FailInspect(other, 0);
  // Nobody receives from this channel; its one slot lets a message be sent without blocking.
  base::Chan<types::ConfigMessage> ch(1);
  auto pool = std::make_unique<safe::Pool>(ctx_);
  ASSERT_TRUE(p.Provide(ch, *pool));
  // Stopping earlier could end the routine before it reaches the engine, and the stalled call
  // would not be tested.
  while (count(fake_.Requests(), "GET /v1.24/containers/" + other) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pool->Stop();  // returns only once the watch routine has ended
}

// Calls the address lookup directly with a context that a second thread cancels. The record has no
// network of its own, so its address can come only from the stalled container, and the result must
// be empty with a warning.
TEST_F(DockerProvider, StalledInspectionOfTheNetworkContainerEndsWithThePool) {
  auto other = fake_.AddContainer(inspect("net", true, "172.17.0.9"));
  fake_.FailInspect(other, 0);
  auto p = settings();
  dockerData d;
  d.Name = "/joined";
  d.ServiceName = d.Name;
  d.NetworkSettings.NetworkMode = "container:" + other;
  testutil::RecordLogs logs;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread stopper([&] {
    // The inspection is under way once the fake has seen it.
    while (count(fake_.Requests(), "GET /v1.24/containers/" + other) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  EXPECT_EQ(getIPAddress(p, d, ctx), "");
  // The thread uses variables of this test by reference, so it has to end before they go out of
  // scope.
  stopper.join();
  const auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with(
        "warning:Unable to get IP address for container /joined : Failed to "
        "inspect container ID");
  }));
}

}  // namespace
}  // namespace korvane::provider::docker
