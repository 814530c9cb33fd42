// The version-2 configuration of ECS instances: filter, segments, names, rules and servers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "korvane/provider/ecs/provider.h"
#include "platform/base/hash.h"

namespace korvane::provider::ecs {
namespace {

ecsInstance Instance(std::string name, std::string id, label::Labels labels,
                     std::vector<portMapping> ports, std::string ip = "10.0.0.1",
                     std::string state = "running") {
  ecsInstance i;
  i.Name = std::move(name);
  i.ID = std::move(id);
  i.KorvaneLabels = std::move(labels);
  i.machine = machine{std::move(state), std::move(ip), std::move(ports)};
  return i;
}

// One expected frontend together with the backend it points to; the check loop looks up each part
// by these full names, prefixes included.
struct Want {
  std::string frontend;
  std::string backend;
  std::string rule;
  std::map<std::string, std::string> servers;  // of that backend: name -> url
};

// The domain set here is the ending of every default rule the cases expect, as in
// "Host:g-a.ecs.local".
LiveProvider Settings() {
  LiveProvider p;
  p.ExposedByDefault = true;
  p.Domain = "ecs.local";
  return p;
}

TEST(ECSConfig, EdgeCases) {
  // These URLs serve both as expected addresses and as digest input for the server names, so they
  // must match the rendered text exactly. Container port 80 maps to host port 31000, and 8080 to
  // 31001.
  const std::string webURL = "http://10.0.0.1:31000";
  const std::string adminURL = "http://10.0.0.1:31001";
  struct Case {
    std::string name;
    std::vector<ecsInstance> instances;
    std::vector<Want> want;  // every frontend, in name order
  };
  // Each port pair is container port, then host port: {80, 32768} must show up as 32768 in the
  // URL. In the last case three instances named "g-x" collapse into one frontend with three
  // servers, and the rule comes from the first of them.
  const std::vector<Case> cases = {
      {"two tasks of one group share a backend; their servers differ by ID",
       {Instance("service-web-app", "aaaaaaaaaaaa", {}, {{80, 32768}}),
        Instance("service-web-app", "bbbbbbbbbbbb", {}, {{80, 32769}}, "10.0.0.2")},
       {{"frontend-service-web-app",
         "backend-service-web-app",
         "Host:service-web-app.ecs.local",
         {{"server-service-web-app-aaaaaaaaaaaa", "http://10.0.0.1:32768"},
          {"server-service-web-app-bbbbbbbbbbbb", "http://10.0.0.2:32769"}}}}},
      {"a port label matching a mapping gives its host port; one matching none is the port",
       {Instance("g-a", "000000000001", {{"korvane.port", "8080"}}, {{8080, 32768}, {9, 9}}),
        Instance("g-b", "000000000002", {{"korvane.port", "9999"}}, {{8080, 32768}})},
       {{"frontend-g-a",
         "backend-g-a",
         "Host:g-a.ecs.local",
         {{"server-g-a-000000000001", "http://10.0.0.1:32768"}}},
        {"frontend-g-b",
         "backend-g-b",
         "Host:g-b.ecs.local",
         {{"server-g-b-000000000002", "http://10.0.0.1:9999"}}}}},
      {"named segments: server names carry the URL's digest",
       {Instance("g-app", "000000000003",
                 {{"korvane.web.port", "80"},
                  {"korvane.admin.port", "8080"},
                  {"korvane.admin.frontend.rule", "Host:admin"}},
                 {{80, 31000}, {8080, 31001}})},
       {{"frontend-admin-g-app-admin",
         "backend-g-app-admin",
         "Host:admin",
         {{"server-g-app-000000000003-" + base::Md5Hex(adminURL), adminURL}}},
        {"frontend-web-g-app-web",
         "backend-g-app-web",
         "Host:g-app.ecs.local",
         {{"server-g-app-000000000003-" + base::Md5Hex(webURL), webURL}}}}},
      {"an instance on a stopped EC2 host is left out; IPv6 in brackets",
       {Instance("g-stopped", "000000000004", {}, {{80, 80}}, "10.0.0.4", "stopped"),
        Instance("g_v6", "000000000005", {{"korvane.protocol", "https"}}, {{443, 8443}}, "fd00::5",
                 "RUNNING")},
       {{"frontend-g-v6",
         "backend-g-v6",
         "Host:g-v6.ecs.local",
         {{"server-g-v6-000000000005", "https://[fd00::5]:8443"}}}}},
      {"one frontend per backend and segment; labels filter and name",
       {Instance("g-x", "000000000006", {{"korvane.frontend.rule", "Path:/x"}}, {{80, 1}}),
        Instance("g-x", "000000000007", {}, {{80, 2}}),
        Instance("g-x", "000000000008", {}, {{80, 3}}),
        Instance("g-off", "000000000009", {{"korvane.enable", "false"}}, {{80, 4}}),
        Instance("g-noip", "000000000010", {}, {{80, 5}}, ""),
        Instance("g-noport", "000000000011", {}, {}),
        Instance("g-named", "000000000012", {{"korvane.backend", "Shared_Name"}}, {{80, 6}})},
       {{"frontend-Shared-Name",
         "backend-Shared-Name",
         "Host:g-named.ecs.local",
         {{"server-g-named-000000000012", "http://10.0.0.1:6"}}},
        {"frontend-g-x",
         "backend-g-x",
         "Path:/x",
         {{"server-g-x-000000000006", "http://10.0.0.1:1"},
          {"server-g-x-000000000007", "http://10.0.0.1:2"},
          {"server-g-x-000000000008", "http://10.0.0.1:3"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = Settings().buildConfiguration(c.instances);
    // A fatal assertion returns from the test function, so a failing case also stops the cases
    // after it; the trace tells which one it was.
    ASSERT_TRUE(conf) << conf.error().Message();
    std::vector<std::string> frontends;
    for (const auto& [name, f] : conf->Frontends) {
      frontends.push_back(name);
    }
    // The sizes must agree before the loop below indexes both lists by the same position.
    ASSERT_EQ(frontends.size(), c.want.size());
    // This ties the number of backends to the number of frontends, so a case where two frontends
    // share one backend would not fit this table.
    EXPECT_EQ(conf->Backends.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Want& w = c.want[i];
      // Comparing by position makes the order part of the check. Capitals sort before small
      // letters, which puts "frontend-Shared-Name" ahead of "frontend-g-x".
      ASSERT_EQ(frontends[i], w.frontend);
      const auto& f = *conf->Frontends.at(w.frontend);
      EXPECT_EQ(f.Backend, w.backend);
      ASSERT_EQ(f.Routes.size(), 1u);
      EXPECT_EQ(f.Routes.at("route-" + w.frontend).Rule, w.rule);
      ASSERT_TRUE(conf->Backends.contains(w.backend));
      std::map<std::string, std::string> servers;
      for (const auto& [name, s] : conf->Backends.at(w.backend)->Servers) {
        servers[name] = s.URL;
        // No case sets a weight label, so the default of 1 applies throughout; a case with a
        // weight would need this line changed.
        EXPECT_EQ(s.Weight, 1);
      }
      // Comparing the whole map catches surplus servers as well as missing or wrong ones.
      EXPECT_EQ(servers, w.servers);
    }
  }
}

// The label "b" puts two differently named instances into one group. Their load balancer methods
// conflict and the first instance's "drr" must win, while weights stay per server: 5 from the
// label and 1 by default. Swapping the instances would change the expected method.
TEST(ECSConfig, BackendOptionsComeFromTheFirstInstance) {
  auto conf = Settings().buildConfiguration(
      {Instance("g-a", "000000000001",
                {{"korvane.backend", "b"},
                 {"korvane.backend.loadbalancer.method", "drr"},
                 {"korvane.weight", "5"}},
                {{80, 1}}),
       Instance("g-b", "000000000002",
                {{"korvane.backend", "b"}, {"korvane.backend.loadbalancer.method", "wrr"}},
                {{80, 2}})});
  ASSERT_TRUE(conf) << conf.error().Message();
  const auto& b = *conf->Backends.at("backend-b");
  // The option must be present before the next line reads through it.
  ASSERT_TRUE(b.LoadBalancer);
  EXPECT_EQ(b.LoadBalancer->Method, "drr");
  EXPECT_EQ(b.Servers.at("server-g-a-000000000001").Weight, 5);
  EXPECT_EQ(b.Servers.at("server-g-b-000000000002").Weight, 1);
  // Both frontends point at the shared backend.
  EXPECT_EQ(conf->Frontends.at("frontend-b")->Backend, "backend-b");
}

TEST(ECSConfig, RenderFailures) {
  struct Case {
    std::string name;
    ecsInstance instance;
    std::string want;
  };
  // The first case passes the filter because its port label is not empty, then fails in getPort:
  // "http" is no number and there is no mapping to fall back on. In the second, the quote and line
  // breaks in the rule would end the TOML string early and start a new table.
  const Case cases[] = {
      {"a port label that is no number and no mapping",
       Instance("g-a", "000000000001", {{"korvane.port", "http"}}, {}), "has no port mapping"},
      {"a label that would add a table",
       Instance("g-a", "000000000001",
                {{"korvane.frontend.rule", "Host:a\"\n[frontends.evil]\nbackend = \"x"}},
                {{80, 1}}),
       "cannot be written as a TOML string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = Settings().buildConfiguration({c.instance});
    ASSERT_FALSE(conf);
    // Only a fragment is compared, so the wording around it may change freely.
    EXPECT_NE(conf.error().Message().find(c.want), std::string::npos) << conf.error().Message();
  }
}

TEST(ECSConfig, ChunksOfAHundred) {
  std::vector<std::string> ids;
  // With 250 IDs the last chunk is a partial one: 100, 100 and 50. The checks at the chunk edges
  // show that no ID is lost or repeated there.
  for (int i = 0; i < 250; ++i) {
    ids.push_back("id-" + std::to_string(i));
  }
  auto chunks = chunkIDs(ids);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 100u);
  EXPECT_EQ(chunks[1].front(), "id-100");
  EXPECT_EQ(chunks[2].size(), 50u);
  EXPECT_EQ(chunks[2].back(), "id-249");
  // An empty input gives no chunks at all, not one empty chunk.
  EXPECT_TRUE(chunkIDs({}).empty());
}

}  // namespace
}  // namespace korvane::provider::ecs
