// The version-2 configuration of Marathon applications: filters, segments, names, rules, ports,
// hosts and servers; the readiness checker on a test clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/marathon/provider.h"
#include "platform/clients/marathon/marathon.h"

namespace korvane::provider::marathon {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// The state is the one that taskFilter lets through. StartedAt stays unset, which matters only to
// tests with a readiness checker.
Task Running(std::string id, std::string host, std::vector<int> ports,
             std::vector<std::string> ips = {}) {
  Task t;
  t.ID = std::move(id);
  t.Host = std::move(host);
  t.State = "TASK_RUNNING";
  t.Ports = std::move(ports);
  t.IPAddresses = std::move(ips);
  return t;
}

// Passing {} as labels leaves them unset, so LabelsOf falls back to its empty map. Networks and
// the IP address flag keep their defaults, which puts the application in host mode: its servers
// use the task's host.
Application App(std::string id, std::optional<::marathon::Labels> labels, std::vector<Task> tasks) {
  Application a;
  a.ID = std::move(id);
  a.Labels = std::move(labels);
  a.Tasks = std::move(tasks);
  return a;
}

// Backend -> server name -> "url weight"; frontend -> backend, route "name rule", priority.
json Summary(const std::optional<types::Configuration>& c) {
  // Null sets a failed render apart from a configuration with no entries, which gives two empty
  // objects.
  if (!c) {
    return nullptr;
  }
  json out = {{"backends", json::object()}, {"frontends", json::object()}};
  for (const auto& [name, backend] : c->Backends) {
    json servers = json::object();
    for (const auto& [serverName, server] : backend->Servers) {
      servers[serverName] = server.URL + " " + std::to_string(server.Weight);
    }
    out["backends"][name] = servers;
  }
  for (const auto& [name, frontend] : c->Frontends) {
    json entry = {{"backend", frontend->Backend}};
    for (const auto& [routeName, route] : frontend->Routes) {
      // A frontend with several routes would show only the last one here; the cases expect one
      // each.
      entry["route"] = routeName + " " + route.Rule;
    }
    // Zero is left out, so a case names a priority only when a label sets one.
    if (frontend->Priority != 0) {
      entry["priority"] = frontend->Priority;
    }
    out["frontends"][name] = entry;
  }
  return out;
}

// Builds the expected entry of a frontend without a priority; cases with one spell the object out.
json Frontend(const std::string& backend, const std::string& route) {
  return {{"backend", backend}, {"route", route}};
}

// Each case changes a provider with fixed defaults, builds the configuration and compares its
// summary as a whole, so an extra backend or frontend fails as well as a missing one. The log
// check is looser: it looks for the given texts and ignores other lines.
TEST(MarathonConfiguration, EdgeCases) {
  struct Case {
    std::string name;
    // Runs after the defaults are set, so a case states only what differs from them.
    std::function<void(Provider&)> settings;
    std::vector<Application> apps;
    json want;
    std::vector<std::string> logs;  // each held by some log line
  };
  auto none = [](Provider&) {};
  auto hidden = [](Provider& p) { p.ExposedByDefault = false; };
  Application container = App("/c", {}, {Running("t1", "h1", {80}, {"10.0.0.1"})});
  container.Networks = std::vector<::marathon::Network>{{"container"}};
  // Index 2 counts from zero and picks 10.0.0.3.
  Application threeIPs = App("/ips", ::marathon::Labels{{"korvane.ipAddressIdx", "2"}},
                             {Running("t1", "h1", {80}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"})});
  // No networks are set, so this flag is what turns host mode off and brings the addresses into
  // play.
  threeIPs.HasIPAddress = true;
  Application outOfRange = threeIPs;
  // Index 3 is one past the last of three addresses, so the task yields an error and no server.
  outOfRange.Labels = ::marathon::Labels{{"korvane.ipAddressIdx", "3"}};
  Application noIndex = threeIPs;
  // Without the label the choice among three addresses is open, which is a different error from an
  // index out of range.
  noIndex.Labels.reset();
  Task staging = Running("t2", "h2", {81});
  // Any state but TASK_RUNNING is filtered out. The application itself stays and shows up as a
  // backend without servers.
  staging.State = "TASK_STAGING";
  Application v6 = App("/v6", {}, {Running("t1", "fd00::1", {80})});

  const std::vector<Case> cases = {
      {"an unlabelled application",
       none,
       {App("/shop/web", {}, {Running("t1", "h", {31000})})},
       {{"backends", {{"backend-shop-web", {{"server-shop-web-t1", "http://h:31000 1"}}}}},
        {"frontends",
         {{"frontend-shop-web",
           Frontend("backend-shop-web", "route-host-shop-web Host:shop-web.marathon.localhost")}}}},
       {}},
      {"groups as sub-domains, IPv6 in brackets",
       [](Provider& p) { p.GroupsAsSubDomains = true; },
       {App("/shop/web", {}, {Running("t1", "fd00::1", {80})})},
       {{"backends", {{"backend-shop-web", {{"server-shop-web-t1", "http://[fd00::1]:80 1"}}}}},
        {"frontends",
         {{"frontend-shop-web",
           Frontend("backend-shop-web", "route-host-shop-web Host:web.shop.marathon.localhost")}}}},
       {}},
      {"not exposed by default: only an enabled application, \"yes\" does not parse",
       hidden,
       {App("/on", ::marathon::Labels{{"korvane.enable", "true"}}, {Running("t1", "h", {80})}),
        App("/yes", ::marathon::Labels{{"korvane.enable", "yes"}}, {Running("t1", "h", {80})})},
       {{"backends", {{"backend-on", {{"server-on-t1", "http://h:80 1"}}}}},
        {"frontends",
         {{"frontend-on", Frontend("backend-on", "route-host-on Host:on.marathon.localhost")}}}},
       {"Filtering disabled Marathon application /yes"}},
      {"a shared backend: the servers of both, the frontend of the first",
       none,
       {App("/a", ::marathon::Labels{{"korvane.backend", "shared"}}, {Running("t1", "h1", {80})}),
        App("/b", ::marathon::Labels{{"korvane.backend", "shared"}}, {Running("t1", "h2", {81})})},
       {{"backends",
         {{"backendshared",
           {{"server-a-t1", "http://h1:80 1"}, {"server-b-t1", "http://h2:81 1"}}}}},
        {"frontends",
         {{"frontend-a", Frontend("backendshared", "route-host-a Host:a.marathon.localhost")}}}},
       {}},
      {"two segments without a default one, each with the unsegmented labels",
       none,
       {App("/app",
            ::marathon::Labels{{"korvane.a.port", "8080"},
                               {"korvane.b.portIndex", "1"},
                               {"korvane.frontend.priority", "5"}},
            {Running("t1", "h", {80, 90})})},
       {{"backends",
         {{"backend-app-service-a", {{"server-app-t1-service-a", "http://h:8080 1"}}},
          {"backend-app-service-b", {{"server-app-t1-service-b", "http://h:90 1"}}}}},
        {"frontends",
         {{"frontend-app-service-a",
           {{"backend", "backend-app-service-a"},
            {"route", "route-host-app-service-a Host:a.app.marathon.localhost"},
            {"priority", 5}}},
          {"frontend-app-service-b",
           {{"backend", "backend-app-service-b"},
            {"route", "route-host-app-service-b Host:b.app.marathon.localhost"},
            {"priority", 5}}}}}},
       {}},
      {"a port index beyond the ports: the server with an empty port",
       none,
       {App("/p", ::marathon::Labels{{"korvane.portIndex", "1"}}, {Running("t1", "h", {80})})},
       {{"backends", {{"backend-p", {{"server-p-t1", "http://h: 1"}}}}},
        {"frontends",
         {{"frontend-p", Frontend("backend-p", "route-host-p Host:p.marathon.localhost")}}}},
       {"index 1 must be within range (0, 0)",
        "Marathon task t1 from application /p has an illegal configuration"}},
      {"an explicit port of zero or not a number",
       none,
       {App("/z", ::marathon::Labels{{"korvane.port", "0"}}, {Running("t1", "h", {80})}),
        App("/n", ::marathon::Labels{{"korvane.port", "eighty"}}, {Running("t1", "h", {80})})},
       {{"backends",
         {{"backend-n", {{"server-n-t1", "http://h: 1"}}},
          {"backend-z", {{"server-z-t1", "http://h: 1"}}}}},
        {"frontends",
         {{"frontend-n", Frontend("backend-n", "route-host-n Host:n.marathon.localhost")},
          {"frontend-z", Frontend("backend-z", "route-host-z Host:z.marathon.localhost")}}}},
       {"explicitly specified port 0 must be larger than zero"}},
      {"three task addresses: the index picks one; out of range or absent, no server",
       none,
       {threeIPs, outOfRange, noIndex},
       {{"backends", {{"backend-ips", {{"server-ips-t1", "http://10.0.0.3:80 1"}}}}},
        {"frontends",
         {{"frontend-ips",
           Frontend("backend-ips", "route-host-ips Host:ips.marathon.localhost")}}}},
       {"cannot use IP address index to select from 3 task IP addresses for Marathon "
        "application /ips on task t1",
        "found 3 task IP addresses but missing IP address index for Marathon application /ips "
        "on task t1"}},
      {"no kept task: the backend table, its frontend and route; staging never serves",
       none,
       {App("/idle", {}, {staging})},
       {{"backends", {{"backend-idle", json::object()}}},
        {"frontends",
         {{"frontend-idle",
           Frontend("backend-idle", "route-host-idle Host:idle.marathon.localhost")}}}},
       {}},
      {"a container network without an address record uses the task address",
       none,
       {container},
       {{"backends", {{"backend-c", {{"server-c-t1", "http://10.0.0.1:80 1"}}}}},
        {"frontends",
         {{"frontend-c", Frontend("backend-c", "route-host-c Host:c.marathon.localhost")}}}},
       {}},
      {"the task host is forced",
       [](Provider& p) { p.ForceTaskHostname = true; },
       {container},
       {{"backends", {{"backend-c", {{"server-c-t1", "http://h1:80 1"}}}}},
        {"frontends",
         {{"frontend-c", Frontend("backend-c", "route-host-c Host:c.marathon.localhost")}}}},
       {}},
      {"load-balancer compatibility: the group as a tag, the virtual host as the rule",
       [](Provider& p) {
         // This flag is what makes both HAPROXY labels count: the group as a tag, the virtual host
         // as the rule.
         p.MarathonLBCompatibility = true;
         // With no domain, "Host:lb.io" can come only from the virtual host label.
         p.Domain = "";
         // "/lb" has the tag "external" and passes. "/internal" has only "internal", so it is
         // pruned, and the log shows the constraint as key, operator and pattern: "tag==external".
         p.Constraints.push_back(types::Constraint{"tag", true, "external"});
       },
       {App("/lb", ::marathon::Labels{{"HAPROXY_GROUP", "external"}, {"HAPROXY_0_VHOST", "lb.io"}},
            {Running("t1", "h", {80})}),
        App("/internal", ::marathon::Labels{{"HAPROXY_GROUP", "internal"}},
            {Running("t1", "h", {80})})},
       {{"backends", {{"backend-lb", {{"server-lb-t1", "http://h:80 1"}}}}},
        {"frontends", {{"frontend-lb", Frontend("backend-lb", "route-host-lb Host:lb.io")}}}},
       {"Filtering Marathon application /internal pruned by \"tag==external\" constraint"}},
      {"scheduler constraints as tags",
       [](Provider& p) {
         // Without this flag the scheduler constraints are not turned into tags, and "/u" would be
         // pruned like "/free".
         p.FilterMarathonConstraints = true;
         // The pattern has to be written in the joined form, with a colon between the parts.
         p.Constraints.push_back(types::Constraint{"tag", true, "hostname:UNIQUE"});
       },
       {[] {
          Application a = App("/u", {}, {Running("t1", "h", {80})});
          // Gives "/u" the tag "hostname:UNIQUE". "/free" has no tags at all, so it cannot meet a
          // constraint that must match.
          a.Constraints = {{"hostname", "UNIQUE"}};
          return a;
        }(),
        App("/free", {}, {Running("t1", "h", {80})})},
       {{"backends", {{"backend-u", {{"server-u-t1", "http://h:80 1"}}}}},
        {"frontends",
         {{"frontend-u", Frontend("backend-u", "route-host-u Host:u.marathon.localhost")}}}},
       {}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps the lines of one case from satisfying the next.
    testutil::RecordLogs logs;
    Provider p;
    p.ExposedByDefault = true;
    p.Domain = "marathon.localhost";
    c.settings(p);
    // The null checker switches the readiness check off, so running tasks count at once.
    json got = Summary(p.buildConfiguration(c.apps, nullptr));
    // The case name and the indented JSON are printed only on failure.
    EXPECT_EQ(got, c.want) << c.name << "\n" << got.dump(1);
    for (const auto& want : c.logs) {
      EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr(want))) << c.name;
    }
  }
}

TEST(MarathonConfiguration, TheFunctionMapHasItsTwentySixEntries) {
  Provider p;
  // funcMap sets nine entries itself and takes the others from layout::SectionFunctions, so a
  // change in either place shows up here. A new entry that reuses a name replaces the old one and
  // leaves the count as it was.
  EXPECT_EQ(p.funcMap().size(), 26u);
}

// getFrontendRule returns the rule label unchanged, so such characters do reach the template. The
// render has to fail rather than give a document with a different structure.
TEST(MarathonConfiguration, ALabelThatWouldBreakTheDocumentFailsTheRender) {
  // A lone quote, a lone line break, and a text that would add a frontend table of its own.
  for (std::string value :
       {"Host:a\"b", "Host:a\nb", "Host:a\n[frontends.evil]\nbackend = \"x\""}) {
    testutil::RecordLogs logs;
    Provider p;
    p.ExposedByDefault = true;
    auto c = p.buildConfiguration({App("/web", ::marathon::Labels{{"korvane.frontend.rule", value}},
                                       {Running("t", "h", {80})})},
                                  nullptr);
    // The result is empty as a whole: the bad rule is not merely left out.
    EXPECT_FALSE(c) << value;
    EXPECT_THAT(logs.Lines(), ::testing::Contains(
                                  HasSubstr("Failed to render Marathon configuration template:")));
  }
}

// Version 1: services instead of segments, backend options from the application's labels.
TEST(MarathonConfigurationV1, EdgeCases) {
  // Unlike the version-2 cases, these vary only the domain, so a plain field takes the place of a
  // settings function.
  struct Case {
    std::string name;
    std::string domain;
    std::vector<Application> apps;
    json want;                      // null: no configuration
    std::vector<std::string> logs;  // each held by some log line
  };
  // The index 3 is out of range for three addresses. The dot in the task ID shows the normalising
  // of names: "t.1" gives "server-t-1".
  Application ips = App("/web", ::marathon::Labels{{"korvane.ipAddressIdx", "3"}},
                        {Running("t.1", "h", {80}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"})});
  ips.HasIPAddress = true;
  const std::vector<Case> cases = {
      {"an application without service labels: one backend, frontend and route",
       "d",
       {App("/web", {}, {Running("web.t1", "h1", {80})})},
       {{"backends", {{"backend-web", {{"server-web-t1", "http://h1:80 1"}}}}},
        {"frontends", {{"frontend-web", Frontend("backend-web", "route-host-web Host:web.d")}}}},
       {}},
      {"two services: their ports, names, rules and warnings",
       "d",
       {App("/app",
            ::marathon::Labels{{"korvane.web.port", "8080"},
                               {"korvane.api.portIndex", "1"},
                               {"korvane.api.port", "9090"},
                               {"korvane.api.frontend.priority", "4"},
                               {"korvane.bad.portIndex", "7"}},
            {Running("t1", "h1", {80, 81})})},
       {{"backends",
         {{"backend-app-service-api", {{"server-t1-service-api", "http://h1:9090 1"}}},
          {"backend-app-service-bad", {{"server-t1-service-bad", "http://h1: 1"}}},
          {"backend-app-service-web", {{"server-t1-service-web", "http://h1:8080 1"}}}}},
        {"frontends",
         {{"frontend-app-service-api",
           {{"backend", "backend-app-service-api"},
            {"route", "route-host-app-service-api Host:api.app.d"},
            {"priority", 4}}},
          {"frontend-app-service-bad",
           Frontend("backend-app-service-bad", "route-host-app-service-bad Host:bad.app.d")},
          {"frontend-app-service-web",
           Frontend("backend-app-service-web", "route-host-app-service-web Host:web.app.d")}}}},
       {"warning:Marathon task t1 from application /app (service: api) has both port and port "
        "index specified; port will take precedence",
        "warning:Marathon task t1 from application /app (service: bad) has an illegal "
        "configuration: no proper port available",
        "error:Unable to process ports for Marathon task t1 from application /app (service: "
        "bad): index 7 must be within range (0, 1)"}},
      {"two services naming one backend fail the render",
       "d",
       {App("/app",
            ::marathon::Labels{{"korvane.a.backend", "x"},
                               {"korvane.b.backend", "x"},
                               {"korvane.a.port", "80"},
                               {"korvane.b.port", "81"}},
            {Running("t1", "h1", {80})})},
       nullptr,
       {"error:Failed to render Marathon configuration template:"}},
      {"two applications naming one backend fail the render",
       "d",
       {App("/a", ::marathon::Labels{{"korvane.backend", "x"}}, {Running("a1", "h1", {80})}),
        App("/b", ::marathon::Labels{{"korvane.backend", "x"}}, {Running("b1", "h2", {80})})},
       nullptr,
       {"error:Failed to render Marathon configuration template:"}},
      {"a nested application with an empty domain: the final dot; korvane.domain not read",
       "",
       {App("/shop/web", ::marathon::Labels{{"korvane.domain", "x.org"}},
            {Running("t1", "h1", {80})})},
       {{"backends", {{"backend-shop-web", {{"server-t1", "http://h1:80 1"}}}}},
        {"frontends",
         {{"frontend-shop-web",
           Frontend("backend-shop-web", "route-host-shop-web Host:shop-web.")}}}},
       {}},
      {"a label named domain gives the rule's domain",
       "d",
       {App("/web", ::marathon::Labels{{"domain", "y.org"}}, {Running("t1", "h1", {80})})},
       {{"backends", {{"backend-web", {{"server-t1", "http://h1:80 1"}}}}},
        {"frontends",
         {{"frontend-web", Frontend("backend-web", "route-host-web Host:web.y.org")}}}},
       {}},
      {"an IP index out of range: an empty host",
       "d",
       {ips},
       {{"backends", {{"backend-web", {{"server-t-1", "http://:80 1"}}}}},
        {"frontends", {{"frontend-web", Frontend("backend-web", "route-host-web Host:web.d")}}}},
       {"error:Cannot use IP address index to select from 3 task IP addresses for Marathon "
        "application /web on task t.1"}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message of this round, the log checks included.
    SCOPED_TRACE(c.name);
    testutil::RecordLogs logs;
    Provider p;
    p.ExposedByDefault = true;
    p.Domain = c.domain;
    // Sends buildConfiguration to the version-1 builder.
    p.TemplateVersion = 1;
    // For the cases that expect a failed render, both sides are JSON null.
    EXPECT_EQ(Summary(p.buildConfiguration(c.apps, nullptr)), c.want);
    for (const auto& line : c.logs) {
      // Recorded lines begin with their level, as in "warning:" or "error:", so a text that
      // includes it checks the level too.
      EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr(line)));
    }
  }
}

// The web and api labels each define a service. The korvane.backend labels name no service and
// must show up in the backends of both.
TEST(MarathonConfigurationV1, BackendOptionsFromTheApplicationForEveryService) {
  testutil::RecordLogs logs;
  Provider p;
  p.ExposedByDefault = true;
  p.TemplateVersion = 1;
  auto c = p.buildConfiguration(
      {App("/app",
           ::marathon::Labels{
               {"korvane.web.port", "80"},
               {"korvane.api.port", "81"},
               {"korvane.backend.loadbalancer.sticky", "true"},
               {"korvane.backend.loadbalancer.stickiness", "true"},
               {"korvane.backend.maxconn.amount", "9"},
               {"korvane.backend.maxconn.extractorfunc", "client.ip"},
               {"korvane.backend.circuitbreaker.expression", "LatencyAtQuantileMS(50.0) > 50"},
               {"korvane.backend.healthcheck.path", "/health"}},
           {Running("t1", "h1", {80})})},
      nullptr);
  // Stops the test when the render fails, because the lines below dereference the result.
  ASSERT_TRUE(c);
  // Both services are checked for the same values, so an option that reached only one of them
  // would fail here.
  for (const char* name : {"backend-app-service-api", "backend-app-service-web"}) {
    SCOPED_TRACE(name);
    const auto& b = *c->Backends.at(name);
    ASSERT_TRUE(b.LoadBalancer);
    // No label sets the method, so "wrr" is the value used without one.
    EXPECT_EQ(b.LoadBalancer->Method, "wrr");
    EXPECT_TRUE(b.LoadBalancer->Sticky);
    ASSERT_TRUE(b.LoadBalancer->Stickiness);
    // Stickiness is switched on without a cookie label, so the name stays empty.
    EXPECT_EQ(b.LoadBalancer->Stickiness->CookieName, "");
    ASSERT_TRUE(b.MaxConn);
    EXPECT_EQ(b.MaxConn->Amount, 9);
    EXPECT_EQ(b.MaxConn->ExtractorFunc, "client.ip");
    ASSERT_TRUE(b.CircuitBreaker);
    EXPECT_EQ(b.CircuitBreaker->Expression, "LatencyAtQuantileMS(50.0) > 50");
    ASSERT_TRUE(b.HealthCheck);
    EXPECT_EQ(b.HealthCheck->Path, "/health");
  }
  int warnings = 0;
  for (const auto& line : logs.Lines()) {
    // Adds 1 for a line that holds the text and 0 for any other. Counting, unlike a search for one
    // match, also notices a warning that is repeated too often.
    warnings += line.find(
                    "Deprecated configuration found: korvane.backend.loadbalancer.sticky. "
                    "Please use korvane.backend.loadbalancer.stickiness.") != std::string::npos;
  }
  EXPECT_EQ(warnings, 2);  // once per backend table
  // The version-1 function map is counted on its own; it is separate from the 26 entries of
  // funcMap.
  EXPECT_EQ(p.funcMapV1().size(), 32u);
}

TEST(MarathonConfigurationV1, ALabelThatWouldBreakTheDocumentFailsTheRender) {
  // The text closes the quoted string it is put in, adds a table, and leaves its last quote open
  // for the template's own closing quote. Put in unescaped, it would still read as a well-formed
  // document.
  const std::string evil = "a\"\n[frontends.evil]\nbackend = \"x";
  // Each key brings its value to a different part of the configuration, so one that works shows
  // nothing about the others. The list covers application, service and backend labels, and the
  // plain "domain" label.
  for (const std::string key :
       {"korvane.protocol", "korvane.frontend.rule", "korvane.frontend.entryPoints",
        "korvane.frontend.auth.basic", "korvane.backend.loadbalancer.method",
        "korvane.web.frontend.rule", "domain", "korvane.backend.healthcheck.interval"}) {
    SCOPED_TRACE(key);
    testutil::RecordLogs logs;
    Provider p;
    p.ExposedByDefault = true;
    p.TemplateVersion = 1;
    ::marathon::Labels labels{{key, evil},
                              {"korvane.backend.loadbalancer.sticky", "true"},
                              {"korvane.backend.healthcheck.path", "/"}};
    // Each round has a single bad value, so a failure to reject it can be traced to the key named
    // above.
    EXPECT_FALSE(p.buildConfiguration({App("/web", labels, {Running("t", "h", {80})})}, nullptr));
    EXPECT_THAT(logs.Lines(), ::testing::Contains(
                                  HasSubstr("Failed to render Marathon configuration template:")));
  }
}

// A result for the task decides whatever its age. Without one, a task of a deploying application
// is held back until its window has passed: 10 s for a time-out of 0, 35 s for a time-out of 30.
// No deployment or no readiness check means ready at once.
TEST(MarathonReadiness, WindowsAndResults) {
  const base::Time now = base::UnixTime(1767225600);  // 2026-01-01T00:00:00Z
  struct Case {
    std::string name;
    size_t deployments;
    // An empty list is an application without readiness checks; a list holding 0 has one check
    // with a time-out of 0.
    std::vector<int64_t> timeouts;
    // Pairs of task ID and verdict. Only the entry for the task itself counts: "other" being ready
    // does not help "t1".
    std::vector<::marathon::ReadinessCheckResult> results;
    // The age is the distance to the fixed time above: 23:59:52 is 8 s old, 23:59:48 is 12 s old.
    // One case has fractions of a second, which must parse too.
    std::string startedAt;
    bool want;
  } cases[] = {
      {"no deployment", 0, {0}, {}, "2025-12-31T23:59:59Z", true},
      {"no readiness checks", 1, {}, {}, "2025-12-31T23:59:59Z", true},
      {"time-out 0: 8 s is within the 10 s window", 1, {0}, {}, "2025-12-31T23:59:52Z", false},
      {"time-out 0: 12 s is past it", 1, {0}, {}, "2025-12-31T23:59:48Z", true},
      {"time-out 30: 34 s is within 35 s", 1, {30}, {}, "2025-12-31T23:59:26Z", false},
      {"time-out 30: 36 s is past it", 1, {30}, {}, "2025-12-31T23:59:24.000Z", true},
      {"a result that is not ready, however old",
       1,
       {0},
       {{"other", true}, {"t1", false}},
       "2025-01-01T00:00:00Z",
       false},
      {"a ready result, however young", 1, {0}, {{"t1", true}}, "2025-12-31T23:59:59Z", true},
      {"an unparsable start time", 1, {0}, {}, "yesterday", false},
  };
  readinessChecker r;
  // The clock stands still during the loop, so the ages are exact and do not depend on how fast
  // the test runs.
  r.clock = std::make_shared<base::FakeClock>(now);
  // The checks below expect a log line for each verdict, the ready ones included.
  r.traceLogging = true;
  for (const auto& c : cases) {
    testutil::RecordLogs logs;
    Application app = App("/web", {}, {});
    app.Deployments = c.deployments;
    app.ReadinessCheckTimeouts = c.timeouts;
    app.ReadinessCheckResults = c.results;
    Task task = Running("t1", "h", {80});
    task.StartedAt = c.startedAt;
    EXPECT_EQ(r.Do(task, app), c.want) << c.name;
    // Stops the test before back() is called on an empty list, which would be undefined.
    ASSERT_FALSE(logs.Lines().empty()) << c.name;
    // A start time that cannot be parsed holds the task back and logs its own message, so it is
    // checked apart from the others.
    if (c.startedAt == "yesterday") {
      EXPECT_THAT(logs.Lines().back(),
                  HasSubstr("Failed to parse start-time yesterday of task t1 from application "
                            "/web"));
    } else {
      EXPECT_THAT(logs.Lines().back(), HasSubstr("Marathon readiness check: task t1 app /web"));
    }
  }
}

TEST(MarathonReadiness, OffUsesADeployingTaskAtOnceAndOnHoldsItBack) {
  Provider p;
  p.ExposedByDefault = true;
  Application app = App("/web", {}, {Running("t1", "h", {80})});
  // One second old on the fake clock, so the task is well within the 10 s window of a time-out of
  // 0, and no result is set that could decide earlier.
  app.Tasks[0].StartedAt = "2025-12-31T23:59:59Z";
  app.Deployments = 1;
  app.ReadinessCheckTimeouts = {0};
  readinessChecker r;
  r.clock = std::make_shared<base::FakeClock>(base::UnixTime(1767225600));
  testutil::RecordLogs logs;
  // The same task is judged twice, and only the checker differs: a null pointer lets it through, a
  // real one holds it back.
  EXPECT_TRUE(p.taskFilter(app.Tasks[0], app, nullptr));
  EXPECT_FALSE(p.taskFilter(app.Tasks[0], app, &r));
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains(HasSubstr("Filtering unready task t1 from application /web")));
  // Goes through the whole build to show that the checker is passed on to the task filter.
  auto c = p.buildConfiguration({app}, &r);
  ASSERT_TRUE(c);
  // Holding back the only task leaves the backend in place without servers. If the backend were
  // missing, at() would throw and the test would fail.
  EXPECT_TRUE(c->Backends.at("backend-web")->Servers.empty());
}

}  // namespace
}  // namespace korvane::provider::marathon
