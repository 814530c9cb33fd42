/*
 * Exercises the swarm Client against a fake Docker daemon whose state the tests set up and inspect
 * directly. Each Swarm test runs twice, over a Unix socket and over TLS, and gets its client from
 * the fixture's New, which shortens the polling tick. Tests of waiting change the fake from a
 * second thread while the client polls. The parsing and secret-file functions need no daemon and
 * are tested on plain text and temporary files.
 */
#include "pkg/api/platform/swarm/swarm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/testing.h"
#include "test/fakedocker/fake_docker.h"

namespace quorvessa::platform::swarm {
namespace {

using namespace std::chrono_literals;
using test::fakedocker::FakeDocker;
using test::fakedocker::json;

// The bool parameter picks the transport, true for TLS. GoogleTest builds a new fixture object for
// each test, so every test starts with its own fake.
class Swarm : public ::testing::TestWithParam<bool> {
 protected:
  ::docker::ClientPtr Docker() {
    ::docker::ClientOptions o{.Host = fake_.UnixHost()};
    // Without TLS the Unix host set in the initializer stays in place.
    if (GetParam()) {
      const auto& f = fake_.ClientFiles();
      o.Host = fake_.TLSHost();
      o.TLS = ::docker::TLSFiles{f.CAFile, f.CertFile, f.KeyFile};
    }
    return *::docker::Client::New(o);
  }
  // Overrides Tick whatever the caller passed, so a poll takes 10 ms instead of a second; the
  // other options are kept.
  Client New(Options o = {}) {
    o.Tick = 10ms;
    auto c = Client::NewClient(Docker(), o);
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
    // read from a successful result.
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  FakeDocker fake_;
  base::Context ctx_;
};

TEST_P(Swarm, NewClientNeedsASwarmManager) {
  struct Case {
    std::string state;
    bool control;
    bool ok;
  };
  // The middle case is a worker: its swarm is active, but it has no control and must be refused.
  for (const Case& c :
       {Case{"active", true, true}, Case{"active", false, false}, Case{"inactive", false, false}}) {
    fake_.SetSwarm(c.state, c.control);
    auto r = Client::NewClient(Docker());
    ASSERT_EQ(r.has_value(), c.ok) << c.state;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "remote node is not a swarm manager");
    }
  }
  // Creating the Docker client succeeds even with no socket there; the failure shows at
  // NewClient's Info call. Just the prefix is compared, as the rest is the transport's own text.
  auto down = Client::NewClient(*::docker::Client::New({.Host = "unix:///nonexistent.sock"}));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message().rfind("failed to collect docker daemon info ", 0), 0u)
      << down.error().Message();
}

TEST_P(Swarm, ConfigsRoundTripAndMissingNamesRemoveNothing) {
  Client c = New();
  // A bystander that must survive, which shows that removal hits just the named config.
  fake_.AddConfig("keep", "k");
  ASSERT_TRUE(c.CreateConfig(ctx_, "quorvessa-api-config", "{\"a\":1}\n").has_value());
  auto got = c.GetConfig(ctx_, "quorvessa-api-config");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Spec.Data, "{\"a\":1}\n");
  // DeleteConfig passes on GetConfig's error, so both calls must give the same text.
  for (auto r : {c.GetConfig(ctx_, "missing").error(), c.DeleteConfig(ctx_, "missing").error()}) {
    EXPECT_EQ(r.Message(), "config \"missing\" not found");
  }
  EXPECT_EQ(fake_.Configs().size(), 2u);
  ASSERT_TRUE(c.DeleteConfig(ctx_, "quorvessa-api-config").has_value());
  ASSERT_EQ(fake_.Configs().size(), 1u);
  EXPECT_EQ(fake_.Configs()[0]["Spec"]["Name"], "keep");
}

TEST_P(Swarm, SecretsAreWaitedForAndRemovedByFilter) {
  Client c = New();
  // The secret appears after about 30 ms, so with a 10 ms tick the first polls normally find an
  // empty list and the "not yet" path is taken.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    fake_.AddSecret("c-data-node-join-token", "t");
  });
  auto s = c.WaitForSecret(ctx_, "c-data-node-join-token");
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  later.join();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Spec.Name, "c-data-node-join-token");
  ASSERT_TRUE(c.CreateSecret(ctx_, "c-control-node-join-token", "u").has_value());
  EXPECT_EQ(c.GetSecret(ctx_, "nope").error().Message(), "secret \"nope\" not found");
  // The filter "c-" matches part of both names, so one call must remove the two secrets.
  ASSERT_TRUE(c.RemoveSecrets(ctx_, {{"name", {"c-"}}}).has_value());
  EXPECT_TRUE(c.ListSecrets(ctx_, {})->empty());

  // 50 ms leaves room for several ticks. The wait must then end with the deadline's error, not
  // with a "not found".
  auto [short_, cancel] = base::WithTimeout(ctx_, 50ms);
  auto never = c.WaitForSecret(short_, "never");
  cancel();
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().Is(base::ErrDeadlineExceeded));
}

