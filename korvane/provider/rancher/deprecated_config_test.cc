// The deprecated version-1 configuration of Rancher services, compared as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/rancher/provider.h"
#include "platform/reflect/json.h"

namespace korvane::provider::rancher {
namespace {

using nlohmann::json;

// Runs services through buildConfiguration with the template version set to 1 and compares the
// whole result as JSON, so default values such as weight and priority are checked as well. The
// second test calls the version-1 filter directly and then builds a configuration to provoke the
// message about the old sticky label. Log recorders are created before the calls whose messages
// they must hold.
rancherData Service(std::string name, label::Labels labels, std::vector<std::string> containers) {
  return rancherData{std::move(name), std::move(labels), std::move(containers), "healthy",
                     "active"};
}

// The expected frontend of a service without frontend options, with the default values written
// out. The name is passed without its prefix: "Host-b-s-d" gives the route key
// "route-frontend-Host-b-s-d".
json Frontend(std::string name, std::string backend, std::string rule) {
  // A braced list whose items are all pairs starting with a string becomes a JSON object. The
  // empty array has to be spelled out, because empty braces would not produce one.
  return {{"backend", backend},
          {"passHostHeader", true},
          {"priority", 0},
          {"basicAuth", json::array()},
          {"routes", {{"route-frontend-" + name, {{"rule", rule}}}}}};
}

// Looks for part of a line, so a caller can pass a full message or just the level prefix "error:".
bool Logged(const testutil::RecordLogs& logs, std::string_view part) {
  for (const auto& line : logs.Lines()) {
    if (line.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Table of complete configurations, including the two inputs that must give none.
TEST(RancherConfigV1Test, EdgeCases) {
  struct Case {
    std::string name;
    std::string domain;
    std::vector<rancherData> services;
    json want;  // null: no configuration
  };
  const std::vector<Case> cases = {
      {"an empty address is still a server; IPv6 without brackets; the domain label not read",
       "example.org",
       {Service("Web/Shop", {{"korvane.port", "80"}, {"korvane.domain", "other.org"}},
                {"", "fd00::1"})},
       {{"backends",
         {{"backend-Web-Shop",
           {{"servers",
             {{"server-0", {{"url", "http://:80"}, {"weight", 1}}},
              {"server-1", {{"url", "http://fd00::1:80"}, {"weight", 1}}}}}}}}},
        {"frontends",
         {{"frontend-Host-web-shop-example-org",
           Frontend("Host-web-shop-example-org", "backend-Web-Shop",
                    "Host:web.shop.example.org")}}}}},
      {"no domain: the rule ends with a dot; no address and no option: no backend table",
       "",
       {Service("web/shop", {{"korvane.port", "80"}}, {})},
       {{"frontends",
         {{"frontend-Host-web-shop",
           Frontend("Host-web-shop", "backend-web-shop", "Host:web.shop.")}}}}},
      {"every option of the whole service's labels",
       "",
       {Service("web/shop",
                {{"korvane.port", "8080"},
                 {"korvane.protocol", "https"},
                 {"korvane.weight", "3"},
                 {"korvane.backend", "api"},
                 {"korvane.frontend.rule", "Host:api.example"},
                 {"korvane.frontend.priority", "7"},
                 {"korvane.frontend.passHostHeader", "false"},
                 {"korvane.frontend.entryPoints", "http, https"},
                 {"korvane.frontend.auth.basic", "u:p"},
                 {"korvane.frontend.redirect.entryPoint", "https"},
                 {"korvane.backend.circuitbreaker.expression", "LatencyAtQuantileMS(50.0) > 50"},
                 {"korvane.backend.loadbalancer.sticky", "true"},
                 {"korvane.backend.loadbalancer.stickiness", "true"},
                 {"korvane.backend.loadbalancer.stickiness.cookieName", "c"},
                 {"korvane.backend.maxconn.amount", "10"},
                 {"korvane.backend.maxconn.extractorfunc", "client.ip"}},
                {"10.0.0.1"})},
       {{"backends",
         {{"backend-api",
           {{"servers", {{"server-0", {{"url", "https://10.0.0.1:8080"}, {"weight", 3}}}}},
            {"circuitBreaker", {{"expression", "LatencyAtQuantileMS(50.0) > 50"}}},
            {"loadBalancer",
             {{"method", "wrr"}, {"sticky", true}, {"stickiness", {{"cookieName", "c"}}}}},
            {"maxConn", {{"amount", 10}, {"extractorFunc", "client.ip"}}}}}}},
        {"frontends",
         {{"frontend-Host-api-example",
           {{"entryPoints", {"http", "https"}},
            {"backend", "backend-api"},
            {"routes", {{"route-frontend-Host-api-example", {{"rule", "Host:api.example"}}}}},
            {"priority", 7},
            {"basicAuth", {"u:p"}},
            {"redirect", {{"entryPoint", "https"}}}}}}}}},
      {"without a port label the service is left out; a later backend of the same name wins",
       "d",
       {Service("a/s", {{"korvane.frontend.rule", "Host:a"}}, {"10.0.0.1"}),
        Service("b/s", {{"korvane.port", "80"}, {"korvane.backend", "x"}}, {"10.0.0.2"}),
        Service("c/s", {{"korvane.port", "81"}, {"korvane.backend", "x"}}, {"10.0.0.3"})},
       {{"backends",
         {{"backend-x",
           {{"servers", {{"server-0", {{"url", "http://10.0.0.3:81"}, {"weight", 1}}}}}}}}},
        {"frontends",
         {{"frontend-Host-b-s-d", Frontend("Host-b-s-d", "backend-x", "Host:b.s.d")},
          {"frontend-Host-c-s-d", Frontend("Host-c-s-d", "backend-x", "Host:c.s.d")}}}}},
      {"a label value holding a quote, a newline and a table header: no configuration",
       "",
       {Service("a/s",
                {{"korvane.port", "80"},
                 {"korvane.frontend.rule", "Host:a\"\n[frontends.evil]\nbackend = \"x"}},
                {"10.0.0.1"})},
       nullptr},
      {"a bare value that is no number: no configuration",
       "",
       {Service("a/s", {{"korvane.port", "80\"]\n[backends.evil"}}, {"10.0.0.1"})},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder lives for one case, so an error logged by an earlier case cannot satisfy the
    // check below.
    testutil::RecordLogs logs;
    Provider p;
    // None of the services in the table has an enable label, so they depend on this default to be
    // exposed.
    p.ExposedByDefault = true;
    // Selects the version-1 path behind the same buildConfiguration call that version 2 uses.
    p.TemplateVersion = 1;
    p.Domain = c.domain;
    auto configuration = p.buildConfiguration(c.services);
    // A null expectation requires both an unset result and a logged error. The rest of the loop is
    // then skipped, because there is nothing to marshal.
    if (c.want.is_null()) {
      EXPECT_FALSE(configuration);
      EXPECT_TRUE(Logged(logs, "error:"));
      continue;
    }
    ASSERT_TRUE(configuration);
    // Comparing parsed JSON makes key order and whitespace irrelevant.
    json got = json::parse(*reflect::MarshalJSON(*configuration));
    json want = c.want;
    // A configuration without backends may be written as an empty object or with the key left out.
    // Adding the empty object to both sides makes the two forms equal, which the case without
    // addresses relies on.
    if (!want.contains("backends")) {
      want["backends"] = json::object();
    }
    if (!got.contains("backends")) {
      got["backends"] = json::object();
    }
    // On a mismatch the actual document is printed with indentation, so it can be read against the
    // table.
    EXPECT_EQ(got, want) << got.dump(1);
  }
}

TEST(RancherConfigV1Test, FilterAndStickyMessages) {
  testutil::RecordLogs logs;
  Provider p;
  p.ExposedByDefault = true;
  // The label is present but empty, which must be handled like a missing port and logged with the
  // same message.
  EXPECT_FALSE(p.serviceFilterV1(Service("a/s", {{"korvane.port", ""}}, {})));
  // This service has a port, so it gets past the port check and is refused because of its enable
  // label.
  EXPECT_FALSE(
      p.serviceFilterV1(Service("b/s", {{"korvane.port", "80"}, {"korvane.enable", "false"}}, {})));
  // No container address is needed to pass the filter.
  EXPECT_TRUE(p.serviceFilterV1(Service("c/s", {{"korvane.port", "80"}}, {})));
  EXPECT_TRUE(Logged(logs, "debug:Filtering service a/s without korvane.port label"));
  EXPECT_TRUE(Logged(logs, "debug:Filtering disabled service b/s"));

  // The filter calls above did not depend on the template version, but buildConfiguration chooses
  // its path by it.
  p.TemplateVersion = 1;
  // The sticky warning comes from the function that reads the label for the template, not from the
  // filter, so a full build is needed to trigger it. The label is deprecated but still accepted,
  // hence the assertion that a configuration exists.
  ASSERT_TRUE(p.buildConfiguration(
      {Service("c/s", {{"korvane.port", "80"}, {"korvane.backend.loadbalancer.sticky", "true"}},
               {"10.0.0.1"})}));
  EXPECT_TRUE(Logged(logs,
                     "warning:Deprecated configuration found: korvane.backend.loadbalancer.sticky. "
                     "Please use korvane.backend.loadbalancer.stickiness."));
}

}  // namespace
}  // namespace korvane::provider::rancher
