// The deprecated version-1 configuration of Docker records, compared as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvane/provider/docker/provider.h"
#include "korvane/provider/docker/view.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "platform/reflect/json.h"

namespace korvane::provider::docker {
namespace {

using json = nlohmann::json;

// Checks the step from container labels to finished configuration on records built in memory,
// without a Docker daemon. Container makes a record with one bridge address and one port unless
// told otherwise, while Server and Frontend produce the expected JSON with the default values
// filled in, so a case spells out only what differs. The first test runs a table of cases through
// buildConfiguration and compares JSON and log lines. The other two call the label readers, the
// function map and the filter directly. Log recorders are created before the calls whose lines
// they check.
dockerData Container(std::string name, std::map<std::string, std::string> labels,
                     std::string ip = "172.17.0.2", std::vector<std::string> ports = {"80/tcp"}) {
  dockerData d;
  // Docker reports container names with a leading slash. The slash shows up in the expected log
  // lines ("/app") but not in the generated names ("server-h").
  d.Name = "/" + name;
  d.ServiceName = d.Name;
  d.Labels.insert(labels.begin(), labels.end());
  // An empty address leaves the record without any network, which the "noport" record in the
  // filter test uses.
  if (!ip.empty()) {
    d.NetworkSettings.Networks["bridge"] = networkData{.Name = "bridge", .Addr = ip, .ID = "n1"};
  }
  for (const auto& p : ports) {
    // The port is known but has no host binding. A case that needs one sets it afterwards, as
    // "bound" does.
    d.NetworkSettings.Ports[p] = {};
  }
  return d;
}

// In nlohmann::json a braced list whose elements are all pairs starting with a string becomes an
// object; other lists become arrays.
json Server(std::string url, int weight = 1) { return {{"url", url}, {"weight", weight}}; }

// Holds the values a record gets with no labels for them: host header passed on, priority 0, no
// basic auth. The explicit json::array() matters, because empty braces would give null and the
// comparison would fail.
json Frontend(std::string backend, std::string route, std::string rule) {
  return {{"backend", backend},
          {"passHostHeader", true},
          {"priority", 0},
          {"basicAuth", json::array()},
          {"routes", {{route, {{"rule", rule}}}}}};
}

// Matches a part of any recorded line, so "error:" accepts any error message while a longer text
// pins the exact wording.
bool Logged(const testutil::RecordLogs& logs, std::string_view part) {
  for (const auto& line : logs.Lines()) {
    if (line.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(DockerConfigV1Test, EdgeCases) {
  // A null want and an empty object are different outcomes. Dropping all containers still renders
  // a configuration, which marshals to {}; null means that rendering itself failed.
  struct Case {
    std::string name;
    std::string domain;
    bool useBindPortIP;
    std::vector<dockerData> containers;
    json want;           // null: no configuration
    std::string logged;  // a line the build logs, when not empty
  };
  auto bound = Container("bound", {{"korvane.frontend.rule", "Host:b"}}, "172.17.0.9", {});
  bound.NetworkSettings.Ports["80/tcp"] = {{"0.0.0.0", "8080"}};
  // Only web has a port label. With no korvane.port and no exposed port, nothing can fill in for
  // api, and that drops the whole record, web included.
  auto emptyPorts = Container("two",
                              {{"korvane.web.port", "80"},
                               {"korvane.web.frontend.rule", "Host:web"},
                               {"korvane.api.frontend.rule", "Host:api"}},
                              "172.17.0.2", {});
  // Generated names can be traced by hand. backend-app-app-web is container app, its default
  // backend app and service web. In the shared backend case b comes last and sets no method, so
  // a's drr gives way to wrr, yet both stay as servers.
  const std::vector<Case> cases = {
      {"one service: its own backend and frontend, named after the service backend",
       "example.org",
       false,
       {Container("app", {{"korvane.web.port", "8080"},
                          {"korvane.web.frontend.rule", "Host:web.example"}})},
       {{"backends",
         {{"backend-app-app-web",
           {{"servers", {{"service-0", Server("http://172.17.0.2:8080")}}}}}}},
        {"frontends",
         {{"frontend-app-app-web",
           Frontend("backend-app-app-web", "service-web", "Host:web.example")}}}},
       ""},
      {"the same container without a domain has no record-level rule: dropped",
       "",
       false,
       {Container("app", {{"korvane.web.port", "8080"},
                          {"korvane.web.frontend.rule", "Host:web.example"}})},
       json::object(),
       "debug:Filtering container with empty frontend rule /app"},
      {"port labels for one of two services and no port map: dropped",
       "example.org",
       false,
       {emptyPorts},
       json::object(),
       "debug:Filtering container without port and no korvane.<serviceName>.port or korvane.port "
       "labels /two : port service labels missing, please use korvane.port as default value or "
       "define all port service labels"},
      {"compose labels and no domain: the rule keeps its final dot; server named after the record",
       "",
       false,
       {Container("shop_api.1",
                  {{"com.docker.compose.service", "api"}, {"com.docker.compose.project", "shop"}},
                  "fd00::2")},
       {{"backends",
         {{"backend-api-shop",
           {{"servers", {{"server-shop_api-1", Server("http://fd00::2:80")}}}}}}},
        {"frontends",
         {{"frontend-Host-api-shop-0",
           Frontend("backend-api-shop", "route-frontend-Host-api-shop-0", "Host:api.shop.")}}}},
       ""},
      {"the deprecated sticky label; backend options from the last record",
       "example.org",
       false,
       {Container("a",
                  {{"korvane.backend", "shared"}, {"korvane.backend.loadbalancer.method", "drr"}}),
        Container("b",
                  {{"korvane.backend", "shared"},
                   {"korvane.backend.loadbalancer.sticky", "true"},
                   {"korvane.backend.circuitbreaker.expression", "NetworkErrorRatio() > 0.5"},
                   {"korvane.backend.maxconn.amount", "5"},
                   {"korvane.backend.maxconn.extractorfunc", "client.ip"}},
                  "172.17.0.3")},
       {{"backends",
         {{"backend-shared",
           {{"servers",
             {{"server-a", Server("http://172.17.0.2:80")},
              {"server-b", Server("http://172.17.0.3:80")}}},
            {"circuitBreaker", {{"expression", "NetworkErrorRatio() > 0.5"}}},
            {"loadBalancer", {{"method", "wrr"}, {"sticky", true}}},
            {"maxConn", {{"amount", 5}, {"extractorFunc", "client.ip"}}}}}}},
        {"frontends",
         {{"frontend-Host-a-example-org-0",
           Frontend("backend-shared", "route-frontend-Host-a-example-org-0", "Host:a.example.org")},
          {"frontend-Host-b-example-org-1",
           Frontend("backend-shared", "route-frontend-Host-b-example-org-1",
                    "Host:b.example.org")}}}},
       "warning:Deprecated configuration found: korvane.backend.loadbalancer.sticky. Please use "
       "korvane.backend.loadbalancer.stickiness."},
      {"an empty frame-deny label: an empty headers table; other header labels written",
       "",
       false,
       {Container(
            "h", {{"korvane.frontend.rule", "Host:h"}, {"korvane.frontend.headers.frameDeny", ""}}),
        Container("i", {{"korvane.frontend.rule", "Host:i"},
                        {"korvane.frontend.headers.SSLRedirect", "true"},
                        {"korvane.frontend.headers.STSSeconds", "60"},
                        {"korvane.frontend.headers.allowedHosts", "a.example, b.example"},
                        {"korvane.frontend.headers.customRequestHeaders",
                         "x-one: 1 || broken || X-Two:2"}})},
       {{"backends",
         {{"backend-h", {{"servers", {{"server-h", Server("http://172.17.0.2:80")}}}}},
          {"backend-i", {{"servers", {{"server-i", Server("http://172.17.0.2:80")}}}}}}},
        {"frontends",
         {{"frontend-Host-h-0",
           [] {
             json f = Frontend("backend-h", "route-frontend-Host-h-0", "Host:h");
             // The empty label is enough to open the headers table, but the has-function treats ""
             // as missing, so no frameDeny entry is written into it.
             f["headers"] = json::object();
             return f;
           }()},
          {"frontend-Host-i-1",
           [] {
             json f = Frontend("backend-i", "route-frontend-Host-i-1", "Host:i");
             // "x-one: 1 || broken || X-Two:2" is split at "||", trimmed, and its names put into
             // canonical form, so x-one becomes X-One. The part without a colon is skipped with a
             // warning and does not cost the other two. STSSeconds arrives as the number 60, not
             // as text.
             f["headers"] = {{"customRequestHeaders", {{"X-One", "1"}, {"X-Two", "2"}}},
                             {"allowedHosts", {"a.example", "b.example"}},
                             {"sslRedirect", true},
                             {"stsSeconds", 60}};
             return f;
           }()}}}},
       "warning:Could not load \"korvane.frontend.headers.customRequestHeaders\": [ broken ], "
       "skipping..."},
      {"UseBindPortIP takes the binding's host IP even 0.0.0.0, and keeps the container's port",
       "",
       true,
       {bound},
       {{"backends",
         {{"backend-bound", {{"servers", {{"server-bound", Server("http://0.0.0.0:80")}}}}}}},
        {"frontends",
         {{"frontend-Host-b-0", Frontend("backend-bound", "route-frontend-Host-b-0", "Host:b")}}}},
       ""},
      {"a label value holding a quote, a newline and a table header: no configuration",
       "",
       false,
       {Container("x", {{"korvane.frontend.rule", "Host:a\"\n[frontends.evil]\nbackend = \"x"}})},
       nullptr,
       "error:"},
      {"a service name that would close its key: no configuration",
       "example.org",
       false,
       {Container("x", {{"korvane.a\"b.port", "80"}, {"korvane.a\"b.frontend.rule", "Host:a"}})},
       nullptr,
       "error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps a line logged by an earlier case from satisfying this
    // one.
    testutil::RecordLogs logs;
    Provider p;
    // The containers in the table carry no korvane.enable label, so without this they would be
    // filtered out as disabled.
    p.ExposedByDefault = true;
    p.TemplateVersion = 1;
    p.Domain = c.domain;
    p.UseBindPortIP = c.useBindPortIP;
    auto configuration = buildConfiguration(p, c.containers);
    // Comes before the null check, so that cases without a configuration have their log line
    // verified too.
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(logs, c.logged)) << testing::PrintToString(logs.Lines());
    }
    if (c.want.is_null()) {
      EXPECT_FALSE(configuration);
      continue;
    }
    // Must be an ASSERT, since the next line dereferences the pointer. A failure here also ends
    // the test, leaving the remaining cases unrun.
    ASSERT_TRUE(configuration);
    // Comparing parsed values instead of text makes the order of keys and the spacing irrelevant.
    json got = json::parse(*reflect::MarshalJSON(*configuration));
    EXPECT_EQ(got, c.want) << got.dump(1);
  }
}

// Sets the same properties on the record and on its services, to show the lookup order: the
// service's label, then the record's, then the default passed in.
TEST(DockerConfigV1Test, ServiceLabelsAndFunctionMap) {
  auto d = Container("app", {{"korvane.port", "81"},
                             {"korvane.backend", "main"},
                             {"korvane.protocol", "https"},
                             {"korvane.frontend.passHostHeader", "false"},
                             {"korvane.web.port", "8080"},
                             {"korvane.web.backend", "front"},
                             {"korvane.web.frontend.passHostHeader", "yes"},
                             {"korvane.web.frontend.entryPoints", "http, https"},
                             {"korvane.web.frontend.redirect.regex", "^a"},
                             {"korvane.web.frontend.redirect.replacement", "b"},
                             {"korvane.api.protocol", ""},
                             {"korvane.api.weight", "x"}});
  // web has six labels but is listed once, and record-level labels such as
  // korvane.frontend.passHostHeader do not make "frontend" a service.
  EXPECT_EQ(getServiceNamesV1(d), (std::vector<std::string>{"api", "web"}));
  // A backend label on the service takes the place of the record's, giving app-front. Without one,
  // the name joins container, record backend and service: app-main-api.
  EXPECT_EQ(getServiceBackendNameV1(d, "web"), "app-front");
  EXPECT_EQ(getServiceBackendNameV1(d, "api"), "app-main-api");
  EXPECT_EQ(getServicePortV1(d, "web"), "8080");
  // api has no port label, so korvane.port supplies 81.
  EXPECT_EQ(getServicePortV1(d, "api"), "81");
  // A property set empty stays empty; an unreadable one falls back to the record's label.
  EXPECT_EQ(v1::serviceString(d, "api", "protocol", "http"), "");
  EXPECT_EQ(v1::serviceString(d, "web", "protocol", "http"), "https");
  // "x" is not a number and the record has no korvane.weight either, so the lookup ends at the
  // default 1.
  EXPECT_EQ(v1::serviceInt(d, "api", "weight", 1), 1);
  // "yes" is not accepted as a boolean. The record's "false" is used next and wins over the
  // default true.
  EXPECT_FALSE(v1::serviceBool(d, "web", "frontend.passHostHeader", true));
  EXPECT_EQ(v1::serviceList(d, "web", "frontend.entryPoints"),
            (reflect::List<std::string>{"http", "https"}));
  EXPECT_TRUE(hasServiceRedirectV1(d, "web"));
  EXPECT_FALSE(hasServiceRedirectV1(d, "api"));
  EXPECT_FALSE(hasServiceRedirectV1(d, "none"));
  // No error, although api lacks a port label, because korvane.port covers it.
  EXPECT_FALSE(checkServiceLabelPortV1(d));

  auto bad = Container("bad", {{"korvane.web.port", "eighty"}, {"korvane.web.frontend.rule", "H"}});
  ASSERT_TRUE(checkServiceLabelPortV1(bad));
  EXPECT_EQ(checkServiceLabelPortV1(bad)->Message(),
            "strconv.Atoi: parsing \"eighty\": invalid syntax");

  // Binding only stores the settings and the context, so an empty provider and context are enough
  // to count the entries.
  EXPECT_EQ(funcMapV1(Provider{}, {}).size(), 89u);
}

TEST(DockerConfigV1Test, FilterMessages) {
  testutil::RecordLogs logs;
  Provider p;
  // The "ok" container has no rule label. Its rule is derived with the help of the domain, and an
  // empty rule would get it filtered.
  p.Domain = "example.org";
  p.Constraints.push_back(types::Constraint{"tag", true, "red"});
  // Carries the red tag so that its health is the only reason left to reject it.
  auto unhealthy = Container("sick", {{"korvane.enable", "true"}, {"korvane.tags", "red"}});
  unhealthy.Health = "starting";
  EXPECT_FALSE(containerFilterV1(p, Container("off", {})));
  EXPECT_FALSE(containerFilterV1(p, Container("blue", {{"korvane.enable", "true"}})));
  EXPECT_FALSE(containerFilterV1(p, unhealthy));
  // This record has no red tag either, yet the port message is the one logged, so the port check
  // comes before the constraints.
  EXPECT_FALSE(containerFilterV1(
      p, Container("noport", {{"korvane.enable", "true"}, {"korvane.port", "x"}}, "", {})));
  // One matching tag out of "red, blue" satisfies the constraint.
  EXPECT_TRUE(containerFilterV1(
      p, Container("ok", {{"korvane.enable", "true"}, {"korvane.tags", "red, blue"}})));
  // Compares the full list in order: four rejections give one line each, and the accepted
  // container adds none.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "debug:Filtering disabled container /off",
                "debug:Container /blue pruned by 'tag==red' constraint",
                "debug:Filtering unhealthy or starting container /sick",
                "debug:Filtering container without port and no korvane.port label /noport : "
                "strconv.Atoi: parsing \"x\": invalid syntax"}));
}

}  // namespace
}  // namespace korvane::provider::docker
