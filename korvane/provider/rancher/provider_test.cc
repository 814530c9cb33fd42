// The Rancher sources against the fake platform API: source choice, the environment, listing
// and paging, the API watch loop, the metadata service's polls, and what gets sent.
#include "korvane/provider/rancher/provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "korvane/log/log.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/safe/pool.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/clients/rancher/rancher.h"
#include "test/fakeapi/fake_api.h"

namespace korvane::provider::rancher {
namespace {

using nlohmann::json;
using test::fakeapi::FakeAPI;

using testutil::Lines;
using Recorder = testutil::LinesRecorder;

// The fake's routes and APIProvider both use this pair. The cases of
// EnvironmentWinsWhenSetAndNotEmpty spell the same two values as literals, so a change here has to
// be made there as well.
constexpr std::string_view kAccess = "access";
constexpr std::string_view kSecret = "secret";

// Builds the HTTP Basic header value, the scheme and then the base64 form of "access:secret". It
// serves both as the header a route demands and as the value the paging test expects on each
// request.
std::string Basic() {
  return "Basic " + base::base64::StdEncoding.EncodeToString(std::string(kAccess) + ":" +
                                                             std::string(kSecret));
}

// A route answering with the right credentials; the same path without them answers 401 (the
// fall-backs come after every other route).
void Authorized(json& routes, json& fallbacks, const std::string& path, json query, json body,
                const std::string& index = "") {
  json r = {{"method", "GET"},
            {"path", path},
            {"query", query},
            {"headers", {{"Authorization", Basic()}}},
            {"body", body}};
  // With an index the body passed in is just a placeholder (callers give null), and the real
  // answer arrives through Bump under that index name. Without one, `body` is served as it stands.
  if (!index.empty()) {
    // The body is set after start (it names the fake's own URL); a query value never sent
    // keeps the poll from being held.
    r["longPoll"] = {{"index", index}, {"param", "never"}};
  }
  routes.push_back(r);
  // The fallback names the path alone, with no query or headers, so it must sit behind the
  // authorized route for the same path or it would shadow it. StartAPI keeps the two lists apart
  // for that reason.
  fallbacks.push_back({{"path", path}, {"status", 401}, {"body", {{"message", "unauthorized"}}}});
}

// What the fake Rancher serves. Each entry of containerPages is the data array of one page, and at
// least one entry is needed, as in the default: with none, "page0" would never get its body and
// the first container listing would have no usable answer.
struct APIFixture {
  json stacks = json::array();
  json services = json::array();
  std::vector<json> containerPages = {json::array()};
  bool apiKeysFail = false;
};

// Starts a fake Rancher API answering `f`; the schemas and every page link name its own URL.
std::unique_ptr<FakeAPI> StartAPI(const APIFixture& f) {
  // Works in two phases, because the schemas and page links contain the server's own URL, which is
  // known after Start. The routes are registered first with null bodies, then Bump fills them in
  // before the fake is handed to the caller.
  json routes = json::array();
  json fallbacks = json::array();
  // The test and decrement in one expression visit size-1 down to 1 and leave out page 0, which is
  // reached by limit=0 and not by a marker. Three pages give the markers 2 and 1; a single page
  // gives no marker route.
  for (size_t i = f.containerPages.size(); i-- > 1;) {
    Authorized(routes, fallbacks, "/v2/containers", {{"marker", std::to_string(i)}}, nullptr,
               "page" + std::to_string(i));
  }
  Authorized(routes, fallbacks, "/v2/containers", {{"limit", "0"}}, nullptr, "page0");
  Authorized(routes, fallbacks, "/v2", json::object(), nullptr, "schemas");
  Authorized(routes, fallbacks, "/v2/stacks", {{"limit", "0"}}, {{"data", f.stacks}});
  Authorized(routes, fallbacks, "/v2/services", {{"limit", "0"}}, {{"data", f.services}});
  if (f.apiKeysFail) {
    // This route asks for no credentials and has no 401 fallback, so any request for the API keys
    // gets the 500 while the schemas and other lists keep working. That isolates the connection
    // probe from the first load.
    routes.push_back({{"path", "/v2/apikeys"}, {"status", 500}, {"body", "broken"}});
  } else {
    Authorized(routes, fallbacks, "/v2/apikeys", {{"limit", "0"}}, {{"data", json::array()}});
  }
  // Appending here, after every specific route has been added, is what lets an authorized request
  // reach its own answer first.
  routes.insert(routes.end(), fallbacks.begin(), fallbacks.end());
  auto fake = FakeAPI::Start(json{{"routes", routes}}.dump());
  EXPECT_TRUE(fake) << fake.error().Message();
  std::string url = (*fake)->URL();
  // The client learns where each list lives from these collection links, so the type ids must
  // match the ones it looks up. "apiKey" is the collection requested by the probe before a
  // refresh.
  json schemas = {{"data", json::array()}};
  for (const auto& [type, path] :
       std::vector<std::pair<std::string, std::string>>{{"stack", "stacks"},
                                                        {"service", "services"},
                                                        {"container", "containers"},
                                                        {"apiKey", "apikeys"}}) {
    schemas["data"].push_back({{"id", type}, {"links", {{"collection", url + "/v2/" + path}}}});
  }
  (*fake)->Bump("schemas", schemas.dump());
  for (size_t i = 0; i < f.containerPages.size(); ++i) {
    json page = {{"data", f.containerPages[i]}};
    // A page links to its successor and the last one has no "pagination" at all, which ends the
    // listing. With three pages, page0 points to marker=1, page1 to marker=2, and page2 to
    // nothing.
    if (i + 1 < f.containerPages.size()) {
      page["pagination"] = {{"next", url + "/v2/containers?marker=" + std::to_string(i + 1)}};
    }
    (*fake)->Bump("page" + std::to_string(i), page.dump());
  }
  return std::move(*fake);
}

// The defaults describe a container that containerFilter accepts. `owner` is written stack first,
// as in "shop/web", the reverse of a record's name, "web/shop"; swapping the halves leaves the
// container unmatched.
json Container(const std::string& name, const std::string& owner, const std::string& ip,
               const std::string& state = "running", const std::string& mode = "bridge") {
  return {{"name", name},
          {"labels", {{"io.rancher.stack_service.name", owner}}},
          {"healthState", "healthy"},
          {"state", state},
          {"networkMode", mode},
          {"primaryIpAddress", ip}};
}

// The stackId has to equal the id of a stack in the same fixture for the service to be joined to
// it. There is no enable label, so the service is exposed through ExposedByDefault.
json WebService() {
  return {{"name", "web"},
          {"stackId", "1s1"},
          {"healthState", "healthy"},
          {"state", "active"},
          {"launchConfig", {{"labels", {{"korvane.port", "80"}}}}}};
}

// Holds what one provider run needs: a recording logger, the channel, the pool, a fake environment
// and a fake clock. The running routines reach `env` and `clock` through the hooks, so a Session
// must stay in place while its pool runs.
struct Session {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // Taken before the constructor body installs the recorder, so this refers to the earlier logger
  // that the destructor puts back.
  const log::Logger& before = log::Current();
  base::Chan<types::ConfigMessage> ch;
  std::unique_ptr<safe::Pool> pool = std::make_unique<safe::Pool>(base::Background());
  std::map<std::string, std::string> env;
  TestLoopClock clock;

