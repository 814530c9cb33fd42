// The deprecated version-1 configuration of ECS instances, compared as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvane/provider/ecs/provider.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "platform/reflect/json.h"

namespace korvane::provider::ecs {
namespace {

using nlohmann::json;

// Fills an instance much as listInstances does, but takes the name and ID whole and leaves
// containerDefinition null, so these tests suit only readers that need the labels, ports, address
// and state.
ecsInstance Instance(std::string name, std::string id, label::Labels labels,
                     std::vector<portMapping> ports, std::string ip = "10.0.0.1") {
  ecsInstance i;
  i.Name = std::move(name);
  i.ID = std::move(id);
  i.KorvaneLabels = std::move(labels);
  i.machine = machine{"running", std::move(ip), std::move(ports)};
  return i;
}

// A weight of 1 is what a server gets without a usable "korvane.weight": the third case gives that
// label no value and still expects 1, while the first expects 4 from its second instance.
json Server(std::string url, int weight = 1) { return {{"url", url}, {"weight", weight}}; }

// The frontend expected when no frontend option but the rule has a value. The comparison is exact,
// so written defaults must be listed: priority 0 and an empty basicAuth appear, entry points do
// not. The fourth case spells its frontend out, and there a passHostHeader of false shows as a
// missing key.
json Frontend(std::string group, std::string rule) {
  return {{"backend", "backend-" + group},
          {"passHostHeader", true},
          {"priority", 0},
          {"basicAuth", json::array()},
          {"routes", {{"route-frontend-" + group, {{"rule", rule}}}}}};
}

TEST(ECSConfigV1Test, EdgeCases) {
  struct Case {
    std::string name;
    std::string domain;
    std::vector<ecsInstance> instances;
    json want;  // null: no configuration
  };
  // Keys keep the group name as it is, while the default rule rewrites it: "shop_web" gives
  // "backend-shop_web" but "Host:shop-web.ecs.local". Balancer and health-check options come from
  // a group's first instance, yet the weight is read for each server. In the fourth case
  // "korvane.port" 8443 selects the mapping {8443, 30443}, so the URL carries host port 30443, and
  // "korvane.domain" wins over the provider's domain.
  const std::vector<Case> cases = {
      {"group options from the first instance only; tags and constraints not read",
       "ecs.local",
       {Instance("shop_web", "aaaaaaaaaaaa",
                 {{"korvane.backend.loadbalancer.method", "drr"},
                  {"korvane.backend.loadbalancer.stickiness", "true"},
                  {"korvane.backend.loadbalancer.stickiness.cookieName", "c"},
                  {"korvane.backend.healthcheck.path", "/health"},
                  {"korvane.backend.healthcheck.interval", "5s"},
                  {"korvane.tags", "blue"}},
                 {{80, 32768}}),
        Instance("shop_web", "bbbbbbbbbbbb",
                 {{"korvane.backend.loadbalancer.method", "wrr"},
                  {"korvane.backend.healthcheck.path", "/other"},
                  {"korvane.weight", "4"}},
                 {{80, 32769}}, "10.0.0.2")},
       {{"backends",
         {{"backend-shop_web",
           {{"servers",
             {{"server-shop_webaaaaaaaaaaaa", Server("http://10.0.0.1:32768")},
              {"server-shop_webbbbbbbbbbbbb", Server("http://10.0.0.2:32769", 4)}}},
            {"loadBalancer", {{"method", "drr"}, {"stickiness", {{"cookieName", "c"}}}}},
            {"healthCheck", {{"path", "/health"}, {"interval", "5s"}}}}}}},
        {"frontends", {{"frontend-shop_web", Frontend("shop_web", "Host:shop-web.ecs.local")}}}}},
      {"two instances sharing korvane.backend: one group, one frontend from the first",
       "",
       {Instance("a", "000000000001",
                 {{"korvane.backend", "Api"}, {"korvane.frontend.rule", "Host:first"}},
                 {{80, 31001}}),
        Instance("b", "000000000002",
                 {{"korvane.backend", "Api"}, {"korvane.frontend.rule", "Host:second"}},
                 {{80, 31002}}, "10.0.0.2")},
       {{"backends",
         {{"backend-Api",
           {{"servers",
             {{"server-a000000000001", Server("http://10.0.0.1:31001")},
              {"server-b000000000002", Server("http://10.0.0.2:31002")}}},
            {"loadBalancer", {{"method", "wrr"}}}}}}},
        {"frontends", {{"frontend-Api", Frontend("Api", "Host:first")}}}}},
      {"labels without a value count as absent; no domain: the rule ends with a dot",
       "",
       {Instance("Web", "000000000001",
                 {{"korvane.backend", ""},
                  {"korvane.frontend.rule", ""},
                  {"korvane.weight", ""},
                  {"korvane.frontend.passHostHeader", ""},
                  {"korvane.backend.healthcheck.path", ""},
                  {"korvane.backend.loadbalancer.method", ""}},
                 {{80, 31001}})},
       {{"backends",
         {{"backend-Web",
           {{"servers", {{"server-Web000000000001", Server("http://10.0.0.1:31001")}}},
            {"loadBalancer", {{"method", "wrr"}}}}}}},
        {"frontends", {{"frontend-Web", Frontend("Web", "Host:web.")}}}}},
      {"frontend readers of the instance; the domain label",
       "ecs.local",
       {Instance("web", "000000000001",
                 {{"korvane.domain", "example.org"},
                  {"korvane.frontend.priority", "5"},
                  {"korvane.frontend.passHostHeader", "false"},
                  {"korvane.frontend.entryPoints", "http, https"},
                  {"korvane.frontend.auth.basic", "u:p"},
                  {"korvane.backend.loadbalancer.sticky", "true"},
                  {"korvane.protocol", "https"},
                  {"korvane.port", "8443"}},
                 {{8443, 30443}})},
       {{"backends",
         {{"backend-web",
           {{"servers", {{"server-web000000000001", Server("https://10.0.0.1:30443")}}},
            {"loadBalancer", {{"method", "wrr"}, {"sticky", true}}}}}}},
        {"frontends",
         {{"frontend-web",
           {{"backend", "backend-web"},
            {"entryPoints", {"http", "https"}},
            {"priority", 5},
            {"basicAuth", {"u:p"}},
            {"routes", {{"route-frontend-web", {{"rule", "Host:web.example.org"}}}}}}}}}}},
      {"a label value holding a quote, a newline and a table header: no configuration",
       "",
       {Instance("web", "000000000001",
                 {{"korvane.frontend.rule", "Host:a\"\n[frontends.evil]\nbackend = \"x"}},
                 {{80, 31001}})},
       nullptr},
      {"a group name that would close its key: no configuration",
       "",
       {Instance("web", "000000000001", {{"korvane.backend", "x\".servers.y]\n[z"}},
                 {{80, 31001}})},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveProvider p;
    // The cases carry no "korvane.enable" label, so without this the filter would drop their
    // instances as disabled.
    p.ExposedByDefault = true;
    p.TemplateVersion = 1;
    p.Domain = c.domain;
    // No instance has a tag "red" (the first one has "blue"), so the expected configurations can
    // appear only if version 1 leaves constraints unread.
    p.Constraints.push_back(types::Constraint{"tag", true, "red"});
    auto configuration = p.buildConfiguration(c.instances);
    if (c.want.is_null()) {
      EXPECT_FALSE(configuration);
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
    // ends the whole test, and the remaining cases do not run.
    ASSERT_TRUE(configuration) << configuration.error().Message();
    // Parsing the output back compares values, so key order and spacing do not count, but a
    // missing or additional key does.
    json got = json::parse(*reflect::MarshalJSON(*configuration));
    EXPECT_EQ(got, c.want) << got.dump(1);
  }
}

// The log lines are compared in call order, one for each rejection. They also fix the order of the
// checks: a and c lack the enable label too, yet are reported for the port and the address, so the
// enable label is looked at after both.
TEST(ECSConfigV1Test, Filter) {
  testutil::RecordLogs logs;
  LiveProvider p;
  // Enabled and with a port, so that its state alone can cause the rejection.
  auto stopped = Instance("b", "000000000002", {{"korvane.enable", "true"}}, {{80, 1}});
  stopped.machine.state = "STOPPED";
  EXPECT_FALSE(p.filterInstanceV1(Instance("a", "000000000001", {{"korvane.port", ""}}, {})));
  EXPECT_FALSE(p.filterInstanceV1(stopped));
  EXPECT_FALSE(p.filterInstanceV1(Instance("c", "000000000003", {}, {{80, 1}}, "")));
  // Neither a label nor ExposedByDefault, left at its default here, enables this one.
  EXPECT_FALSE(p.filterInstanceV1(Instance("d", "000000000004", {}, {{80, 1}})));
  // A "korvane.port" label with a value makes up for the missing port mapping, which the empty one
  // of instance a did not. Acceptance logs nothing, hence four lines for five calls.
  EXPECT_TRUE(p.filterInstanceV1(
      Instance("e", "000000000005", {{"korvane.enable", "true"}, {"korvane.port", "80"}}, {})));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "debug:Filtering ecs instance without port a (000000000001)",
                "debug:Filtering ecs instance in an incorrect state b (000000000002) (state = "
                "STOPPED)",
                "debug:Filtering ecs instance without an ip address c (000000000003)",
                "debug:Filtering disabled ecs instance d (000000000004)"}));
}

}  // namespace
}  // namespace korvane::provider::ecs
