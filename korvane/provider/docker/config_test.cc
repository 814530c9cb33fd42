/*
 * Runs hand-made Docker records through buildConfiguration and checks the frontends and backends
 * that come out. The main test is a table: container() makes the records, each case adjusts a new
 * Provider, and summary() flattens the result to JSON for comparison with the expected document.
 * Two further tests look at what the compact form leaves out, namely the sections built from
 * labels and the null result for labels that break the document. The last one calls the naming,
 * port and version helpers directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "korvane/provider/docker/provider.h"
#include "korvane/provider/log_recorder_test_util.h"

namespace korvane::provider::docker {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Gives Name and ServiceName the same leading slash, so the expected names also show that it gets
// stripped. The ports are exposed but have no bindings. An empty ip leaves the record without any
// network, and an empty port list leaves the port map empty.
dockerData container(std::string name, std::map<std::string, std::string> labels,
                     std::string ip = "172.17.0.2", std::vector<std::string> ports = {"80/tcp"}) {
  dockerData d;
  d.Name = "/" + name;
  d.ServiceName = d.Name;
  d.Labels.insert(labels.begin(), labels.end());
  if (!ip.empty()) {
    d.NetworkSettings.Networks["bridge"] = networkData{.Name = "bridge", .Addr = ip, .ID = "n1"};
  }
  for (const auto& p : ports) {
    d.NetworkSettings.Ports[p] = {};
  }
  return d;
}

// The configuration in a compact form: backend -> server URLs (and the server-name check),
// frontend -> {backend, rule, priority, passHostHeader, entryPoints}.
json summary(const std::shared_ptr<types::Configuration>& c) {
  // JSON null keeps a failed build apart from an empty one, which has two empty objects.
  if (!c) {
    return nullptr;
  }
  json out = {{"backends", json::object()}, {"frontends", json::object()}};
  for (const auto& [name, backend] : c->Backends) {
    json urls = json::array();
    for (const auto& [serverName, server] : backend->Servers) {
      EXPECT_TRUE(std::regex_match(serverName, std::regex("server-.+-[0-9a-f]{32}"))) << serverName;
      urls.push_back(server.URL + " " + std::to_string(server.Weight));
    }
    out["backends"][name] = urls;
  }
  for (const auto& [name, frontend] : c->Frontends) {
    json entry = {{"backend", frontend->Backend}};
    for (const auto& [routeName, route] : frontend->Routes) {
      // Holds a single route, so a second one would overwrite the first. The name is kept next to
      // the rule because it repeats the frontend's name.
      entry["route"] = routeName + " " + route.Rule;
    }
    // This and the next two fields appear only when they differ from their defaults of 0, true and
    // empty, so most cases need not mention them.
    if (frontend->Priority != 0) {
      entry["priority"] = frontend->Priority;
    }
    if (!frontend->PassHostHeader) {
      entry["passHostHeader"] = false;
    }
    if (!frontend->EntryPoints.empty()) {
      entry["entryPoints"] =
          std::vector<std::string>(frontend->EntryPoints.begin(), frontend->EntryPoints.end());
    }
    out["frontends"][name] = entry;
  }
  return out;
}

// The settings function changes a default Provider before the build. The name serves only to
// identify the case in a failure message.
struct Case {
  std::string name;
  std::function<void(Provider&)> settings;
  std::vector<dockerData> containers;
  json want;
};

TEST(DockerConfiguration, BuildsFrontendsAndBackendsFromLabels) {
  auto exposed = [](Provider& p) {
    p.ExposedByDefault = true;
    p.Domain = "docker.localhost";
  };
  // Without a domain a plain service name gives no Host rule, so a container needs compose labels
  // or its own rule to be kept.
  auto noDomain = [](Provider& p) { p.ExposedByDefault = true; };
  dockerData ipv6 = container("v6", {}, "fd00::2");
  // Passing no ports and then setting "80/tcp" by hand gives the port a host binding, which
  // container() cannot do.
  dockerData bound = container("bound", {}, "172.17.0.5", {});
  bound.NetworkSettings.Ports["80/tcp"] = {{"192.0.2.10", "32768"}};
  dockerData anyHost = container("anyhost", {}, "172.17.0.6", {});
  anyHost.NetworkSettings.Ports["80/tcp"] = {{"0.0.0.0", "32769"}};
  dockerData starting = container("starting", {});
  starting.Health = "starting";
  dockerData unhealthy = container("sick", {});
  unhealthy.Health = "unhealthy";
  dockerData healthy = container("fine", {});
  healthy.Health = "healthy";

  // The number that ends a frontend name counts kept containers only: "labelled" is third in its
  // list but gets 0, as the two before it are dropped. Segment names carry no number. The "twin"
  // container has two segments with port 80 and backend "same", so it gives two frontends on one
  // backend "twin-same", where the second server has the same name as the first and is skipped.
  std::vector<Case> cases = {
      {"default names and rule",
       exposed,
       {container("web", {})},
       {{"backends", {{"backend-web", {"http://172.17.0.2:80 1"}}}},
        {"frontends",
         {{"frontend-Host-web-docker-localhost-0",
           {{"backend", "backend-web"},
            {"route", "route-frontend-Host-web-docker-localhost-0 Host:web.docker.localhost"}}}}}}},
      {"empty domain without a rule drops the container",
       noDomain,
       {container("web", {})},
       {{"backends", json::object()}, {"frontends", json::object()}}},
      {"empty domain with compose labels",
       noDomain,
       {container("web",
                  {{"com.docker.compose.service", "api"}, {"com.docker.compose.project", "shop"}})},
       {{"backends", {{"backend-api-shop", {"http://172.17.0.2:80 1"}}}},
        {"frontends",
         {{"frontend-Host-api-shop-0",
           {{"backend", "backend-api-shop"},
            {"route", "route-frontend-Host-api-shop-0 Host:api.shop"}}}}}}},
      {"two segments share the default-segment labels",
       exposed,
       {container("app", {{"korvane.web.port", "8080"},
                          {"korvane.admin.port", "9000"},
                          {"korvane.frontend.entryPoints", "http,https"}})},
       {{"backends",
         {{"backend-app-admin", {"http://172.17.0.2:9000 1"}},
          {"backend-app-web", {"http://172.17.0.2:8080 1"}}}},
        {"frontends",
         {{"frontend-admin-app-admin",
           {{"backend", "backend-app-admin"},
            {"route", "route-frontend-admin-app-admin Host:app.docker.localhost"},
            {"entryPoints", {"http", "https"}}}},
          {"frontend-web-app-web",
           {{"backend", "backend-app-web"},
            {"route", "route-frontend-web-app-web Host:app.docker.localhost"},
            {"entryPoints", {"http", "https"}}}}}}}},
      {"two containers of one compose service",
       exposed,
       {container("shop_api_1",
                  {{"com.docker.compose.service", "api"}, {"com.docker.compose.project", "shop"}},
                  "172.17.0.2"),
        container("shop_api_2",
                  {{"com.docker.compose.service", "api"}, {"com.docker.compose.project", "shop"}},
                  "172.17.0.3")},
       {{"backends", {{"backend-api-shop", {"http://172.17.0.2:80 1", "http://172.17.0.3:80 1"}}}},
        {"frontends",
         {{"frontend-Host-api-shop-docker-localhost-0",
           {{"backend", "backend-api-shop"},
            {"route",
             "route-frontend-Host-api-shop-docker-localhost-0 "
             "Host:api.shop.docker.localhost"}}}}}}},
      {"empty port maps: no port label, or one that is not an integer",
       exposed,
       {container("noport", {}, "172.17.0.2", {}),
        container("badport", {{"korvane.port", "http"}}, "172.17.0.2", {}),
        container("labelled", {{"korvane.port", "8080"}, {"korvane.weight", "3"}}, "172.17.0.4",
                  {})},
       {{"backends", {{"backend-labelled", {"http://172.17.0.4:8080 3"}}}},
        {"frontends",
         {{"frontend-Host-labelled-docker-localhost-0",
           {{"backend", "backend-labelled"},
            {"route",
             "route-frontend-Host-labelled-docker-localhost-0 "
             "Host:labelled.docker.localhost"}}}}}}},
      {"health states",
       exposed,
       {starting, unhealthy, healthy},
       {{"backends", {{"backend-fine", {"http://172.17.0.2:80 1"}}}},
        {"frontends",
         {{"frontend-Host-fine-docker-localhost-0",
           {{"backend", "backend-fine"},
            {"route",
             "route-frontend-Host-fine-docker-localhost-0 Host:fine.docker.localhost"}}}}}}},
      {"bound ports",
       [](Provider& p) {
         p.ExposedByDefault = true;
         p.Domain = "d";
         // Makes getIPPort look at the bindings first; without it both containers would be listed
         // under their 172.17.0.x addresses on port 80.
         p.UseBindPortIP = true;
       },
       {bound, anyHost},
       {{"backends",
         {{"backend-anyhost", {"http://172.17.0.6:80 1"}},
          {"backend-bound", {"http://192.0.2.10:32768 1"}}}},
        {"frontends",
         {{"frontend-Host-anyhost-d-1",
           {{"backend", "backend-anyhost"},
            {"route", "route-frontend-Host-anyhost-d-1 Host:anyhost.d"}}},
          {"frontend-Host-bound-d-0",
           {{"backend", "backend-bound"},
            {"route", "route-frontend-Host-bound-d-0 Host:bound.d"}}}}}}},
      {"an IPv6 address in brackets",
       exposed,
       {ipv6},
       {{"backends", {{"backend-v6", {"http://[fd00::2]:80 1"}}}},
        {"frontends",
         {{"frontend-Host-v6-docker-localhost-0",
           {{"backend", "backend-v6"},
            {"route", "route-frontend-Host-v6-docker-localhost-0 Host:v6.docker.localhost"}}}}}}},
      {"two segments giving one URL in one backend",
       exposed,
       {container("twin", {{"korvane.a.port", "80"},
                           {"korvane.a.backend", "same"},
                           {"korvane.b.port", "80"},
                           {"korvane.b.backend", "same"}})},
       {{"backends", {{"backend-twin-same", {"http://172.17.0.2:80 1"}}}},
        {"frontends",
         {{"frontend-a-twin-same",
           {{"backend", "backend-twin-same"},
            {"route", "route-frontend-a-twin-same Host:twin.docker.localhost"}}},
          {"frontend-b-twin-same",
           {{"backend", "backend-twin-same"},
            {"route", "route-frontend-b-twin-same Host:twin.docker.localhost"}}}}}}},
      {"disabled, rule, priority and pass-host labels",
       exposed,
       {container("off", {{"korvane.enable", "false"}}),
        container("on", {{"korvane.frontend.rule", "PathPrefix:/on"},
                         {"korvane.frontend.priority", "7"},
                         {"korvane.frontend.passHostHeader", "false"},
                         {"korvane.backend", "my_backend"}})},
       {{"backends", {{"backend-my-backend", {"http://172.17.0.2:80 1"}}}},
        {"frontends",
         {{"frontend-PathPrefix-on-0",
           {{"backend", "backend-my-backend"},
            {"route", "route-frontend-PathPrefix-on-0 PathPrefix:/on"},
            {"priority", 7},
            {"passHostHeader", false}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new Provider, so no setting leaks from one to the next.
    Provider p;
    c.settings(p);
    // Comparing the dumped text gives a readable line-by-line difference on failure. Object keys
    // are sorted by the JSON library, so their order in the table does not matter, while the order
    // of the server URLs does.
    EXPECT_EQ(summary(buildConfiguration(p, c.containers)).dump(2), c.want.dump(2));
  }
}

// The first rule closes its quoted string and goes on with a table header; the second puts a raw
// line break in front of one. In both cases the whole build must give null, rather than a
// configuration with an additional "evil" entry.
TEST(DockerConfiguration, LabelsThatWouldBreakTheDocumentGiveNoConfiguration) {
  Provider p;
  p.ExposedByDefault = true;
  p.Domain = "d";
  // Has to exist before the builds, since the lines are read from it afterwards.
  testutil::RecordLogs logs;
  for (std::string rule : {"Host:a\"\n[backends.evil]\nx = \"1", "Host:a\n[frontends.evil]"}) {
    auto c = buildConfiguration(p, {container("web", {{"korvane.frontend.rule", rule}})});
    EXPECT_EQ(c, nullptr);
  }
  bool logged = false;
  for (const auto& line : logs.Lines()) {
    // Looks for an error line that quotes the offending text. It comes from render, which logs the
    // failure before it returns null, so one match over both rules is enough.
    logged = logged || (line.starts_with("error:") && line.find("evil") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// The labels name no segment, so they belong to the container's default one and reach the label
// builders through the template functions. Each section must appear in the finished configuration
// with the value from its label.
TEST(DockerConfiguration, SectionsFromSegmentLabels) {
  Provider p;
  p.ExposedByDefault = true;
  p.Domain = "d";
  auto c = buildConfiguration(
      p,
      {container("web", {{"korvane.backend.loadbalancer.method", "drr"},
                         {"korvane.backend.circuitbreaker.expression", "NetworkErrorRatio() > 0.5"},
                         {"korvane.backend.healthcheck.path", "/health"},
                         {"korvane.frontend.headers.customRequestHeaders", "X-A:1||x-b:2"},
                         {"korvane.frontend.auth.basic.users", "u:hash"}})});
  // An ASSERT ends the test here, so a failed build is not dereferenced below. The assertions on
  // the optional sections guard the lines after them in the same way.
  ASSERT_NE(c, nullptr);
  const auto& backend = c->Backends.at("backend-web");
  ASSERT_TRUE(backend->LoadBalancer);
  EXPECT_EQ(backend->LoadBalancer->Method, "drr");
  ASSERT_TRUE(backend->CircuitBreaker);
  EXPECT_EQ(backend->CircuitBreaker->Expression, "NetworkErrorRatio() > 0.5");
  ASSERT_TRUE(backend->HealthCheck);
  EXPECT_EQ(backend->HealthCheck->Path, "/health");
  const auto& frontend = c->Frontends.at("frontend-Host-web-d-0");
  ASSERT_TRUE(frontend->Headers);
  // The label spells the header "x-b", but it is found as "X-B": header names are brought to
  // canonical case on the way.
  EXPECT_EQ(frontend->Headers->CustomRequestHeaders.at("X-B"), "2");
  ASSERT_TRUE(frontend->Auth && frontend->Auth->Basic);
  EXPECT_EQ(frontend->Auth->Basic->Users.size(), 1u);
}

TEST(DockerConfiguration, SubDomainPortAndVersionCompare) {
  EXPECT_EQ(getSubDomain("/my_app/web"), "my-app-web");
  // Needs no address, because getPort reads only labels and ports. With no port label set, 443 is
  // expected as the lowest number.
  dockerData d = container("x", {}, "", {"8080/tcp", "443/tcp", "9000/udp"});
  EXPECT_EQ(getPort(d), "443");
  EXPECT_LT(compareVersions("1.28", "1.29"), 0);
  // A missing component counts as zero, so "1.29" and "1.29.0" are equal.
  EXPECT_EQ(compareVersions("1.29", "1.29.0"), 0);
  // Components compare as numbers: 100 is above 29, although "1.100" sorts before "1.29" as text.
  EXPECT_GT(compareVersions("1.100", "1.29"), 0);
}

}  // namespace
}  // namespace korvane::provider::docker
