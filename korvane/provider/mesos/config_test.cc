// The version-2 configuration of Mesos tasks: segments, groups, names, rules, hosts, ports and
// weights, compared as JSON; the filter's rejections; the task records of a state document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/mesos/provider.h"
#include "platform/clients/mesos/detector.h"

namespace korvane::provider::mesos {
namespace {

using json = nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

::mesos::Status Running(double timestamp, std::vector<::mesos::Label> labels = {},
                        std::optional<bool> healthy = std::nullopt) {
  ::mesos::Status s;
  // The timestamp, not the position in the list, ranks the statuses: the "docker then host" case
  // lists them as 1, 3, 2 and expects the address of 3.
  s.Timestamp = timestamp;
  s.State = "TASK_RUNNING";
  s.Labels = std::move(labels);
  // Left as nullopt, the health does not count against a task; an explicit false on the first
  // status gets it filtered out.
  s.Healthy = healthy;
  return s;
}

// One name fills both the task name and the discovery name, which the code under test reads in
// different places. A test that must tell them apart overwrites one of them afterwards, as
// FilterMessages does.
Task MakeTask(std::string id, std::string name, std::vector<::mesos::Label> labels,
              std::vector<::mesos::DiscoveryPort> ports = {{"tcp", 80, ""}},
              std::vector<::mesos::Status> statuses = {}, std::string slave = "10.0.0.1") {
  Task t;
  t.ID = std::move(id);
  // Copied here because the same string is moved into Discovery.Name two lines below; moving it
  // here would leave the discovery name unspecified, and with it the expected backend names.
  t.Name = name;
  t.State = "TASK_RUNNING";
  t.Discovery.Name = std::move(name);
  t.Discovery.Ports = std::move(ports);
  t.Labels = std::move(labels);
  t.Statuses = std::move(statuses);
  t.SlaveAddress = std::move(slave);
  return t;
}

// backends: name -> {server name: "url weight"}; frontends: name -> "backend | route rule".
json Summary(const std::optional<types::Configuration>& c) {
  // A JSON null stands for a failed render, so a case can tell it from a configuration that came
  // out empty, which gives two empty objects.
  if (!c) {
    return nullptr;
  }
  // Both keys exist from the start, so a configuration whose tasks were all filtered out still
  // equals {"backends": {}, "frontends": {}}.
  json out = {{"backends", json::object()}, {"frontends", json::object()}};
  for (const auto& [name, backend] : c->Backends) {
    json servers = json::object();
    for (const auto& [serverName, server] : backend->Servers) {
      servers[serverName] = server.URL + " " + std::to_string(server.Weight);
    }
    out["backends"][name] = servers;
  }
  for (const auto& [name, frontend] : c->Frontends) {
    std::string line = frontend->Backend;
    for (const auto& [routeName, route] : frontend->Routes) {
      // Each route adds its name and rule, as in "backend-web | route-host-web-1
      // Host:web.mesos.localhost". Entry points, authentication and other frontend settings are
      // left out, so a change in them does not fail these comparisons.
      line += " | " + routeName + " " + route.Rule;
    }
    out["frontends"][name] = line;
  }
  return out;
}

// Runs whole task lists through filter, grouping and template with the template version left at
// its default. The expected names show which input feeds which part: the backend takes the
// discovery name, while server, frontend and route take the task ID, with "app.1" written as
// "app-1".
TEST(MesosConfiguration, EdgeCases) {
  // The key is shared by the three statuses of the docker case; this value sits on the one with
  // the highest timestamp and is the one expected in the URL.
  const ::mesos::Label docker = {"Docker.NetworkSettings.IPAddress", "172.17.0.3"};
  struct Case {
    std::string name;
    std::function<void(Provider&)> settings;
    std::vector<Task> tasks;
    json want;
  };
  auto host = [](Provider& p) { p.IPSources = "host"; };
  // A segment comes from the middle part of a label key: "korvane.web.port" makes segment "web",
  // with suffix "-service-web" and sub-domain "web.app". A label without a segment, such as
  // "korvane.protocol", reaches both segments, hence https on ports 80 and 81. Where several tasks
  // share a discovery name they become servers of one backend, and the first task names the
  // frontend.
  const std::vector<Case> cases = {
      {"two segments of one task inherit the task's other labels",
       host,
       {MakeTask(
           "app.1", "app",
           {{"korvane.web.port", "80"}, {"korvane.api.port", "81"}, {"korvane.protocol", "https"}},
           {{"tcp", 80, "web"}, {"tcp", 81, "api"}})},
       {{"backends",
         {{"backend-app-service-api", {{"server-app-1-service-api", "https://10.0.0.1:81 1"}}},
          {"backend-app-service-web", {{"server-app-1-service-web", "https://10.0.0.1:80 1"}}}}},
        {"frontends",
         {{"frontend-app-1-service-api",
           "backend-app-service-api | route-host-app-1-service-api Host:api.app.mesos.localhost"},
          {"frontend-app-1-service-web",
           "backend-app-service-web | route-host-app-1-service-web "
           "Host:web.app.mesos.localhost"}}}}},
      {"two tasks of one discovery name: one backend, the frontend of the first task",
       host,
       {MakeTask("web.1", "web", {}),
        MakeTask("web.2", "web", {}, {{"tcp", 80, ""}}, {}, "10.0.0.2")},
       {{"backends",
         {{"backend-web",
           {{"server-web-1", "http://10.0.0.1:80 1"}, {"server-web-2", "http://10.0.0.2:80 1"}}}}},
        {"frontends",
         {{"frontend-web-1", "backend-web | route-host-web-1 Host:web.mesos.localhost"}}}}},
      {"groups as sub-domains",
       [](Provider& p) {
         p.IPSources = "host";
         // Turns "/prod/shop/api" into the host "api.shop.prod", innermost group first. The
         // backend name is not affected and keeps the written order, "prod-shop-api".
         p.GroupsAsSubDomains = true;
       },
       {MakeTask("api.1", "/prod/shop/api", {})},
       {{"backends", {{"backend-prod-shop-api", {{"server-api-1", "http://10.0.0.1:80 1"}}}}},
        {"frontends",
         {{"frontend-api-1",
           "backend-prod-shop-api | route-host-api-1 Host:api.shop.prod.mesos.localhost"}}}}},
      {"groups joined with dashes; a backend label taken as written",
       host,
       {MakeTask("api.1", "/prod/shop_x/api", {{"korvane.backend", "Shop.API"}})},
       {{"backends", {{"backend-Shop.API", {{"server-api-1", "http://10.0.0.1:80 1"}}}}},
        {"frontends",
         {{"frontend-api-1",
           "backend-Shop.API | route-host-api-1 Host:prod-shop-x-api.mesos.localhost"}}}}},
      {"a segment name with a blank: the suffix keeps the case, the sub-domain does not",
       host,
       {MakeTask("app.1", "app", {{"korvane.My Seg.port", "80"}})},
       {{"backends",
         {{"backend-app-service-My-Seg",
           {{"server-app-1-service-My-Seg", "http://10.0.0.1:80 1"}}}}},
        {"frontends",
         {{"frontend-app-1-service-My-Seg",
           "backend-app-service-My-Seg | route-host-app-1-service-My-Seg "
           "Host:my-seg.app.mesos.localhost"}}}}},
      {"no IP sources: an empty host",
       [](Provider&) {},
       {MakeTask("web.1", "web", {})},
       {{"backends", {{"backend-web", {{"server-web-1", "http://:80 1"}}}}},
        {"frontends",
         {{"frontend-web-1", "backend-web | route-host-web-1 Host:web.mesos.localhost"}}}}},
      {"docker then host: the latest running status's address, else the slave's",
       [](Provider& p) { p.IPSources = "docker,host"; },
       {MakeTask("a.1", "a", {}, {{"tcp", 80, ""}},
                 {Running(1, {{docker.Key, "172.17.0.2"}}), Running(3, {docker}),
                  Running(2, {{docker.Key, "172.17.0.4"}})}),
        MakeTask("b.1", "b", {}, {{"tcp", 80, ""}}, {Running(1)}, "10.0.0.7")},
       {{"backends",
         {{"backend-a", {{"server-a-1", "http://172.17.0.3:80 1"}}},
          {"backend-b", {{"server-b-1", "http://10.0.0.7:80 1"}}}}},
        {"frontends",
         {{"frontend-a-1", "backend-a | route-host-a-1 Host:a.mesos.localhost"},
          {"frontend-b-1", "backend-b | route-host-b-1 Host:b.mesos.localhost"}}}}},
      {"port index 1 of two ports; 2 rejects the task",
       host,
       {MakeTask("a.1", "a", {{"korvane.portIndex", "1"}}, {{"tcp", 8080, ""}, {"tcp", 9090, ""}}),
        MakeTask("b.1", "b", {{"korvane.portIndex", "2"}}, {{"tcp", 8080, ""}, {"tcp", 9090, ""}})},
       {{"backends", {{"backend-a", {{"server-a-1", "http://10.0.0.1:9090 1"}}}}},
        {"frontends", {{"frontend-a-1", "backend-a | route-host-a-1 Host:a.mesos.localhost"}}}}},
      {"an unhealthy first status rejects, whatever follows",
       host,
       {MakeTask("a.1", "a", {}, {{"tcp", 80, ""}}, {Running(1, {}, false), Running(2, {}, true)})},
       {{"backends", json::object()}, {"frontends", json::object()}}},
      {"weights up to the bound as they are, above it 1",
       [](Provider& p) {
         p.IPSources = "host";
         // Clears the domain the loop has set. Version 2 then writes "Host:a" with no final dot,
         // whereas version 1 keeps the dot, as in "Host:shop-app.".
         p.Domain = "";
       },
       {MakeTask("a.1", "a", {{"korvane.weight", "2147483648"}}),
        MakeTask("a.2", "a", {{"korvane.weight", "2147483647"}}),
        MakeTask("a.3", "a", {{"korvane.weight", "-3"}}),
        MakeTask("a.4", "a", {{"korvane.weight", "0"}})},
       {{"backends",
         {{"backend-a",
           {{"server-a-1", "http://10.0.0.1:80 1"},
            {"server-a-2", "http://10.0.0.1:80 2147483647"},
            {"server-a-3", "http://10.0.0.1:80 -3"},
            {"server-a-4", "http://10.0.0.1:80 0"}}}}},
        {"frontends", {{"frontend-a-1", "backend-a | route-host-a-1 Host:a"}}}}},
      {"a label value that would change the TOML fails the render",
       host,
       {MakeTask("a.1", "a", {{"korvane.frontend.rule", "Host:a\"\n[backends.x]"}})},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case, so that one case's settings cannot reach the next.
    Provider p;
    p.ExposedByDefault = true;
    p.Domain = "mesos.localhost";
    // Must come after the defaults above, because a case may override them, as the weight case
    // does with an empty domain.
    c.settings(p);
    EXPECT_EQ(Summary(p.buildConfiguration(c.tasks)), c.want);
  }
}

TEST(MesosConfiguration, WeightAboveTheBoundIsLogged) {
  // The recorder has to exist before the call whose log lines it is to collect.
  testutil::RecordLogs logs;
  // The value is one above the bound of 2147483647, the smallest that must be refused. The result
  // is the default, 1, not the bound itself.
  EXPECT_EQ(getIntValue({{"korvane.weight", "2147483648"}}, "korvane.weight", 1, 2147483647), 1);
  EXPECT_THAT(logs.Lines(),
              Contains("warning:The value 2147483648 for korvane.weight exceed the max authorized "
                       "value 2147483647, falling back to 1."));
}

// Checks the verdict and the reason together: several rules could reject the same task, and the
// debug line shows which one did.
TEST(MesosConfiguration, FilterMessages) {
  struct Case {
    label::Labels labels;
    std::vector<::mesos::DiscoveryPort> ports;
    std::string want;  // the debug line; empty: accepted
  };
  const std::vector<::mesos::DiscoveryPort> two = {{"tcp", 80, "http"}, {"tcp", 81, "admin"}};
  // Giving portIndex together with port is refused even though both values are valid here, while
  // portName with portIndex is accepted when both fit. The value 82 is a proper number but matches
  // neither 80 nor 81, so it gets the "matching port" message and not the "unexpected value" one.
  const Case cases[] = {
      {{}, {}, "Filtering Mesos task without port app"},
      {{{"korvane.enable", "false"}}, two, "Filtering disabled Mesos task app"},
      {{{"korvane.portIndex", "0"}, {"korvane.port", "80"}},
       two,
       "Filtering Mesos task app.task specifying both \"korvane.portIndex\"' and "
       "\"korvane.port\" labels"},
      {{{"korvane.portIndex", "-1"}},
       two,
       "Filtering Mesos task app.task with unexpected value for \"korvane.portIndex\" label"},
      {{{"korvane.port", "x"}},
       two,
       "Filtering Mesos task app.task with unexpected value for \"korvane.port\" label"},
      {{{"korvane.port", "82"}},
       two,
       "Filtering Mesos task app.task without a matching port for \"korvane.port\" label"},
      {{{"korvane.portName", "web"}},
       two,
       "Filtering Mesos task app.task without a matching port for \"korvane.portName\" label"},
      {{{"korvane.portName", "admin"}, {"korvane.portIndex", "1"}}, two, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Task t = MakeTask("app.1", "app", {}, c.ports);
    // Setting the name apart from the discovery name "app" shows which of them a message prints:
    // the first two rejections say "app", those about port labels say "app.task".
    t.Name = "app.task";
    testutil::RecordLogs logs;
    // The labels under test travel in taskData, not in the task, whose own label list stays empty.
    // The empty last member means no segment.
    EXPECT_EQ(taskFilter(taskData{&t, c.labels, ""}, true), c.want.empty());
    // An accepted task has no expected line, so for it the verdict alone is checked.
    if (!c.want.empty()) {
      EXPECT_THAT(logs.Lines(), Contains("debug:" + c.want));
    }
  }
}

// Unlike the filter, this function has to answer for labels that fit no port, so the cases fix its
// fallbacks as well as its matches.
TEST(MesosConfiguration, ServerPortChoices) {
  const std::vector<::mesos::DiscoveryPort> ports = {{"tcp", 80, "http"}, {"tcp", 81, "admin"}};
  struct Case {
    label::Labels labels;
    std::string segment;
    std::string want;
  };
  // A port label is used as given, even 8000, which the task does not offer; "0" gives an empty
  // string and does not fall back. An index past the end, such as 5 of two ports, gives the first
  // port, 80. Without labels, a segment named like a port selects it, so "admin" gives 81, and an
  // unknown segment gives the first port again.
  const Case cases[] = {
      {{{"korvane.port", "8000"}}, "", "8000"},
      {{{"korvane.port", "0"}}, "", ""},
      {{{"korvane.portIndex", "1"}}, "", "81"},
      {{{"korvane.portIndex", "5"}}, "", "80"},
      {{{"korvane.portName", "admin"}}, "", "81"},
      {{}, "admin", "81"},
      {{}, "other", "80"},
  };
  Provider p;
  Task t = MakeTask("a.1", "a", {}, ports);
  for (const auto& c : cases) {
    EXPECT_EQ(p.getServerPort(taskData{&t, c.labels, c.segment}), c.want) << c.segment;
  }
  // With no ports there is no first one to fall back on, and the answer is an empty string.
  Task none = MakeTask("b.1", "b", {}, {});
  EXPECT_EQ(p.getServerPort(taskData{&none, {}, ""}), "");
}

TEST(MesosConfiguration, HostsFromTheSources) {
  // The same key appears twice: the first value is no IP address and is passed over, the second is
  // accepted and returned in its short form, "fd00::0:1" as "fd00::1".
  Task t = MakeTask("a.1", "a", {}, {{"tcp", 80, ""}},
                    {Running(1, {{"MesosContainerizer.NetworkSettings.IPAddress", "not-an-ip"},
                                 {"MesosContainerizer.NetworkSettings.IPAddress", "fd00::0:1"}})},
                    "10.0.0.1");
  t.Statuses[0].ContainerStatus.NetworkInfos = {{{}, "10.1.0.1"}, {{{"::ffff:10.2.0.1"}}, "x"}};
  struct Case {
    std::string sources;
    std::string want;
  };
  // Sources are tried from left to right until one answers: "docker,host" ends at the slave's
  // address because the status has no docker label, and "host,mesos" stops at host. The list
  // "other, host" gives an empty string, not the slave's address.
  const Case cases[] = {{"mesos", "fd00::1"},        {"netinfo", "10.1.0.1"},
                        {"docker,host", "10.0.0.1"}, {"other, host", ""},
                        {"host,mesos", "10.0.0.1"},  {"", ""}};
  for (const auto& c : cases) {
    Provider p;
    p.IPSources = c.sources;
    EXPECT_EQ(p.getHost(taskData{&t, {}, ""}), c.want) << c.sources;
  }
  Provider p;
  p.IPSources = "host";
  p.ExposedByDefault = true;
  // getHost returns an IPv6 address bare, as "fd00::1" above; the brackets appear in the finished
  // URL. Indexing a non-const JSON value adds a null for a missing key, so an absent backend shows
  // up as a failed comparison.
  EXPECT_EQ(Summary(p.buildConfiguration({MakeTask("v6.1", "v6", {}, {{"tcp", 80, ""}}, {},
                                                   "fd00::2")}))["backends"]["backend-v6"],
            json({{"server-v6-1", "http://[fd00::2]:80 1"}}));
}

TEST(MesosConfiguration, TaskRecords) {
  auto state = ::mesos::DecodeState(R"({"frameworks": [
      {"tasks": [{"id": "a", "slave_id": "s1", "state": "TASK_RUNNING"},
                 {"id": "b", "slave_id": "s1", "state": "TASK_STAGING"}]},
      {"tasks": [{"id": "c", "slave_id": "gone", "state": "TASK_RUNNING"},
                 {"id": "d", "slave_id": "s2", "state": "TASK_FAILED"},
                 {"id": "e", "slave_id": "s2", "state": "TASK_RUNNING"}]}],
    "slaves": [{"id": "s1", "pid": "slave(1)@10.0.0.1:5051"}, {"id": "s2", "pid": "slave(1)@10.0.0.2:5051"},
               {"id": "s2", "pid": "slave(2)@10.0.0.3:5051"}, {"id": "s2"}]})");
  // Stops the test on a decoding error, because the state is dereferenced below.
  ASSERT_TRUE(state) << state.error().Message();
  std::vector<std::string> got;
  for (const Task& t : taskRecords(*state)) {
    got.push_back(t.ID + "@" + t.SlaveAddress);
  }
  // The vector comparison also fixes the order: frameworks as listed, then the tasks within each.
  EXPECT_EQ(got, (std::vector<std::string>{"a@10.0.0.1", "c@", "e@10.0.0.3"}));
}

TEST(MesosConfiguration, EndpointForms) {
  struct Case {
    std::string endpoint;
    std::string zk;
    std::vector<std::string> masters;
  };
  const Case cases[] = {
      {"zk://127.0.0.1:2181/mesos", "zk://127.0.0.1:2181/mesos", {}},
      {"zk:/127.0.0.1:2181/mesos", "", {"zk:/127.0.0.1:2181/mesos"}},
      {"10.0.0.1:5050,10.0.0.2:5050", "", {"10.0.0.1:5050", "10.0.0.2:5050"}},
      {"http://127.0.0.1:5050", "", {"http://127.0.0.1:5050"}},
      {" a:1, b:2", "", {" a:1", " b:2"}},
  };
  for (const auto& c : cases) {
    MasterSources s = parseEndpoint(c.endpoint);
    EXPECT_EQ(s.ZkURL, c.zk) << c.endpoint;
    EXPECT_EQ(s.Static, c.masters) << c.endpoint;
  }
  ::mesos::MasterInfo m;
  // The address is packed with its first octet in the lowest byte: 0x7f is 127, then 0, 0 and 1.
  // No port is set yet, and 5050 is expected.
  m.IP = 0x0100007f;
  EXPECT_EQ(masterAddress(m), "127.0.0.1:5050");
  m.Port = 5051;
  EXPECT_EQ(masterAddress(m), "127.0.0.1:5051");
  // Once Address is set it outranks both older fields: its missing port is written as 0, not as
  // the 5051 set above. The IPv6 address gets brackets, and the host name "h" is not used.
  m.Address = ::mesos::Address{"h", "fd00::1", std::nullopt};
  EXPECT_EQ(masterAddress(m), "[fd00::1]:0");
}

TEST(MesosConfiguration, AnOperatorTemplateReadsTheTaskAndTheOtherFunctions) {
  std::string file = ::testing::TempDir() + "/mesos-user.tmpl";
  {
    // The inner scope closes the stream, which flushes the template to disk before the provider
    // reads it.
    std::ofstream out(file);
    out << R"([frontends]
{{- range $key, $tasks := .ApplicationsTasks }}{{ $t := index $tasks 0 }}
  [frontends."{{ $key }}"]
    backend = "{{ $t.Discovery.Name }} {{ (index $t.Discovery.Ports 0).Number }} {{ (index $t.Statuses 0).State }} {{ (index $t.Labels 0).Value }} {{ getHost $t }}:{{ getServerPort $t }} {{ getID $t }} {{ getSegmentSubDomain $t }} {{ getSubDomain "/a/b" }} {{ getSegmentNameSuffix "x y" }} {{ getDomain $t.KorvaneLabels }} {{ getBasicAuth $t.KorvaneLabels }}"
{{- end }}
)";
  }
  Provider p;
  p.ExposedByDefault = true;
  p.IPSources = "host";
  p.Domain = "d";
  // Makes the provider render this file instead of its built-in template.
  p.Filename = file;
  // The template indexes the first label, port and status, so the task needs at least one of each;
  // the explicit Running(1) is there for that.
  auto c =
      p.buildConfiguration({MakeTask("web.1", "/g/web", {{"korvane.frontend.auth.basic", "u:p"}},
                                     {{"tcp", 80, ""}}, {Running(1)})});
  ASSERT_TRUE(c);
  // Checked before the at() below, which would throw on a missing key. The application key is the
  // discovery name "/g/web" with its slashes turned into dashes.
  ASSERT_EQ(c->Frontends.count("g-web"), 1u);
  // The words follow the template's calls in order: four task fields, host and port, then "web-1"
  // from getID, "g-web" from getSegmentSubDomain, "a-b" from "/a/b", "-service-x-y" from "x y",
  // the provider's domain, and the credentials printed as a list.
  EXPECT_EQ(c->Frontends.at("g-web")->Backend,
            "/g/web 80 TASK_RUNNING u:p 10.0.0.1:80 web-1 g-web a-b -service-x-y d [u:p]");
}

// Version 1: no segments, the task's label list read in order, one server per task and one
// frontend per discovery name.
TEST(MesosConfigurationV1, EdgeCases) {
  // Address for the "mesos" source; it is attached to a status, not to the task's own labels.
  const ::mesos::Label mesosIP = {"MesosContainerizer.NetworkSettings.IPAddress", "fd00::1"};
  struct Case {
    std::string name;
    std::string domain;
    std::vector<Task> tasks;
    json want;
    std::string logged;
  };
  // A repeated key is resolved by its first usable value: "heavy" is no number, so 5 is taken and
  // 6 ignored; "no" is no valid bool, so "false" disables the task; an empty backend is skipped in
  // favour of "b". Tasks of one application may name different backends, and both are created, but
  // the single frontend points to the first task's. A "korvane.domain" label replaces the
  // provider's domain.
  const std::vector<Case> cases = {
      {"two tasks of one application with different backends; the frontend of the first",
       "mesos.localhost",
       {MakeTask("web.1", "web", {{"korvane.backend", "Blue"}, {"korvane.protocol", "https"}}),
        MakeTask("web.2", "web", {{"korvane.backend", "green"}}, {{"tcp", 80, ""}}, {},
                 "10.0.0.2")},
       {{"backends",
         {{"backend-Blue", {{"server-web-1", "https://10.0.0.1:80 1"}}},
          {"backend-green", {{"server-web-2", "http://10.0.0.2:80 1"}}}}},
        {"frontends",
         {{"frontend-web-1", "backend-Blue | route-host-web-1 Host:web.mesos.localhost"}}}}},
      {"a restarted task renames the frontend and the server",
       "mesos.localhost",
       {MakeTask("web.7", "web", {})},
       {{"backends", {{"backend-web", {{"server-web-7", "http://10.0.0.1:80 1"}}}}},
        {"frontends",
         {{"frontend-web-7", "backend-web | route-host-web-7 Host:web.mesos.localhost"}}}}},
      {"a weight given twice: the bad value skipped, then 5; the final dot without a domain",
       "",
       {MakeTask("shop_app.1", "shop_app",
                 {{"korvane.weight", "heavy"}, {"korvane.weight", "5"}, {"korvane.weight", "6"}})},
       {{"backends", {{"backend-shop-app", {{"server-shop-app-1", "http://10.0.0.1:80 5"}}}}},
        {"frontends",
         {{"frontend-shop-app-1", "backend-shop-app | route-host-shop-app-1 Host:shop-app."}}}}},
      {"a weight above the bound falls back; the first non-empty backend; the domain label",
       "",
       {MakeTask("web.1", "web",
                 {{"korvane.weight", "2147483648"},
                  {"korvane.backend", ""},
                  {"korvane.backend", "b"},
                  {"korvane.domain", "example.org"},
                  {"korvane.portIndex", "1"}},
                 {{"tcp", 80, ""}, {"tcp", 81, ""}})},
       {{"backends", {{"backend-b", {{"server-web-1", "http://10.0.0.1:81 1"}}}}},
        {"frontends", {{"frontend-web-1", "backend-b | route-host-web-1 Host:web.example.org"}}}}},
      {"an IPv6 host without brackets; the port label as written",
       "d",
       {MakeTask("v6.1", "v6", {{"korvane.port", "8080"}}, {{"tcp", 80, ""}, {"tcp", 8080, ""}},
                 {Running(1, {mesosIP})})},
       {{"backends", {{"backend-v6", {{"server-v6-1", "http://fd00::1:8080 1"}}}}},
        {"frontends", {{"frontend-v6-1", "backend-v6 | route-host-v6-1 Host:v6.d"}}}}},
      {"filtered: disabled (the first valid bool), both port labels, a port matching nothing",
       "d",
       {MakeTask("a.1", "a", {{"korvane.enable", "no"}, {"korvane.enable", "false"}}),
        MakeTask("b.1", "b", {{"korvane.port", "80"}, {"korvane.portIndex", "0"}}),
        MakeTask("c.1", "c", {{"korvane.port", "81"}}),
        MakeTask("d.1", "d", {{"korvane.portIndex", "1"}}), MakeTask("e.1", "e", {}, {}),
        MakeTask("f.1", "f", {}, {{"tcp", 80, ""}}, {Running(1, {}, false)})},
       {{"backends", json::object()}, {"frontends", json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One recorder per case, so a warning from an earlier case cannot satisfy a later check.
    testutil::RecordLogs logs;
    Provider p;
    p.ExposedByDefault = true;
    p.IPSources = c.name.starts_with("an IPv6") ? "mesos" : "host";
    p.Domain = c.domain;
    p.TemplateVersion = 1;
    EXPECT_EQ(Summary(p.buildConfiguration(c.tasks)), c.want);
    // This check and the next are also tied to the name, so a renamed case would no longer have
    // its warning tested.
    if (c.name.starts_with("a weight given twice")) {
      EXPECT_THAT(logs.Lines(),
                  Contains(HasSubstr("warning:Unable to parse \"korvane.weight\": \"heavy\", "
                                     "falling back to 1. ")));
    }
    if (c.name.starts_with("a weight above")) {
      EXPECT_THAT(logs.Lines(), Contains(HasSubstr("warning:The value \"2147483648\" for "
                                                   "\"korvane.weight\" exceed the max authorized "
                                                   "value")));
    }
  }
}

TEST(MesosConfigurationV1, ApplicationLookupAndDefaults) {
  Task web = MakeTask("web.1", "web", {{"korvane.protocol", "https"}, {"korvane.weight", "3"}});
  Task other = MakeTask("x.1", "x", {});
  testutil::RecordLogs logs;
  // The port is looked up through the application's task list. When web is not in it, the result
  // is an empty string with an error in the log, even though web itself has a port.
  EXPECT_EQ(getPort(web, {&other}), "");
  EXPECT_THAT(logs.Lines(),
              Contains(HasSubstr("error:unable to get Mesos application from task web")));
  EXPECT_EQ(getPort(web, {&other, &web}), "80");
  // The value is split at commas, each piece trimmed and empty ones dropped. The second "k" is not
  // merged in, so "c" is absent.
  EXPECT_EQ(getSliceStringValueV1({{"k", " a, ,b "}, {"k", "c"}}, "k"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(getSliceStringValueV1({}, "k").empty());
  // The bound of 10 limits upwards only: -3 is returned unchanged and the default of 7 is not
  // used.
  EXPECT_EQ(getIntValueV1({{"k", "-3"}}, "k", 7, 10), -3);
}

TEST(MesosConfigurationV1, LabelValueThatWouldBreakTheDocumentGivesNoConfiguration) {
  // Placed inside a quoted TOML string, this would end the string, open a table frontends.evil and
  // leave a new string for the template's own closing quote to finish.
  const std::string evil = "a\"\n[frontends.evil]\nbackend = \"x";
  // One label is set per round, so each key has to make the render fail by itself.
  for (const std::string key : {"korvane.backend", "korvane.protocol", "korvane.frontend.rule",
                                "korvane.frontend.entryPoints", "korvane.domain"}) {
    SCOPED_TRACE(key);
    testutil::RecordLogs logs;
    Provider p;
    p.ExposedByDefault = true;
    p.TemplateVersion = 1;
    // The whole configuration is withheld; one that merely leaves out the offending value would
    // fail here.
    EXPECT_FALSE(p.buildConfiguration({MakeTask("web.1", "web", {{key, evil}})}));
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("error:")));
  }
}

}  // namespace
}  // namespace korvane::provider::mesos