  Session() { log::SetLogger(std::make_shared<Recorder>(lines)); }
  ~Session() {
    // Stopping has to come first. Members are destroyed in reverse order, so `clock` and `env`
    // would go before `pool` while routines could still be using them. It also lets the routines
    // finish logging before the dump below and before the logger is swapped back.
    pool->Stop();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "log:\n" << lines->Dump();
    }
    // The empty deleter lets a shared_ptr carry the earlier logger without owning it; an ordinary
    // one would delete an object this Session did not create.
    log::SetLogger(std::shared_ptr<const log::Logger>(&before, [](const log::Logger*) {}));
  }
  void Start(Provider p) {
    SourceHooks hooks;
    hooks.Getenv = [this](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    hooks.Clock = &clock;
    // A fatal assertion in a helper returns from the helper alone, so after a failure here the
    // calling test carries on to its next statement.
    ASSERT_TRUE(p.provide(ch, *pool, hooks));
  }
  types::ConfigMessage Next() {
    // The limit is ten seconds of real time, independent of the fake clock. On a timeout the
    // failure is recorded and a default message is returned, so callers check Configuration before
    // relying on it.
    auto m = ch.RecvFor(std::chrono::seconds(10));
    EXPECT_TRUE(m) << "no message";
    return m ? std::move(*m) : types::ConfigMessage{};
  }
};

// Flattens a message into "frontend=backend" strings for a single comparison. A null frontend
// gives "name=" and a message without a configuration gives an empty list.
std::vector<std::string> Frontends(const types::ConfigMessage& m) {
  std::vector<std::string> out;
  if (m.Configuration) {
    for (const auto& [name, f] : m.Configuration->Frontends) {
      out.push_back(name + "=" + (f ? f->Backend : ""));
    }
  }
  return out;
}

// Each recorded request is a JSON line whose query is kept apart from the path. The path must
// match exactly, and all pages of a listing count under the same one: limit=0, marker=1 and
// marker=2 make three for "/v2/containers".
size_t Requests(const FakeAPI& fake, std::string_view path) {
  size_t n = 0;
  for (const auto& r : fake.Requests()) {
    n += json::parse(r)["path"] == path;
  }
  return n;
}

// Points the API settings at the fake's schemas path with matching credentials. Watch stays unset,
// so a test that wants refreshes has to switch it on.
Provider APIProvider(const FakeAPI& fake) {
  Provider p;
  p.ExposedByDefault = true;
  p.API = APIConfiguration{fake.URL() + "/v2", std::string(kAccess), std::string(kSecret)};
  return p;
}

TEST(RancherProviderTest, APISourceListsEveryPageWithCredentialsAndLimit) {
  APIFixture f;
  f.stacks = {{{"id", "1s1"}, {"name", "shop"}}};
  f.services = {WebService()};
  f.containerPages = {{Container("c1", "shop/web", "10.0.0.1")},
                      {Container("c2", "shop/web", "10.0.0.2")},
                      {Container("c3", "shop/web", "10.0.0.3")}};
  auto fake = StartAPI(f);
  Session run;
  run.Start(APIProvider(*fake));
  auto m = run.Next();
  EXPECT_EQ(m.ProviderName, "rancher");
  ASSERT_TRUE(m.Configuration);
  auto b = m.Configuration->Backends.find("backend-web-shop");
  ASSERT_NE(b, m.Configuration->Backends.end());
  // One server per page shows that the pages were merged; stopping after the first would give 1.
  EXPECT_EQ(b->second->Servers.size(), 3u);
  size_t lists = 0;
  for (const auto& line : fake->Requests()) {
    auto r = json::parse(line);
    EXPECT_EQ(r["headers"]["Authorization"], Basic()) << line;
    // The schemas request is left out because it carries neither a limit nor a marker. Follow-up
    // pages carry the marker from the "next" link instead of the limit.
    if (r["path"] != "/v2") {
      ++lists;
      EXPECT_TRUE(r["query"].contains("limit") || r["query"].contains("marker")) << line;
    }
    if (r["query"].contains("limit")) {
      EXPECT_EQ(r["query"]["limit"], "0");
    }
  }
  // Being exact, the count also shows that the first load does not ask for the API keys.
  EXPECT_EQ(lists, 5u);  // stacks, services, three container pages
  EXPECT_EQ(Requests(*fake, "/v2/containers"), 3u);
}

TEST(RancherProviderTest, EnvironmentWinsWhenSetAndNotEmpty) {
  auto fake = StartAPI(APIFixture{});
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool configured;  // the settings name the fake
  };
  const std::string url = fake->URL() + "/v2";
  const std::vector<Case> cases = {
      {"variables win",
       {{"CATTLE_URL", url}, {"CATTLE_ACCESS_KEY", "access"}, {"CATTLE_SECRET_KEY", "secret"}},
       false},
      {"empty variables do not",
       {{"CATTLE_URL", ""}, {"CATTLE_ACCESS_KEY", ""}, {"CATTLE_SECRET_KEY", ""}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session run;
    run.env = c.env;
    Provider p;
    // In the first case the settings name an unusable endpoint with wrong keys, so a message can
    // arrive only if the variables replaced them. In the second the settings are right, and empty
    // variables must not blank them out.
    p.API = c.configured ? APIConfiguration{url, "access", "secret"}
                         : APIConfiguration{"http://127.0.0.1:1/v2", "wrong", "wrong"};
    run.Start(p);
    auto m = run.Next();
    // An empty environment sends an empty configuration.
    ASSERT_TRUE(m.Configuration);
    EXPECT_TRUE(m.Configuration->Backends.empty());
    EXPECT_TRUE(m.Configuration->Frontends.empty());
  }
}

TEST(RancherProviderTest, NeitherSourceConfiguredRetriesTheAPIWhileNoClientCanBeBuilt) {
  Session run;
  run.Start(Provider{});
  // Waiting until the routine sleeps on the fake clock comes before Advance, so that the time step
  // releases a wait already begun. Reaching the second sleep means a second attempt has failed,
  // hence at least two of each log line.
  run.clock.WaitForSleeps(1);
  run.clock.Advance(std::chrono::minutes(2));
  run.clock.WaitForSleeps(2);
  EXPECT_GE(run.lines->Count("error:Failed to create a client for rancher, error: "), 2u);
  EXPECT_GE(run.lines->Count("error:Provider connection error "), 2u);
}

TEST(RancherProviderTest, ProbeFailureSkipsTheRefresh) {
  APIFixture f;
  f.apiKeysFail = true;
  auto fake = StartAPI(f);
  Session run;
  Provider p = APIProvider(*fake);
  p.Watch = true;
  p.RefreshSeconds = 15;
  run.Start(p);
  // Consumes the initial configuration, which arrives although the API keys answer 500, since the
  // probe belongs to the refresh.
  run.Next();
  run.clock.WaitForSleeps(1);  // the ticker's first wait
  run.clock.Advance(std::chrono::seconds(15));
  run.lines->WaitFor("error:Cannot establish connection: ");
  // The log line awaited above marks the end of the probe, so the counts can be read. One probe
  // and still just the initial stacks request show that the tick stopped before listing anything.
  EXPECT_EQ(Requests(*fake, "/v2/apikeys"), 1u);
  EXPECT_EQ(Requests(*fake, "/v2/stacks"), 1u);
  EXPECT_EQ(run.lines->Count("Refreshing new Data from Rancher API"), 0u);
}

TEST(RancherProviderTest, AnAnswerThatDoesNotDecodeFailsTheAttemptNamingTheURL) {
  json routes = json::array();
  auto fake = FakeAPI::Start(json{
      {"routes",
       {{{"path", "/v2"}, {"longPoll", {{"index", "s"}, {"param", "never"}}}, {"body", nullptr}},
        {{"path", "/v2/stacks"},
         {"body", "not json"}}}}}.dump());
  ASSERT_TRUE(fake);
  std::string url = (*fake)->URL();
  json schemas = {{"data", json::array()}};
  for (const char* type : {"stack", "service", "container", "apiKey"}) {
    // All four types link to the one broken path, so the URL in the expected error is the same
    // whichever list is requested first.
    schemas["data"].push_back({{"id", type}, {"links", {{"collection", url + "/v2/stacks"}}}});
  }
  (*fake)->Bump("s", schemas.dump());
  Session run;
  run.Start(APIProvider(**fake));
  run.lines->WaitFor("error:Provider connection error decoding the answer of " + url +
                     "/v2/stacks?limit=0");
}

TEST(RancherProviderTest, JoinOfAPIData) {
  const std::vector<::rancher::Stack> stacks = {{"1s1", "shop"}, {"1s2", "empty"}};
  auto service = [](std::string name, std::string endpoints) {
    ::rancher::Service s;
    s.Name = std::move(name);
    s.StackId = "1s1";
    s.State = "upgrading";
    s.HealthState = "healthy";
    s.LaunchConfigLabels = ::rancher::Labels{{"korvane.port", "80"}};
    s.PublicEndpointsJSON = std::move(endpoints);
    return s;
  };
  auto container = [](std::string owner, std::string ip, std::string mode = "bridge",
                      std::string state = "running") {
    ::rancher::Container c;
    c.Name = "c-" + ip;
    c.Labels = {{"io.rancher.stack_service.name", std::move(owner)}};
    c.State = std::move(state);
    c.NetworkMode = std::move(mode);
    c.PrimaryIpAddress = std::move(ip);
    return c;
  };
  auto nolabels = service("bare", "");
  nolabels.LaunchConfigLabels.reset();
  // The endpoints vary by service: "web" has two, "db" has none, and "bad" has an object where a
  // list is expected. "bare" has no label set at all, which differs from an empty one.
  const std::vector<::rancher::Service> services = {
      service("web", R"([{"ipAddress":"1.1.1.1"},{"ipAddress":"2.2.2.2"}])"), service("db", ""),
      service("bad", "{}"), nolabels};
  const std::vector<::rancher::Container> containers = {
      container("shop/web", "10.0.0.1", "host"),
      container("shop/web", "10.0.0.2", "host"),
      container("shop/web", "10.0.0.3"),
      container("web/shop", "10.0.0.4"),
      container("shop/web", "10.0.0.5", "bridge", "upgrading"),
      container("shop/db", "10.0.1.1", "host"),
      container("shop/db", "10.0.1.2"),
      container("shop/bad", "10.0.2.1", "host")};
  auto lines = std::make_shared<Lines>();
  const log::Logger& before = log::Current();
  log::SetLogger(std::make_shared<Recorder>(lines));
  auto data = parseAPISourcedRancherData(stacks, services, containers);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // otherwise keep the recorder installed for later tests.
  log::SetLogger(std::shared_ptr<const log::Logger>(&before, [](const log::Logger*) {}));
  // Four services give four records, including those without addresses or labels; the stack
  // "empty" adds none.
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0].Name, "web/shop");
  EXPECT_EQ(data[0].Containers, (std::vector<std::string>{"1.1.1.1", "1.1.1.1", "10.0.0.3"}));
  EXPECT_EQ(data[0].State, "upgrading");
  EXPECT_EQ(data[1].Containers, (std::vector<std::string>{"10.0.1.2"}));
  EXPECT_TRUE(data[2].Containers.empty());
  EXPECT_EQ(lines->Count("error:Failed to decode PublicEndpoint: "), 1u);
  EXPECT_TRUE(data[3].Labels.empty());
  EXPECT_EQ(lines->Count("warning:Rancher Service Labels are missing. Stack: shop, service: bare"),
            1u);
  EXPECT_EQ(lines->Count("debug:Filtering container c-10.0.0.5 with state of upgrading"), 1u);
  // A service in state "upgrading" passes the service filter.
  Provider p;
  p.ExposedByDefault = true;
  p.EnableServiceHealthFilter = true;
  // The same state that excluded a container above is accepted for a service, so the two filters
  // cannot share one list of states.
  EXPECT_TRUE(p.serviceFilter(data[0]));
}

TEST(RancherProviderTest, ContainerFilter) {
  struct Case {
    std::string health, state;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"", "", true},
                                         {"healthy", "running", true},
                                         {"updating-healthy", "updating-running", true},
                                         {"", "upgraded", true},
                                         {"unhealthy", "running", false},
                                         {"healthy", "upgrading", false},
                                         {"healthy", "stopped", false}}) {
    EXPECT_EQ(containerFilter("c", c.health, c.state), c.want) << c.health << " " << c.state;
  }
}

