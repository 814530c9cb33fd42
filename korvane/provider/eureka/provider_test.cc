/*
 * Tests the registry provider at three levels: the template functions on one instance, the
 * rendering of applications into a configuration, and the whole provide loop against a fake HTTP
 * registry. The loop tests use Running, which starts provide on another thread with a clock that
 * the test moves by hand. They wait until the code under test sleeps, advance the clock and then
 * look at the channel, so no real refresh or back-off time passes. Log lines are recorded where a
 * failure leaves its reason in the log.
 */
#include "korvane/provider/eureka/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "platform/reflect/json.h"
#include "test/fakeapi/fake_api.h"

namespace korvane::provider::eureka {
namespace {

using namespace std::chrono_literals;
using ::eureka::Application;
using ::eureka::InstanceInfo;

// The plain port is enabled in every instance made here, so `secure` set to true gives an instance
// with both ports on and shows which one is preferred.
InstanceInfo Instance(int64_t port, int64_t securePort, bool secure,
                      std::map<std::string, std::string, std::less<>> metadata = {}) {
  return InstanceInfo{.IpAddr = "10.0.0.5",
                      .Port = {.Number = port, .Enabled = true},
                      .SecurePort = {.Number = securePort, .Enabled = secure},
                      .Metadata = std::move(metadata)};
}

// Matches a part of a line, so a test can check the fixed beginning of a message without knowing
// the error text that follows.
bool Logged(const testutil::RecordLogs& logs, std::string_view part) {
  for (const auto& l : logs.Lines()) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(EurekaFunctions, PortProtocolWeightAndID) {
  struct Case {
    const char* name;
    InstanceInfo in;
    std::string port, protocol, id;
    int32_t weight;
  };
  // The two backend id rows belong together: a label with text replaces the built ID, while an
  // empty one counts as absent and falls back to address and port.
  const Case cases[] = {
      {"plain", Instance(8080, 8443, false), "8080", "http", "10-0-0-5-8080", 1},
      {"secure", Instance(8080, 8443, true), "8443", "https", "10-0-0-5-8443", 1},
      {"backend id", Instance(8080, 8443, false, {{"korvane.backend.id", "blue"}}), "8080", "http",
       "blue", 1},
      {"empty backend id", Instance(8080, 8443, false, {{"korvane.backend.id", ""}}), "8080",
       "http", "10-0-0-5-8080", 1},
      {"weight", Instance(8080, 8443, false, {{"korvane.weight", "7"}}), "8080", "http",
       "10-0-0-5-8080", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getPort(c.in), c.port) << c.name;
    EXPECT_EQ(getProtocol(c.in), c.protocol) << c.name;
    EXPECT_EQ(getInstanceID(c.in), c.id) << c.name;
    EXPECT_EQ(getWeight(c.in), c.weight) << c.name;
  }
  testutil::RecordLogs logs;
  // A weight that is not a number gives the default of 1, and the log is the one place where the
  // bad value shows.
  EXPECT_EQ(getWeight(Instance(8080, 0, false, {{"korvane.weight", "heavy"}})), 1);
  ASSERT_FALSE(logs.Lines().empty());
  // rfind with position 0 can match at the start alone, so this is a "starts with" check.
  EXPECT_EQ(logs.Lines()[0].rfind("error:", 0), 0u) << logs.Lines()[0];
}

TEST(EurekaBuild, ApplicationsThroughTheStoredTemplate) {
  LiveProvider p;
  auto c = p.buildConfiguration(
      {Application{.Name = "MY-APP", .Instances = {Instance(8080, 8443, false)}},
       Application{.Name = "secure", .Instances = {Instance(8080, 8443, true)}}});
  ASSERT_TRUE(c);
  ASSERT_TRUE(*c);
  // Comparing the whole JSON pins the naming too: MY-APP keeps its case in the backend, frontend
  // and route names, and is lower-cased just in the Host rule. The second application takes its
  // https URL and its server name from port 8443.
  EXPECT_EQ(
      *reflect::MarshalJSON(**c),
      R"({"backends":{)"
      R"("backend-MY-APP":{"servers":{"server-10-0-0-5-8080":{"url":"http://10.0.0.5:8080","weight":1}}},)"
      R"("backend-secure":{"servers":{"server-10-0-0-5-8443":{"url":"https://10.0.0.5:8443","weight":1}}}},)"
      R"("frontends":{)"
      R"("frontend-MY-APP":{"entryPoints":["http"],"backend":"backend-MY-APP","routes":{"route-hostMY-APP":{"rule":"Host:my-app"}},"priority":0,"basicAuth":null},)"
      R"("frontend-secure":{"entryPoints":["http"],"backend":"backend-secure","routes":{"route-hostsecure":{"rule":"Host:secure"}},"priority":0,"basicAuth":null}}})");
}

TEST(EurekaBuild, ApplicationNameThatWouldAddTablesGivesNoConfiguration) {
  testutil::RecordLogs logs;
  LiveProvider p;
  auto c = p.buildConfiguration(
      {Application{.Name = "x]\n[backends.evil", .Instances = {Instance(80, 0, false)}}});
  // The outer result is a success and the inner optional is empty; the reason is found in the log
  // alone.
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  EXPECT_TRUE(Logged(logs, "error:")) << logs.Lines().size();
}

// Describes one route, GET /apps with a JSON Accept header. The body is spliced in as it stands,
// so it must be valid JSON itself.
std::string Fixture(std::string_view body) {
  return std::string(R"({"routes":[{"method":"GET","path":"/apps",)"
                     R"("headers":{"Accept":"application/json"},"body":)") +
         std::string(body) + "}]}";
}

// The list form: applications and instances are arrays, and port numbers are JSON numbers.
constexpr std::string_view kLists =
    R"({"applications":{"application":[{"name":"MY-APP","instance":[{"ipAddr":"10.0.0.5",)"
    R"("port":{"$":8080,"@enabled":"true"},"securePort":{"$":8443,"@enabled":"false"},)"
    R"("metadata":{"@class":"java.util.Collections$EmptyMap"}}]}]}})";
// The same data with single objects in place of one-element arrays and the port numbers as
// strings. It has to give the same configuration as kLists.
constexpr std::string_view kObjects =
    R"({"applications":{"application":{"name":"MY-APP","instance":{"ipAddr":"10.0.0.5",)"
    R"("port":{"$":"8080","@enabled":"true"},"securePort":{"$":"8443","@enabled":"false"},)"
    R"("metadata":{}}}}})";

// Runs Provide against a registry answering `body`; the first message and the provider's
// refresh ticks are the test's to drive.
struct Running {
  // The settings are filled in before the thread starts, because provide reads them from there. It
  // needs its own thread since it returns only after its first send, which the test has to
  // receive.
  explicit Running(std::string endpoint, base::Duration refresh = 30s) {
    settings.Endpoint = std::move(endpoint);
    settings.RefreshSeconds = varsk::parse::Duration(refresh);
    provided = std::async(std::launch::async, [this] { return settings.provide(ch, pool, clock); });
  }
  // Cleanup runs before the members are destroyed, while the clock and the channel still exist.
  // The members then go in reverse order, so the future comes first, and its destructor waits for
  // a provide call that is still running.
  ~Running() { pool.Cleanup(); }
  TestLoopClock clock;
  safe::Pool pool{base::Background()};
  base::Chan<types::ConfigMessage> ch;
  LiveProvider settings;
  std::future<base::Status> provided;
};

TEST(EurekaProvide, BothRegistryFormsGiveOneConfigurationAndRefreshesFollow) {
  std::string first;
  for (std::string_view body : {kLists, kObjects}) {
    auto fake = test::fakeapi::FakeAPI::Start(Fixture(body));
    ASSERT_TRUE(fake) << fake.error().Message();
    Running r((*fake)->URL(), 10s);
    auto m = r.ch.Recv();
    ASSERT_TRUE(m);
    ASSERT_TRUE(r.provided.get());
    EXPECT_EQ(m->ProviderName, "eureka");
    ASSERT_TRUE(m->Configuration);
    std::string json = *reflect::MarshalJSON(*m->Configuration);
    EXPECT_NE(json.find(R"("server-10-0-0-5-8080":{"url":"http://10.0.0.5:8080","weight":1})"),
              std::string::npos)
        << json;
    if (first.empty()) {
      first = json;
    } else {
      EXPECT_EQ(json, first);
    }
    // The refresh routine asks for its period, then sends at every tick, changed or not.
    EXPECT_EQ(r.clock.WaitForSleeps(1)[0], 10s);
    for (int tick = 0; tick < 2; ++tick) {
      r.clock.Advance(10s);
      auto again = r.ch.Recv();
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *m);
    }
    // One request for the first read and one for each of the two ticks.
    EXPECT_EQ((*fake)->Requests().size(), 3u);
  }
}

TEST(EurekaProvide, RegistryDownKeepsProvideWaitingUntilARead) {
  testutil::RecordLogs logs;
  std::string addr;
  {
    // Started just to learn an address that is free and can be bound again further down.
    auto probe = test::fakeapi::FakeAPI::Start(Fixture(kLists));
    ASSERT_TRUE(probe);
    addr = (*probe)->Addr();
  }  // stopped: nothing listens there now
  Running r("http://" + addr);
  r.clock.WaitForSleeps(1);
  // The retry is asleep at this point, so provide must not have returned yet.
  EXPECT_EQ(r.provided.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(Logged(logs, "error:Failed to retrieve applications, error: "));
  EXPECT_TRUE(Logged(logs, "error:Provider connection error "));

  auto fake = test::fakeapi::FakeAPI::Start(Fixture(kLists), {.TCP = addr});
  ASSERT_TRUE(fake) << fake.error().Message();
  // Moves time past the pending retry wait. The server has to be listening again before this, or
  // the next attempt fails as well.
  r.clock.Advance(5min);
  auto m = r.ch.Recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Configuration);
  EXPECT_TRUE(r.provided.get());
}

TEST(EurekaProvide, UndecodableAnswerFailsTheRead) {
  testutil::RecordLogs logs;
  // Here "applications" is an array where an object is expected. The request itself succeeds, but
  // the decoding error counts as a failed read, so provide goes to sleep for a retry and sends
  // nothing.
  auto fake = test::fakeapi::FakeAPI::Start(Fixture(R"({"applications":[]})"));
  ASSERT_TRUE(fake);
  Running r((*fake)->URL());
  r.clock.WaitForSleeps(1);
  EXPECT_TRUE(Logged(logs, "no \"applications\" object"));
  EXPECT_FALSE(r.ch.TryRecv());
}

}  // namespace
}  // namespace korvane::provider::eureka
