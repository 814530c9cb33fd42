// The Consul catalog watch against a fake agent: what the watchers send and when, the consumer's
// filter, errors and the retry, the environment of the client, and the stop.
#include "korvane/provider/consulcatalog/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "korvane/log/log.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "platform/base/encoding.h"
#include "test/fakeapi/fake_api.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::provider::consulcatalog {
namespace {

using nlohmann::json;
using test::fakeapi::FakeAPI;

// Runs the catalog provider against a scripted HTTP agent and checks the messages, requests and
// log lines that come out. StartAgent turns services and instances into routes; a Session supplies
// the environment, channel, pool and clock, starts the provider on them and records its log. A
// test then bumps an index, which replaces a body and releases the polls held on it, and reads the
// result with Next or from the recorded lines. Where a bump has to meet a held poll, WaitForPollAt
// comes first. Backends and Requests reduce messages and recorded requests to values that can be
// compared.
json Check(std::string node, std::string id, std::string status, std::string serviceID = "") {
  return {{"Node", node}, {"CheckID", id}, {"Status", status}, {"ServiceID", serviceID}};
}

// One instance of a service on node n1, as /v1/health/service answers it.
json Instance(std::string service, std::string address, int port, json checks,
              json tags = json::array()) {
  // The instance ID is the service name plus "-1", so "web" gives "web-1". Passing builds its
  // service check with the same ID, and the two must stay in step for a check to belong to its
  // instance.
  return {{"Node", {{"Node", "n1"}, {"Address", "10.1.0.1"}}},
          {"Service",
           {{"ID", service + "-1"},
            {"Service", service},
            {"Tags", tags},
            {"Address", address},
            {"Port", port}}},
          {"Checks", checks}};
}

// The node check comes first and has an empty ServiceID; the service check comes second and names
// the instance, such as "web-1". The order matters, because the strict-checks test changes the
// service check by its position, 1.
json Passing(std::string service) {
  return json::array({Check("n1", "serfHealth", "passing"),
                      Check("n1", "service:" + service + "-1", "passing", service + "-1")});
}

// The agent: the service list and the health state as long polls on the indexes "catalog" and
// "health"; every service of `instances` with its catalog and health entries, each replaced with
// Bump("catalog-NAME") and Bump("health-NAME").
std::unique_ptr<FakeAPI> StartAgent(json services, json checks,
                                    const std::map<std::string, json>& instances,
                                    bool catalogHolds = true, test::fakeapi::Listen listen = {}) {
  json routes = json::array();
  json catalogPoll = {{"index", "catalog"}, {"header", "X-Consul-Index"}};
  // The agent holds a poll on the query parameter named here. The watcher does not send one called
  // "never", so each request for the list is answered at once instead of being held.
  if (!catalogHolds) {
    catalogPoll["param"] = "never";
  }
  routes.push_back(
      {{"path", "/v1/catalog/services"}, {"longPoll", catalogPoll}, {"body", services}});
  routes.push_back({{"path", "/v1/health/state/any"},
                    {"longPoll", {{"index", "health"}, {"header", "X-Consul-Index"}}},
                    {"body", checks}});
  // The catalog body is derived from the same entries as the health body, so both endpoints agree
  // at the start; an empty entry list gives an empty catalog. The two have separate indexes, so a
  // later bump of one leaves the other as it was.
  for (const auto& [name, entries] : instances) {
    json catalog = json::array();
    for (const auto& e : entries) {
      // ID is the node's name here, "n1", and not the instance ID "web-1".
      catalog.push_back({{"ID", e["Node"]["Node"]},
                         {"ServiceAddress", e["Service"]["Address"]},
                         {"ServicePort", e["Service"]["Port"]}});
    }
    std::string path = name;
    // Spaces are encoded in the path alone: "my web" is served at /v1/catalog/service/my%20web,
    // while its indexes keep the plain name, as in "health-my web". The loop ends because the
    // replacement holds no space.
    for (size_t at; (at = path.find(' ')) != std::string::npos;) {
      path.replace(at, 1, "%20");
    }
    // The per-service routes use the parameter "never" too, so a read of one service returns at
    // once and a bump just changes what the next read gets.
    routes.push_back({{"path", "/v1/catalog/service/" + path},
                      {"longPoll", {{"index", "catalog-" + name}, {"param", "never"}}},
                      {"body", catalog}});
    routes.push_back({{"path", "/v1/health/service/" + path},
                      {"longPoll", {{"index", "health-" + name}, {"param", "never"}}},
                      {"body", entries}});
  }
  auto fake = FakeAPI::Start(json{{"routes", routes}}.dump(), std::move(listen));
  EXPECT_TRUE(fake) << fake.error().Message();
  return std::move(*fake);
}

// Matches the exact recorded path, with escapes such as %20 kept and the query held apart under
// "query". The result is a snapshot: requests that arrive later need a new call.
std::vector<json> Requests(const FakeAPI& fake, std::string_view path) {
  std::vector<json> out;
  for (const auto& r : fake.Requests()) {
    json j = json::parse(r);
    if (j["path"] == path) {
      out.push_back(std::move(j));
    }
  }
  return out;
}

// Waits until a poll of `index` that asks for `at` is held.
void WaitForPollAt(const FakeAPI& fake, std::string_view path, std::string_view index, int at) {
  // A thousand rounds of 10 ms give the watcher about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    for (const auto& r : Requests(fake, path)) {
      // The index is recorded as text. A first read, which carries no index, yields the empty
      // string and so matches no number.
      if (r["query"].value("index", "") == std::to_string(at)) {
        // A poll at index N shows that the watcher has received the answer with that index.
        // Waiting until it is held as well means that the next bump releases this poll.
        fake.WaitForHeldPolls(index, 1);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // FAIL returns from this helper alone; the calling test is marked as failed but runs on.
  FAIL() << "no poll of " << path << " at " << at;
}

Provider Settings(const FakeAPI& fake) {
  Provider p;
  p.Endpoint = fake.Addr();
  p.Prefix = "korvane";
  p.ExposedByDefault = true;
  p.StrictChecks = true;
  // Settings gives no Domain, and the first test expects "Host:web" from this template, without
  // the dot that would stand before the domain.
  p.FrontEndRule = "Host:{{.ServiceName}}.{{.Domain}}";
  return p;
}

// What one run of the provider needs. The watchers work on ch, pool and clock after Start has
// returned, so the Session has to outlive them; its destructor stops the pool before any member
// goes away.
struct Session {
  std::shared_ptr<testutil::Lines> lines = std::make_shared<testutil::Lines>();
  // Read while the members are initialised, before the constructor body installs the recorder, so
  // it refers to the logger that was active earlier.
  const log::Logger& before = log::Current();
  base::Chan<types::ConfigMessage> ch;
  std::unique_ptr<safe::Pool> pool = std::make_unique<safe::Pool>(base::Background());
  std::map<std::string, std::string> env;
  TestLoopClock clock;

  Session() { log::SetLogger(std::make_shared<testutil::LinesRecorder>(lines)); }
  ~Session() {
    // The pool stops first, so that the watchers no longer use the channel, the clock or the
    // recorder when these are taken down.
    pool->Stop();
    // HasFailure covers the whole test so far. In a test that loops over cases, sessions after the
    // failing one dump their log too.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "log:\n" << lines->Dump();
    }
    // The empty deleter is needed because the Session merely refers to the earlier logger and must
    // not delete it.
    log::SetLogger(std::shared_ptr<const log::Logger>(&before, [](const log::Logger*) {}));
  }
  // Replaces the process environment with the env map, which therefore has to be filled before
  // this call. A name missing from the map reads as an empty string, so unset and empty look alike
  // to the provider.
  base::Status Init(Provider& p) {
    return p.init({}, [this](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
  }
  // Takes a copy of the provider that ends when Start returns, while the watchers go on in the
  // pool; they must not depend on that object. A failed assertion leaves Start but not the calling
  // test.
  void Start(Provider p) {
    auto init = Init(p);
    ASSERT_TRUE(init) << init.error().Message();
    ASSERT_TRUE(p.provide(ch, *pool, clock));
  }
  // Waits up to ten seconds. On a timeout it records a failure and hands back an empty message, so
  // the caller can go on without a check of its own.
  types::ConfigMessage Next() {
    auto m = ch.RecvFor(std::chrono::seconds(10));
    EXPECT_TRUE(m) << "no message";
    return m ? std::move(*m) : types::ConfigMessage{};
  }
};

// A message without a configuration and one whose configuration has no backends both give an empty
// list. Tests that must tell them apart assert Configuration first.
std::vector<std::string> Backends(const types::ConfigMessage& m) {
  std::vector<std::string> out;
  if (m.Configuration) {
    for (const auto& [name, _] : m.Configuration->Backends) {
      out.push_back(name);
    }
  }
  return out;
}

using Names = std::vector<std::string>;

// The routes for "web", "WEB" and "my web" exist from the start although the list is empty, since
// a bump replaces the body of a route and adds none.
TEST(ConsulCatalogWatchTest, EmptyCatalogSendsNothingUntilAServiceIsRegistered) {
  auto fake = StartAgent(json::object(), json::array(),
                         {{"web", json::array({Instance("web", "10.0.0.1", 80, Passing("web"))})},
                          {"WEB", json::array()},
                          {"my web", json::array()}});
  Session run;
  run.Start(Settings(*fake));
  // Once both polls are held, the watchers have dealt with the empty first answers, so a message
  // sent for them would already be on its way.
  fake->WaitForHeldPolls("catalog", 1);
  fake->WaitForHeldPolls("health", 1);
  // Two names that differ only in case give one service; a name with a space none.
  fake->Bump("catalog", R"({"web":[],"WEB":[],"my web":[]})");
  // A message sent for the empty catalog would arrive here first and fail the check on
  // backend-web.
  auto m = run.Next();  // the first message
  EXPECT_EQ(m.ProviderName, "consul_catalog");
  EXPECT_EQ(Backends(m), (Names{"backend-web"}));
  ASSERT_TRUE(m.Configuration);
  EXPECT_EQ(m.Configuration->Frontends.begin()->second->Routes.begin()->second.Rule, "Host:web");
  // One read for two spellings: "web" and "WEB" are merged before the consumer asks for the
  // entries.
  EXPECT_EQ(Requests(*fake, "/v1/health/service/web").size(), 1u);
  EXPECT_TRUE(Requests(*fake, "/v1/health/service/my%20web").empty());
  EXPECT_TRUE(Requests(*fake, "/v1/health/service/WEB").empty());
}

TEST(ConsulCatalogWatchTest, AnUnchangedIndexSendsNothing) {
  // The health state is empty, so the catalog watcher alone sends at the start. Tests that pass
  // checks take two messages instead.
  auto fake = StartAgent({{"web", json::array()}}, json::array(),
                         {{"web", json::array({Instance("web", "10.0.0.1", 80, Passing("web"))})}},
                         /*catalogHolds=*/false);
  Session run;
  run.Start(Settings(*fake));
  EXPECT_EQ(Backends(run.Next()), (Names{"backend-web"}));
  // The list answers at once, always at index 1: the watcher asks again and again, and never
  // reads the service's entries again.
  for (int i = 0; i < 1000 && Requests(*fake, "/v1/catalog/services").size() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(Requests(*fake, "/v1/catalog/services").size(), 20u);
  EXPECT_EQ(Requests(*fake, "/v1/catalog/service/web").size(), 1u);
  EXPECT_FALSE(run.ch.TryRecv());
}

TEST(ConsulCatalogWatchTest, AServicePutInMaintenanceDropsItsInstances) {
  // The same checks serve as the global health state and as the instance's own, so the watcher and
  // the consumer's filter begin with the same view.
  json checks = Passing("web");
  auto fake = StartAgent({{"web", json::array()}}, checks,
                         {{"web", json::array({Instance("web", "10.0.0.1", 80, checks)})}});
  Session run;
  run.Start(Settings(*fake));
  // The catalog watcher and the health watcher each send once at start.
  EXPECT_EQ(Backends(run.Next()), (Names{"backend-web"}));
  // Both start messages have to be taken, or the Next after the bumps would return an old one that
  // still has the backend.
  EXPECT_EQ(Backends(run.Next()), (Names{"backend-web"}));
  // The watcher must hold its first state as index 1 before the bump, or it would have nothing to
  // compare the maintenance check with.
  WaitForPollAt(*fake, "/v1/health/state/any", "health", 1);
  json maintained = checks;
  maintained.push_back(Check("n1", "_service_maintenance:web-1", "critical", "web-1"));
  // The entries change before the health index does. The health bump is what makes the consumer
  // read them, and in the reverse order it could still read the instance without its maintenance
  // check.
  fake->Bump("health-web", json::array({Instance("web", "10.0.0.1", 80, maintained)}).dump());
  // Every health key keeps its nodes; the maintenance list alone changed.
  fake->Bump("health", maintained.dump());
  auto m = run.Next();
  ASSERT_TRUE(m.Configuration);
  EXPECT_TRUE(Backends(m).empty());
  run.lines->WaitFor("debug:Maintenance change detected.");
  // The count stays at the one line from the start, which shows that the message came from the
  // maintenance comparison and not from the health one.
  EXPECT_EQ(run.lines->Count("Health State change detected."), 1u);  // only at start
}

TEST(ConsulCatalogWatchTest, AWarningDropsTheInstanceOnlyWithStrictChecks) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    json checks = Passing("web");
    // "api" has entries but is missing from the service list, so it stays out of the messages
    // until the catalog bump below names it.
    auto fake =
        StartAgent({{"web", json::array()}}, checks,
                   {{"web", json::array({Instance("web", "10.0.0.1", 80, checks)})},
                    {"api", json::array({Instance("api", "10.0.0.2", 80, Passing("api"))})}});
    Session run;
    Provider p = Settings(*fake);
    p.StrictChecks = strict;
    run.Start(p);
    EXPECT_EQ(Backends(run.Next()), (Names{"backend-web"}));
    EXPECT_EQ(Backends(run.Next()), (Names{"backend-web"}));
    WaitForPollAt(*fake, "/v1/health/state/any", "health", 1);
    json warning = checks;
    // Entry 1 is the service check of "web-1"; the node check at 0 goes on passing.
    warning[1]["Status"] = "warning";
    fake->Bump("health-web", json::array({Instance("web", "10.0.0.1", 80, warning)}).dump());
    fake->Bump("health", warning.dump());
    if (strict) {
      auto m = run.Next();
      EXPECT_TRUE(Backends(m).empty());
      // The first such line was logged at the start, so the second one belongs to the warning.
      run.lines->WaitFor("debug:Health State change detected.", 2);
      continue;
    }
    // Nothing is sent for the warning: the next message is the one of a new service.
    WaitForPollAt(*fake, "/v1/health/state/any", "health", 2);
    // The poll at index 2 shows that the warning was received. Had it caused a message, Next would
    // return that one, without backend-api. The expected pair also shows that the instance with
    // the warning is kept.
    fake->Bump("catalog", R"({"web":[],"api":[]})");
    EXPECT_EQ(Backends(run.Next()), (Names{"backend-api", "backend-web"}));
  }
}

TEST(ConsulCatalogWatchTest, AnAnswerThatDoesNotDecodeEndsTheRunAndTheRetryStartsAgain) {
  struct Case {
    std::string route;    // the path that answers a text that is not JSON
    std::string message;  // the error logged for it
    bool sends;           // the consumer still sends (a configuration of no instances)
  };
  // A bad health answer for the service is met by the consumer, which still sends. The other two
  // are met by a watcher, so no message is certain before the run ends.
  const std::vector<Case> cases = {
      {"/v1/health/service/web", "error:Failed to fetch details of web", true},
      {"/v1/catalog/service/web", "error:Failed to get detail of service web: ", false},
      {"/v1/health/state/any", "error:Failed to retrieve health checks", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // The broken route comes first and wins.
    json routes = json::array({{{"path", c.route}, {"body", "not json"}}});
    routes.push_back({{"path", "/v1/catalog/services"},
                      {"longPoll", {{"index", "catalog"}, {"header", "X-Consul-Index"}}},
                      {"body", {{"web", json::array()}}}});
    routes.push_back({{"path", "/v1/health/state/any"},
                      {"longPoll", {{"index", "health"}, {"header", "X-Consul-Index"}}},
                      {"body", json::array()}});
    routes.push_back({{"path", "/v1/catalog/service/web"},
                      {"body", json::array({{{"ID", "n1"}, {"ServicePort", 80}}})}});
    routes.push_back({{"path", "/v1/health/service/web"},
                      {"body", json::array({Instance("web", "10.0.0.1", 80, Passing("web"))})}});
    auto broken = FakeAPI::Start(json{{"routes", routes}}.dump());
    ASSERT_TRUE(broken);
    Session run;
    // The provider starts even though a route is broken: the failure shows up in the log and not
    // in the result of provide.
    run.Start(Settings(**broken));
    if (c.sends) {
      auto m = run.Next();
      ASSERT_TRUE(m.Configuration);
      EXPECT_TRUE(Backends(m).empty());
    }
    // The other watcher may have sent before the run ended: whatever comes is taken.
    std::atomic<bool> done = false;
    // Receives in steps of 20 ms, so the thread notices done soon after it is set and the join
    // below can finish.
    std::thread drain([&] {
      while (!done) {
        (void)run.ch.RecvFor(std::chrono::milliseconds(20));
      }
    });
    run.lines->WaitFor(c.message);
    run.lines->WaitFor("error:Consul connection error ");
    // The retry must already be asleep on the test clock before the clock moves. Advancing earlier
    // could leave it waiting for a minute that has already been spent.
    run.clock.WaitForSleeps(1);
    run.clock.Advance(std::chrono::minutes(1));
    // The agent is still broken, so a second copy of the same error is the proof that the run was
    // started again.
    run.lines->WaitFor(c.message, 2);  // a new run
    done = true;
    drain.join();
  }
}

// Test certificates in files: a CA, the agent's certificate for 127.0.0.1 and a client's.
struct Certificates {
  // The CA is made first in the constructor, because the other two certificates point to it as
  // their issuer.
  test::tlsfixture::PEM ca, server, client;
  std::string dir, caFile, certFile, keyFile;

  Certificates() {
    using test::tlsfixture::CertSpec;
    ca = test::tlsfixture::MakeCertificate(CertSpec{.CommonName = "test CA", .CA = true});
    server = test::tlsfixture::MakeCertificate(
        CertSpec{.CommonName = "agent", .IPAddresses = {"127.0.0.1"}, .Issuer = &ca});
    client =
        test::tlsfixture::MakeCertificate(CertSpec{.CommonName = "korvane-client", .Issuer = &ca});
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/consulcatalog-tls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/cas").c_str(), 0700);
    caFile = Write("ca.pem", ca.Cert);
    // The same CA goes into a directory of its own, since CONSUL_CAPATH names a directory and
    // CONSUL_CACERT a file.
    Write("cas/ca.pem", ca.Cert);
    certFile = Write("client.pem", client.Cert);
    keyFile = Write("client.key", client.Key);
  }
  ~Certificates() { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
};

TEST(ConsulCatalogWatchTest, TheEnvironmentChangesTheRequests) {
  const Certificates certs;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool tls = false;           // the agent speaks https
    bool clientCA = false;      // and asks for a client certificate
    bool endpoint = true;       // Endpoint names the agent
    bool stale = false;         // the Stale setting
    bool sectionTLS = false;    // the section's TLS, with the CA
    std::string header, value;  // a header every request carries
    std::string clientCert;     // the certificate the agent saw
    bool reaches = true;        // whether the agent sees any request
  };
  // Named here because two places need it: the case that sends it and the log check that ends each
  // case which reaches the agent.
  const std::string token = "s3cret-token";
  const std::vector<Case> cases = {
      {.name = "CONSUL_HTTP_ADDR names the agent when Endpoint is empty",
       .env = {{"CONSUL_HTTP_ADDR", "@"}},
       .endpoint = false},
      {.name = "Endpoint wins over CONSUL_HTTP_ADDR", .env = {{"CONSUL_HTTP_ADDR", "127.0.0.1:1"}}},
      {.name = "CONSUL_HTTP_TOKEN as X-Consul-Token, never logged",
       .env = {{"CONSUL_HTTP_TOKEN", token}},
       .header = "X-Consul-Token",
       .value = token},
      {.name = "CONSUL_HTTP_AUTH as basic credentials",
       .env = {{"CONSUL_HTTP_AUTH", "user:pw"}},
       .header = "Authorization",
       .value = "Basic " + base::base64::StdEncoding.EncodeToString("user:pw")},
      {.name = "stale reads exactly when Stale is set", .stale = true},
      {.name = "CONSUL_HTTP_SSL with CONSUL_CACERT",
       .env = {{"CONSUL_HTTP_SSL", "true"}, {"CONSUL_CACERT", certs.caFile}},
       .tls = true},
      {.name = "CONSUL_CAPATH",
       .env = {{"CONSUL_HTTP_SSL", "1"}, {"CONSUL_CAPATH", certs.dir + "/cas"}},
       .tls = true},
      {.name = "verification against the system roots fails",
       .env = {{"CONSUL_HTTP_SSL", "true"}},
       .tls = true,
       .reaches = false},
      {.name = "CONSUL_HTTP_SSL_VERIFY=false accepts any certificate",
       .env = {{"CONSUL_HTTP_SSL", "true"}, {"CONSUL_HTTP_SSL_VERIFY", "false"}},
       .tls = true},
      {.name = "CONSUL_TLS_SERVER_NAME is the name checked",
       .env = {{"CONSUL_HTTP_SSL", "true"},
               {"CONSUL_CACERT", certs.caFile},
               {"CONSUL_TLS_SERVER_NAME", "other.test"}},
       .tls = true,
       .reaches = false},
      {.name = "CONSUL_CLIENT_CERT and CONSUL_CLIENT_KEY",
       .env = {{"CONSUL_HTTP_SSL", "true"},
               {"CONSUL_CACERT", certs.caFile},
               {"CONSUL_CLIENT_CERT", certs.certFile},
               {"CONSUL_CLIENT_KEY", certs.keyFile}},
       .tls = true,
       .clientCA = true,
       .clientCert = "korvane-client"},
      {.name = "the section's TLS replaces the environment's and turns to https",
       .env = {{"CONSUL_CACERT", "/nonexistent/ca.pem"}},
       .tls = true,
       .clientCA = true,
       .sectionTLS = true,
       .clientCert = "korvane-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::fakeapi::Listen listen;
    // Without these fields the agent speaks plain http. ClientCA is filled just for the cases that
    // expect a client certificate.
    if (c.tls) {
      listen.TLSCert = certs.server.Cert;
      listen.TLSKey = certs.server.Key;
      listen.ClientCA = c.clientCA ? certs.ca.Cert : "";
    }
    auto fake = StartAgent(
        {{"web", json::array()}}, json::array(),
        {{"web", json::array({Instance("web", "10.0.0.1", 80, Passing("web"))})}}, true, listen);
    Session run;
    run.env = c.env;
    // "@" stands for the agent's address, which is not known until the fake has started, after the
    // table of cases was built.
    if (auto addr = run.env.find("CONSUL_HTTP_ADDR");
        addr != run.env.end() && addr->second == "@") {
      addr->second = fake->Addr();
    }
    Provider p = Settings(*fake);
    p.Trace = true;
    p.Stale = c.stale;
    if (!c.endpoint) {
      p.Endpoint = "";
    }
    if (c.sectionTLS) {
      // The section takes the PEM text itself, where the environment variables name files. In this
      // case CONSUL_CACERT names a file that does not exist, so the run succeeds only if the
      // section's settings are used in its place.
      p.TLS =
          types::ClientTLS{.CA = certs.ca.Cert, .Cert = certs.client.Cert, .Key = certs.client.Key};
    }
    run.Start(p);
    // A failed verification ends the TLS handshake before any HTTP is sent, so the agent has no
    // request on record and the sign to wait for is the logged error.
    if (!c.reaches) {
      run.lines->WaitFor("error:Consul connection error ");
      EXPECT_TRUE(fake->Requests().empty());
      continue;
    }
    EXPECT_EQ(Backends(run.Next()), (Names{"backend-web"}));
    auto requests = fake->Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& line : requests) {
      json r = json::parse(line);
      // Compared in both directions: the parameter must be on each request when Stale is set and
      // on none when it is not.
      EXPECT_EQ(r["query"].contains("stale"), c.stale) << line;
      if (!c.header.empty()) {
        EXPECT_EQ(r["headers"].value(c.header, ""), c.value) << line;
      }
      EXPECT_EQ(r.contains("tls"), c.tls) << line;
      if (!c.clientCert.empty()) {
        EXPECT_EQ(r["tls"]["clientCert"], c.clientCert) << line;
      }
    }
    // Runs with Trace on, so trace output is searched for the token as well.
    EXPECT_EQ(run.lines->Dump().find(token), std::string::npos);
  }
}

TEST(ConsulCatalogWatchTest, TheWatchersEndWhenThePoolStopsInTheMiddleOfAWait) {
  auto fake = StartAgent({{"web", json::array()}}, Passing("web"),
                         {{"web", json::array({Instance("web", "10.0.0.1", 80, Passing("web"))})}});
  Session run;
  run.Start(Settings(*fake));
  // Takes the two start messages, one from each watcher, so that both can move on to their next
  // poll.
  run.Next();
  run.Next();
  WaitForPollAt(*fake, "/v1/catalog/services", "catalog", 1);
  WaitForPollAt(*fake, "/v1/health/state/any", "health", 1);
  // Both polls wait 15 s on the agent; the stop does not.
  auto started = std::chrono::steady_clock::now();
  run.pool->Stop();
  // The polls have only just begun their 15 s, so a stop that waited for them would go past this
  // ten-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  for (const auto& r : Requests(*fake, "/v1/catalog/services")) {
    // The first read carries no index and so is not a long poll; the wait is checked on the
    // requests that do.
    if (r["query"].contains("index")) {
      EXPECT_EQ(r["query"]["wait"], "15s");
    }
  }
}

TEST(ConsulCatalogWatchTest, InitChecksTheClientSettings) {
  {
    Session run;
    run.env = {{"CONSUL_HTTP_SSL", "true"}, {"CONSUL_CACERT", "/nonexistent/ca.pem"}};
    Provider p;
    p.Endpoint = "127.0.0.1:1";
    // With SSL on, the CA file is read during init, so a missing file fails here and not at the
    // first request.
    EXPECT_FALSE(run.Init(p));
    base::Chan<types::ConfigMessage> ch;
    EXPECT_FALSE(p.provide(ch, *run.pool, run.clock));  // not initialised
  }
  // A credential for a plain-http agent elsewhere than on loopback: a warning, without the
  // credential (nothing is dialled).
  for (const std::string var : {"CONSUL_HTTP_TOKEN", "CONSUL_HTTP_AUTH"}) {
    SCOPED_TRACE(var);
    Session run;
    // One value suits both variables: it is a plain token for the first and a user with a password
    // for the second.
    run.env = {{var, "user:s3cret"}};
    Provider p;
    p.Endpoint = "10.0.0.1:8500";
    ASSERT_TRUE(run.Init(p));
    EXPECT_EQ(
        run.lines->Count("warning:credentials are sent in clear text to http://10.0.0.1:8500"), 1u);
    // The whole log is searched, not just the warning, so the secret must not turn up in any other
    // line of init either.
    EXPECT_EQ(run.lines->Dump().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::provider::consulcatalog