// A fake metadata service under /latest; the version is the poll index, "1" at start (the
// answer's bare text), then what each bump gives.
std::unique_ptr<FakeAPI> StartMetadata(const json& stacks) {
  // The client sends the version it last saw as "value". A different one is answered at once, an
  // equal one is held until a bump or the wait runs out. The stacks body is fixed, so a version
  // change resends the same services.
  json routes = {
      {{"path", "/latest/version"},
       {"headers", {{"Accept", "application/json"}}},
       {"longPoll", {{"index", "version"}, {"param", "value"}, {"waitParam", "maxWait"}}},
       {"body", "1"}},
      {{"path", "/latest/stacks"},
       {"headers", {{"Accept", "application/json"}}},
       {"body", stacks}}};
  auto fake = FakeAPI::Start(json{{"routes", routes}}.dump());
  EXPECT_TRUE(fake);
  return std::move(*fake);
}

// c2 is healthy but stopped, so it is filtered out and the service keeps one address, 10.0.0.1.
json MetadataStacks() {
  return {{{"name", "shop"},
           {"services",
            {{{"name", "web"},
              {"labels", {{"korvane.port", "80"}}},
              {"state", "active"},
              {"containers",
               {{{"name", "c1"},
                 {"primary_ip", "10.0.0.1"},
                 {"state", "running"},
                 {"health_state", "healthy"}},
                {{"name", "c2"},
                 {"primary_ip", "10.0.0.2"},
                 {"state", "stopped"},
                 {"health_state", "healthy"}}}}}}}}};
}

