// The version-2 configuration of Rancher services: filter, segments, names, rules and servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/rancher/provider.h"

namespace korvane::provider::rancher {
namespace {

// Checks how lists of service records become the version-2 configuration, calling the provider
// directly with no Rancher server involved. The tests build records through one factory whose
// default health and state pass the health filter, so a row spells these out just where they
// matter. The records then go to buildConfiguration or serviceFilter, and the resulting maps, the
// verdict or the recorded log lines are compared. Tests that read log lines create the recorder
// before the calls they observe.
rancherData Service(std::string name, label::Labels labels, std::vector<std::string> containers,
                    std::string health = "healthy", std::string state = "active") {
  return rancherData{std::move(name), std::move(labels), std::move(containers), std::move(health),
                     std::move(state)};
}

// One expected frontend together with the backend it points to. Backends are reached through their
// frontend, so a backend that no listed frontend names is not compared.
struct Want {
  std::string frontend;
  std::string backend;  // the frontend's backend
  std::string rule;
  std::map<std::string, std::string> servers;  // of that backend: name -> url
};

// Runs whole configurations from a table. A rejected service is expected to leave an empty
// frontend map, not a missing configuration.
TEST(RancherConfigTest, EdgeCases) {
  struct Case {
    std::string name;
    std::string domain;
    std::vector<rancherData> services;
    std::vector<Want> want;  // every frontend, in name order
  };
  const std::vector<Case> cases = {
      {"no korvane label: one default segment without a port, rejected",
       "",
       {Service("web/shop", {{"other", "x"}}, {"10.0.0.1"})},
       {}},
      {"empty domain: no trailing dot",
       "",
       {Service("Web/Shop", {{"korvane.port", "80"}}, {"10.0.0.1"})},
       {{"frontend-Host-web-shop",
         "backend-Web-Shop",
         "Host:web.shop",
         {{"server-0", "http://10.0.0.1:80"}}}}},
      {"domain from the provider, then from the label",
       "example.com",
       {Service("a/s", {{"korvane.port", "80"}}, {"10.0.0.1"}),
        Service("b/s", {{"korvane.port", "81"}, {"korvane.domain", "other.org"}}, {"10.0.0.2"})},
       {{"frontend-Host-a-s-example-com",
         "backend-a-s",
         "Host:a.s.example.com",
         {{"server-0", "http://10.0.0.1:80"}}},
        {"frontend-Host-b-s-other-org",
         "backend-b-s",
         "Host:b.s.other.org",
         {{"server-0", "http://10.0.0.2:81"}}}}},
      {"segments without backend labels repeat the service name; each needs a port",
       "",
       {Service("web/shop",
                {{"korvane.admin.port", "8080"},
                 {"korvane.admin.frontend.rule", "Host:admin"},
                 {"korvane.api.port", "9090"},
                 {"korvane.api.backend", "api"},
                 {"korvane.api.frontend.rule", "Host:api"}},
                {"10.0.0.1"})},
       {{"frontend-web-shop-api",
         "backend-web-shop-api",
         "Host:api",
         {{"server-0", "http://10.0.0.1:9090"}}},
        {"frontend-web-shop-web-shop-admin",
         "backend-web-shop-web-shop-admin",
         "Host:admin",
         {{"server-0", "http://10.0.0.1:8080"}}}}},
      {"a segment without port rejects the service",
       "",
       {Service("web/shop", {{"korvane.admin.port", "8080"}, {"korvane.api.backend", "api"}},
                {"10.0.0.1"})},
       {}},
      {"server positions count skipped addresses; IPv6 in brackets; protocol and weight",
       "",
       {Service("web/shop",
                {{"korvane.port", "443"}, {"korvane.protocol", "https"}, {"korvane.weight", "5"}},
                {"", "10.0.0.2", "fd00::1"})},
       {{"frontend-Host-web-shop",
         "backend-web-shop",
         "Host:web.shop",
         {{"server-1", "https://10.0.0.2:443"}, {"server-2", "https://[fd00::1]:443"}}}}},
      {"colliding frontend names: the last stored stays",
       "",
       {Service("a/s", {{"korvane.port", "80"}, {"korvane.frontend.rule", "Host:same"}},
                {"10.0.0.1"}),
        Service("b/s", {{"korvane.port", "80"}, {"korvane.frontend.rule", "Host:same"}},
                {"10.0.0.2"})},
       {{"frontend-Host-same", "backend-b-s", "Host:same", {{"server-0", "http://10.0.0.2:80"}}}}},
      {"a bad port value rejects",
       "",
       {Service("a/s", {{"korvane.port", "eighty"}}, {"10.0.0.1"})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p;
    // No service in the table carries an enable label, so without this default all of them would
    // be filtered out.
    p.ExposedByDefault = true;
    p.Domain = c.domain;
    auto configuration = p.buildConfiguration(c.services);
    // An ASSERT leaves the whole test function, so the remaining cases do not run after a failure
    // here.
    ASSERT_TRUE(configuration);
    std::vector<std::string> frontendNames;
    for (const auto& [name, f] : configuration->Frontends) {
      frontendNames.push_back(name);
    }
    // The expected names are taken in table order and compared with the map's iteration order, so
    // a row with several frontends must list them sorted by name.
    std::vector<std::string> wantNames;
    for (const auto& w : c.want) {
      wantNames.push_back(w.frontend);
    }
    EXPECT_EQ(frontendNames, wantNames);
    for (const auto& w : c.want) {
      auto f = configuration->Frontends.find(w.frontend);
      ASSERT_NE(f, configuration->Frontends.end());
      ASSERT_TRUE(f->second);
      EXPECT_EQ(f->second->Backend, w.backend);
      // The size is asserted first because the next two checks dereference begin().
      ASSERT_EQ(f->second->Routes.size(), 1u);
      // The route key repeats the full frontend name, prefix included: "frontend-Host-web-shop"
      // has the route "route-frontend-Host-web-shop".
      EXPECT_EQ(f->second->Routes.begin()->first, "route-" + w.frontend);
      EXPECT_EQ(f->second->Routes.begin()->second.Rule, w.rule);
      auto b = configuration->Backends.find(w.backend);
      ASSERT_NE(b, configuration->Backends.end());
      ASSERT_TRUE(b->second);
      // Reducing the servers to name and URL lets one comparison catch a missing, an extra and a
      // wrongly numbered server.
      std::map<std::string, std::string> servers;
      for (const auto& [name, s] : b->second->Servers) {
        servers[name] = s.URL;
      }
      EXPECT_EQ(servers, w.servers);
    }
  }
}

// Checks the filter's verdict alone. The rows have no container addresses and several still pass,
// so a service without addresses is not filtered for that reason.
TEST(RancherConfigTest, ServiceFilter) {
  struct Case {
    std::string name;
    rancherData service;
    bool exposedByDefault;
    bool healthFilter;
    bool want;
  };
  const label::Labels port = {{"korvane.port", "80"}};
  // Adds the port label that the filter requires. insert keeps keys already present, so a port
  // given by a row itself would win over the shared one.
  auto with = [&](label::Labels extra) {
    extra.insert(port.begin(), port.end());
    return extra;
  };
  // The three booleans of a row are exposedByDefault, healthFilter and the expected verdict. With
  // the health filter on, an empty health and an empty state both pass, but the state "running"
  // does not, although containerFilter accepts that same word for a container.
  const std::vector<Case> cases = {
      {"exposed by default", Service("a/s", port, {}), true, false, true},
      {"not exposed by default", Service("a/s", port, {}), false, false, false},
      {"enabled by label", Service("a/s", with({{"korvane.enable", "true"}}), {}), false, false,
       true},
      {"disabled by label", Service("a/s", with({{"korvane.enable", "false"}}), {}), true, false,
       false},
      {"unhealthy passes without the filter", Service("a/s", port, {}, "unhealthy"), true, false,
       true},
      {"unhealthy", Service("a/s", port, {}, "unhealthy"), true, true, false},
      {"updating-healthy", Service("a/s", port, {}, "updating-healthy"), true, true, true},
      {"upgrading service passes", Service("a/s", port, {}, "healthy", "upgrading"), true, true,
       true},
      {"inactive", Service("a/s", port, {}, "healthy", "inactive"), true, true, false},
      {"no health (metadata)", Service("a/s", port, {}, "", "running"), true, true, false},
      {"no health, no state", Service("a/s", port, {}, "", ""), true, true, true},
      {"constraint fails", Service("a/s", with({{"korvane.tags", "blue"}}), {}), true, false,
       false},
      {"constraint passes", Service("a/s", with({{"korvane.tags", "red, blue"}}), {}), true, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.ExposedByDefault = c.exposedByDefault;
    p.EnableServiceHealthFilter = c.healthFilter;
    // The row's name switches the constraint on, so renaming such a row changes what it tests.
    // With tag==red the tag list "red, blue" passes, since one matching tag is enough, and "blue"
    // fails.
    if (c.name.starts_with("constraint")) {
      p.Constraints.push_back(types::Constraint{"tag", true, "red"});
    }
    EXPECT_EQ(p.serviceFilter(c.service), c.want);
  }
}

// Pins the exact wording of the filter messages, the port error and the printed form of a record.
TEST(RancherConfigTest, FilterMessagesAndStringForm) {
  testutil::RecordLogs logs;
  Provider p;
  p.ExposedByDefault = true;
  p.Constraints.push_back(types::Constraint{"tag", true, "red"});
  // The label creates a segment "x" that has no port. The message names that segment and not the
  // constraint, although the service has no tags either.
  EXPECT_FALSE(p.serviceFilter(Service("a/s", {{"korvane.x.backend", "b"}}, {})));
  EXPECT_FALSE(p.serviceFilter(Service("b/s", {{"korvane.port", "80"}}, {})));
  // Other log lines may be recorded as well, so the filter messages are picked out before their
  // number and order are compared.
  std::vector<std::string> filtering;
  for (const auto& line : logs.Lines()) {
    if (line.find("Filtering") != std::string::npos) {
      filtering.push_back(line);
    }
  }
  EXPECT_EQ(filtering,
            (std::vector<std::string>{"debug:Filtering service a/s x without korvane.port label",
                                      "debug:Filtering service b/s with constraint tag==red"}));
  // Calling error() presumes that the check failed, which the non-numeric port "x" ensures.
  EXPECT_EQ(
      checkSegmentPort({{"korvane.port", "x"}}, "web").error().Message(),
      R"(invalid port value "x" for the segment "web": strconv.Atoi: parsing "x": invalid syntax)");
  EXPECT_EQ(Service("w/s", {{"a", "1"}}, {"10.0.0.1", "10.0.0.2"}, "healthy", "active").String(),
            "{name:w/s, labels:map[a:1], containers: [10.0.0.1 10.0.0.2], health: healthy, "
            "state: active}");
}

// Feeds rule labels holding a quote, a line break or a table header. The expected outcome is no
// configuration plus a logged error, rather than extra tables in the result.
TEST(RancherConfigTest, LabelValueThatWouldBreakTheDocumentGivesNoConfiguration) {
  for (const std::string value : {"Host:a\"", "Host:a\n[frontends.evil]", "[[tls]]\"\n"}) {
    SCOPED_TRACE(value);
    // A new recorder for each value keeps an error logged for an earlier value from satisfying the
    // check for a later one.
    testutil::RecordLogs logs;
    Provider p;
    p.ExposedByDefault = true;
    auto configuration = p.buildConfiguration(
        {Service("a/s", {{"korvane.port", "80"}, {"korvane.frontend.rule", value}}, {"10.0.0.1"})});
    EXPECT_FALSE(configuration);
    bool logged = false;
    for (const auto& line : logs.Lines()) {
      logged = logged || line.starts_with("error:");
    }
    EXPECT_TRUE(logged);
  }
}

// Having no services is a valid result: the optional is set and both maps are empty, unlike the
// unset optional that stands for a failure.
TEST(RancherConfigTest, EmptyEnvironmentGivesAnEmptyConfiguration) {
  Provider p;
  auto configuration = p.buildConfiguration({});
  ASSERT_TRUE(configuration);
  EXPECT_TRUE(configuration->Backends.empty());
  EXPECT_TRUE(configuration->Frontends.empty());
}

// A service with a port but no container still gets its backend entry, so its frontend has
// something to refer to. Version 1 differs here: its tests expect no backend table in the same
// situation.
TEST(RancherConfigTest, BackendWithoutAddressOrOptionIsItsBareTable) {
  Provider p;
  p.ExposedByDefault = true;
  auto configuration = p.buildConfiguration({Service("a/s", {{"korvane.port", "80"}}, {})});
  ASSERT_TRUE(configuration);
  auto b = configuration->Backends.find("backend-a-s");
  ASSERT_NE(b, configuration->Backends.end());
  ASSERT_TRUE(b->second);
  EXPECT_TRUE(b->second->Servers.empty());
  // Options without labels stay unset instead of being filled with default objects.
  EXPECT_FALSE(b->second->LoadBalancer);
  EXPECT_FALSE(b->second->CircuitBreaker);
}

}  // namespace
}  // namespace korvane::provider::rancher