TEST_P(Swarm, ListConvergedTasksCountsTasksInTheState) {
  // The bound covers every poll's call (a TLS connection each); it stretches with the build.
  Client c = New({.ConvergeTimeout = test::Scaled(200ms)});
  std::string web = fake_.AddService({{"Name", "web"}});
  fake_.AddTask(web, "shutdown");
  std::string t2 = fake_.AddTask(web, "running");

  // One of the two tasks is running at first; the thread moves it to shutdown, so the running
  // count falls from 1 to 0 during the wait.
  std::thread converge([&] {
    std::this_thread::sleep_for(30ms);
    fake_.SetTaskState(t2, "shutdown");
  });
  auto none = c.ListConvergedTasks(ctx_, "web", "running", 0);
  converge.join();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  // No task is running, yet both come back, as the result is the whole list and not just the tasks
  // counted.
  EXPECT_EQ(none->size(), 2u);

  // Both tasks are shut down by now, so a count of 1 cannot be reached and the timeout has to end
  // the call.
  auto never = c.ListConvergedTasks(ctx_, "web", "running", 1);
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().Is(base::ErrDeadlineExceeded)) << never.error().Message();

  EXPECT_EQ(c.ListConvergedTasks(ctx_, "db", "running", 0).error().Message(), "service not found");
  // "web2" also matches the name filter "web", so the lookup now finds two services and refuses
  // before it polls.
  fake_.AddService({{"Name", "web2"}});
  EXPECT_EQ(c.ListConvergedTasks(ctx_, "web", "running", 0).error().Message(),
            "multiple services returned for given name");
}

TEST_P(Swarm, NetworksAreCreatedFoundAndConfirmedRemoved) {
  Client c = New({.RemoveInitialInterval = 10ms, .RemoveMaxElapsed = 150ms});
  auto n = c.CreateNetwork(ctx_, "quorvessa-net", "overlay");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(n->Driver, "overlay");
  // The name is taken, and CheckDuplicate makes the daemon refuse the second creation.
  EXPECT_FALSE(c.CreateNetwork(ctx_, "quorvessa-net", "overlay").has_value());
  // The filter for "quorvessa-net" matches this name too, which makes the lookup ambiguous.
  fake_.AddNetwork("quorvessa-net-2");
  EXPECT_EQ(c.GetNetwork(ctx_, "quorvessa-net").error().Message(), "network not unique");
  EXPECT_EQ(c.GetNetwork(ctx_, "other").error().Message(), "network not found");

  ASSERT_TRUE(c.RemoveNetwork(ctx_, "quorvessa-net-2").has_value());
  // The fake now accepts removals but keeps listing the network, so the back-off runs to its 150
  // ms limit.
  fake_.KeepNetworksOnRemove(true);
  auto stuck = c.RemoveNetwork(ctx_, "quorvessa-net");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().Message(),
            "unable to remove network \"quorvessa-net\": network still present");
  // Fails at the removal call itself, before any confirmation starts.
  EXPECT_FALSE(c.RemoveNetwork(ctx_, "absent").has_value());
}

TEST_P(Swarm, SelectInstallTargetPrefersTheLabelledManager) {
  Client c = New();
  EXPECT_FALSE(c.SelectInstallTarget(ctx_, "k").has_value());
  // The worker carries the wanted label but must not be chosen, since only managers are listed.
  fake_.AddNode("worker", {{"k", "1"}});
  std::string first = fake_.AddNode("manager");
  // The label's value is empty on purpose: its presence alone has to be enough.
  std::string labelled = fake_.AddNode("manager", {{"k", ""}});
  EXPECT_EQ(c.SelectInstallTarget(ctx_, "k")->ID, labelled);
  EXPECT_EQ(c.SelectInstallTarget(ctx_, "other")->ID, first);
  auto node = *c.SelectInstallTarget(ctx_, "other");
  node.Spec.Labels["k"] = "2";
  ASSERT_TRUE(c.NodeUpdate(ctx_, node.ID, node.Version, node.Spec).has_value());
  // The first update moved the node's version on, so repeating it with the old one must fail.
  EXPECT_FALSE(c.NodeUpdate(ctx_, node.ID, node.Version, node.Spec).has_value());
}