TEST(RancherProviderTest, BothSourcesConfiguredRunsOnlyTheMetadataOne) {
  auto api = StartAPI(APIFixture{});
  auto metadata = StartMetadata(MetadataStacks());
  Session run;
  run.env["RANCHER_METADATA_HOST"] = metadata->Addr();
  Provider p = APIProvider(*api);
  p.Metadata = MetadataConfiguration{};
  run.Start(p);
  auto m = run.Next();
  EXPECT_EQ(Frontends(m), (std::vector<std::string>{"frontend-Host-web-shop=backend-web-shop"}));
  auto b = m.Configuration->Backends.find("backend-web-shop");
  ASSERT_NE(b, m.Configuration->Backends.end());
  EXPECT_EQ(b->second->Servers.size(), 1u);
  // The API fake is running and would accept these credentials, so an empty request log means it
  // was not contacted, rather than that it failed.
  EXPECT_TRUE(api->Requests().empty());
  EXPECT_GE(Requests(*metadata, "/latest/stacks"), 1u);
}

TEST(RancherProviderTest, MetadataRecordsCarryNoHealth) {
  auto stacks = ::rancher::DecodeMetadataStacks(MetadataStacks().dump());
  ASSERT_TRUE(stacks);
  auto data = parseMetadataSourcedRancherData(*stacks);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Name, "web/shop");
  // The containers in the input do have a health_state, yet it is not carried over to the
  // service's record.
  EXPECT_EQ(data[0].Health, "");
  EXPECT_EQ(data[0].State, "active");
  EXPECT_EQ(data[0].Containers, (std::vector<std::string>{"10.0.0.1"}));
}

// A watching metadata source on `metadata`.
Provider Watching(Session& run, const FakeAPI& metadata, bool intervalPoll, int refreshSeconds) {
  // Writes into the Session's environment, so it must run before the provider starts. In
  // run.Start(Watching(run, ...)) the argument is evaluated first, which gives that order.
  run.env["RANCHER_METADATA_HOST"] = metadata.Addr();
  Provider p;
  p.Watch = true;
  p.RefreshSeconds = refreshSeconds;
  p.ExposedByDefault = true;
  p.Metadata = MetadataConfiguration{.IntervalPoll = intervalPoll};
  return p;
}

TEST(RancherProviderTest, IntervalPollRefreshesOnItsFirstTick) {
  auto metadata = StartMetadata(MetadataStacks());
  Session run;
  run.Start(Watching(run, *metadata, true, 15));
  run.Next();
  run.clock.WaitForSleeps(1);
  run.clock.Advance(std::chrono::seconds(15));
  auto m = run.Next();
  EXPECT_EQ(Frontends(m).size(), 1u);
  // One request for the initial update and one for the tick at 15 seconds. The second message is
  // sent although the stacks have not changed.
  EXPECT_EQ(Requests(*metadata, "/latest/stacks"), 2u);
}

TEST(RancherProviderTest, LongPollSendsOnAVersionChangeAndEndsWithThePool) {
  auto metadata = StartMetadata(MetadataStacks());
  Session run;
  run.Start(Watching(run, *metadata, false, 300));
  run.Next();  // the initial update
  run.Next();  // the first poll answers at once: "init" gave way to "1"
  // The bump must find a poll already held at version "1", so that the third message comes from
  // the version change. The fake clock is not advanced in this test, so the 300-second interval
  // cannot be the cause.
  metadata->WaitForHeldPolls("version", 1);
  metadata->Bump("version", "\"2\"");
  auto m = run.Next();
  EXPECT_EQ(Frontends(m).size(), 1u);
  // Makes sure a new poll is outstanding, so that Stop has to interrupt a blocked request and not
  // an idle routine.
  metadata->WaitForHeldPolls("version", 1);
  run.pool->Stop();  // returns only once the held poll has ended
  SUCCEED();
}

}  // namespace
}  // namespace korvane::provider::rancher