TEST_P(Swarm, LocalContainerAndLogs) {
  std::string dir = ::testing::TempDir() + "/swarm-cgroup-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/cgroup") << "12:pids:/docker/abc123\n";
  Client c = New({.CgroupFile = dir + "/cgroup"});
  fake_.AddContainer({{"Id", "abc123"},
                      {"Name", "/node"},
                      {"NetworkSettings", {{"Networks", {{"ctl", {{"IPAddress", "10.1.0.4"}}}}}}}});
  auto me = c.InspectLocalContainer(ctx_);
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(ContainerEndpointOnNetwork(*me, "ctl")->IPAddress, "10.1.0.4");
  EXPECT_EQ(ContainerEndpointOnNetwork(*me, "x").error().Message(),
            "container \"abc123\" has no endpoint on network \"x\"");
  // A default-constructed container has a null NetworkSettings.
  EXPECT_EQ(ContainerEndpointOnNetwork({}, "x").error().Message(),
            "container has no network settings");

  std::string a = fake_.AddService({{"Name", "a"}});
  std::string b = fake_.AddService({{"Name", "b"}});
  fake_.SetServiceLogs(a, "A\n", "");
  fake_.SetServiceLogs(b, "", "B\n");
  auto logs = c.GetLogsFor(ctx_, {"a", "b"});
  ASSERT_TRUE(logs.has_value()) << logs.error().Message();
  // Docker frames each log chunk with 8 bytes: the stream (1 for stdout, 2 for stderr), three
  // zeros and a big-endian length, here 2. Two frames of 8 + 2 bytes make 20; the length is passed
  // explicitly because the literal contains NUL bytes.
  EXPECT_EQ(*logs, std::string("\1\0\0\0\0\0\0\2A\n\2\0\0\0\0\0\0\2B\n", 20));
  auto req = fake_.Requests().back();
  EXPECT_NE(req.find("timestamps=1"), std::string::npos) << req;
  EXPECT_NE(req.find("details=1"), std::string::npos) << req;
  EXPECT_EQ(req.find("follow"), std::string::npos) << req;
  // One missing service fails the whole call, even though the logs of "a" were read.
  EXPECT_FALSE(c.GetLogsFor(ctx_, {"a", "missing"}).has_value());

  Client noFile = New({.CgroupFile = dir + "/none"});
  EXPECT_EQ(
      noFile.InspectLocalContainer(ctx_).error().Message().rfind("unable to open cgroup file: ", 0),
      0u);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Transports, Swarm, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Unix"; });

TEST(ContainerIDFromCgroup, SystemdAndCgroupfsForms) {
  struct Case {
    std::string text;
    std::string want;  // empty: no ID
  };
  // In the third case the first two lines have one "/" each and are skipped, then "def" wins over
  // the later "ghi". The fifth has a line with two slashes that never mentions docker.
  const Case cases[] = {
      {"1:name=systemd:/system.slice/docker-abc.scope\n", "abc"},
      {"12:pids:/docker/abc\n", "abc"},
      {"0::/\n3:cpu:/user.slice\n11:memory:/docker/def\n12:pids:/docker/ghi\n", "def"},
      {"1:name=systemd:/docker\n", ""},  // one "/" only
      {"0::/\n1:cpu:/user.slice/session-1.scope\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = ContainerIDFromCgroup(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), "unable to extract the container ID from cgroup");
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(GetSecretValueByName, WholeFileAndSafeNames) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  std::string dir = ::testing::TempDir() + "/swarm-secrets-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/quorvessa-data-node-join-token") << "token\n";
  EXPECT_EQ(*GetSecretValueByName("quorvessa-data-node-join-token", dir), "token\n");
  EXPECT_FALSE(GetSecretValueByName("missing", dir).has_value());
  // These must be refused for the name itself, so the message is checked; a failed open, as for
  // "missing", would read differently.
  for (const char* bad : {"", ".", "..", "../etc/passwd", "a/b"}) {
    auto r = GetSecretValueByName(bad, dir);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message().rfind("invalid secret name", 0), 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvessa::platform::swarm
