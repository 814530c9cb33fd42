#include "korvane-extra-service-fabric/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvane-extra-service-fabric/appinsights.h"
#include "korvane-extra-service-fabric/cluster.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "platform/reflect/json.h"

namespace korvane_extra_service_fabric {
namespace {

using namespace std::chrono_literals;
using korvane::provider::testutil::RecordLogs;
using nlohmann::json;

TEST(ApplyDefaults, FillsWhatTheSectionLeftEmpty) {
  for (varsk::parse::Duration refresh : {varsk::parse::Duration(0s), varsk::parse::Duration(-3s)}) {
    Provider empty;
    empty.RefreshSeconds = refresh;
    empty.AppInsightsKey = "k";  // without a client name: no Application Insights defaults
    empty.ApplyDefaults();
    EXPECT_EQ(empty.APIVersion, "3.0");
    EXPECT_EQ(empty.RefreshSeconds.Nanoseconds(), varsk::parse::Duration(10s).Nanoseconds());
    EXPECT_EQ(empty.AppInsightsBatchSize, 0);
    EXPECT_EQ(empty.AppInsightsInterval.Nanoseconds(), 0);
  }

  Provider set;
  set.APIVersion = "6.0";
  set.RefreshSeconds = 30s;
  set.AppInsightsClientName = "edge";
  set.AppInsightsKey = "k";
  set.ApplyDefaults();
  EXPECT_EQ(set.APIVersion, "6.0");
  EXPECT_EQ(set.RefreshSeconds.Nanoseconds(), varsk::parse::Duration(30s).Nanoseconds());
  EXPECT_EQ(set.AppInsightsBatchSize, 10);
  EXPECT_EQ(set.AppInsightsInterval.Nanoseconds(), varsk::parse::Duration(5s).Nanoseconds());
}

TEST(Init, NeedsAClusterURLAndReadableTLS) {
  Provider p;
  EXPECT_FALSE(p.Init({}));
  p.ClusterManagementURL = "http://127.0.0.1:19080";
  p.TLS = korvane::types::ClientTLS{};
  p.TLS->Cert = "/nonexistent/cert.pem";
  p.TLS->Key = "/nonexistent/key.pem";
  EXPECT_FALSE(p.Init({}));
  p.TLS.reset();
  ASSERT_TRUE(p.Init({}));
  EXPECT_TRUE(p.client);
  // The start line masks the instrumentation key.
  p.AppInsightsKey = "instrumentation-key-1";
  auto masked = reflect::MarshalJSON(p, reflect::JSONOptions{.maskCredentials = true});
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->find("instrumentation-key-1"), std::string::npos) << *masked;
}

TEST(EndpointData, DefaultIsAnAddressWithHTTP) {
  struct Case {
    std::string data;
    std::string want;  // the default endpoint, or the error
    bool ok;
  };
  const Case cases[] = {
      {R"({"Endpoints":{"web":"http://10.0.0.4:8080"}})", "http://10.0.0.4:8080", true},
      {R"({"Endpoints":{"a":"tcp://10.0.0.4:1","b":"https://10.0.0.4:443"}})",
       "https://10.0.0.4:443", true},
      {R"({"Endpoints":{"a":"tcp://10.0.0.4:1"}})", "no default endpoint found", false},
      {R"({"Endpoints":null})", "no default endpoint found", false},
      {R"({"Other":{"a":"http://x"}})", "endpoint doesn't exist in endpoint data", false},
      {"", "endpoint data is empty", false},
      {"{not json", "endpoint data is not a JSON object", false},
      {R"({"Endpoints":{"a":1}})", "endpoint data: Endpoints.a is not a text", false},
      {R"({"Endpoints":"http://x"})", "endpoint data: \"Endpoints\" is not an object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    sf::ReplicaItemBase base;
    base.Address = c.data;
    auto got = getReplicaDefaultEndpoint(base);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want);
  }
}

// A usable instance or replica with one http endpoint (and a tcp one).
template <class T>
T Replica(std::string id, std::string role = "") {
  T r;
  r.ID = std::move(id);
  r.Base.Address =
      R"({"Endpoints":{"tcp":"tcp://10.0.0.9:1","web":"http://10.0.0.)" + r.ID + R"(:8080"}})";
  r.Base.ReplicaStatus = "Ready";
  r.Base.HealthState = "Ok";
  r.Base.ReplicaRole = std::move(role);
  return r;
}

PartitionItemExtended Partition(std::string id, std::vector<sf::InstanceItem> instances,
                                std::vector<sf::ReplicaItem> replicas = {}) {
  PartitionItemExtended p;
  p.Partition.PartitionInformation.ID = std::move(id);
  p.Instances = std::move(instances);
  p.Replicas = std::move(replicas);
  return p;
}

ServiceItemExtended Service(std::string name, std::string kind,
                            korvane::provider::label::Labels labels,
                            std::vector<PartitionItemExtended> partitions) {
  ServiceItemExtended s;
  s.Service.Name = std::move(name);
  s.Service.ID = s.Service.Name.substr(s.Service.Name.rfind('/') + 1);
  s.Service.ServiceKind = std::move(kind);
  s.Application.Name = "fabric:/app";
  s.Labels = std::move(labels);
  s.Partitions = std::move(partitions);
  return s;
}

TEST(BuildConfiguration, ServicesGroupsAndPartitions) {
  const auto web = [](korvane::provider::label::Labels labels) {
    return Service("fabric:/app/web", "Stateless", std::move(labels),
                   {Partition("p1", {Replica<sf::InstanceItem>("4")})});
  };
  struct Case {
    std::string name;
    std::vector<ServiceItemExtended> services;
    std::string want;  // JSON of the configuration, or part of the error
    std::string logged = "";
  };
  const std::string webFrontend =
      R"("frontend-fabric:/app/web":{"backend":"fabric:/app/web","routes":{"korvane.frontend.rule":{"rule":"PathPrefix:/web"}},"passHostHeader":true,"priority":0,"basicAuth":null})";
  const Case cases[] = {
      {"an enabled stateless service with one usable instance",
       {web({{"korvane.enable", "true"}, {"korvane.frontend.rule", "PathPrefix:/web"}})},
       R"({"backends":{"fabric:/app/web":{"servers":{"4":{"url":"http://10.0.0.4:8080","weight":1}}}},)"
       R"("frontends":{)" +
           webFrontend + "}}"},
      {"not enabled but in a group",
       {web({{"korvane.servicefabric.groupname", "g"},
             {"korvane.servicefabric.groupweight", "7"},
             {"korvane.frontend.rule", "PathPrefix:/web"}})},
       R"({"backends":{"g":{"servers":{"web-4":{"url":"http://10.0.0.4:8080","weight":7}}}},)"
       R"("frontends":{"g":{"backend":"g","routes":{"korvane.frontend.rule":{"rule":"PathPrefix:/web"}},"priority":50,"basicAuth":null}}})"},
      {"a stateful service of two partitions, secondaries never serving",
       {Service("fabric:/app/db", "Stateful",
                {{"korvane.enable", "true"}, {"korvane.frontend.rule.partition.p2", "Host:b"}},
                {Partition("p1", {},
                           {Replica<sf::ReplicaItem>("1", "Primary"),
                            Replica<sf::ReplicaItem>("2", "ActiveSecondary")}),
                 Partition("p2", {}, {Replica<sf::ReplicaItem>("3", "Primary")})})},
       R"({"backends":{)"
       R"("fabric-app-dbp1":{"servers":{"1":{"url":"http://10.0.0.1:8080","weight":1}},"loadBalancer":{"method":"drr"}},)"
       R"("fabric-app-dbp2":{"servers":{"3":{"url":"http://10.0.0.3:8080","weight":1}},"loadBalancer":{"method":"drr"}}},)"
       R"("frontends":{"fabric:/app/db/p2":{"backend":"fabric-app-dbp2","routes":{"default":{"rule":"Host:b"}},"priority":0,"basicAuth":null}}})"},
      {"a stateless service of several partitions repeats its backend table",
       {Service("fabric:/app/web", "Stateless", {{"korvane.enable", "true"}},
                {Partition("p1", {Replica<sf::InstanceItem>("4")}),
                 Partition("p2", {Replica<sf::InstanceItem>("5")})})},
       "backends"},
      {"a named endpoint the instance lacks",
       {web({{"korvane.enable", "true"},
             {"korvane.servicefabric.endpointname", "admin"},
             {"korvane.frontend.rule", "PathPrefix:/web"}})},
       R"({"backends":{"fabric:/app/web":{"servers":{"4":{"weight":1}}}},)"
       R"("frontends":{)" +
           webFrontend + "}}",
       "warning:No names endpoint of admin for replica 4 in endpointData: "},
      {"a label value that would add tables",
       {web({{"korvane.enable", "true"},
             {"korvane.frontend.rule", "Host:a\"\n[backends.evil]\nx = \"1"}})},
       "cannot be written as a TOML string"},
      {"a group weight that is not a number",
       {web({{"korvane.servicefabric.groupname", "g"},
             {"korvane.servicefabric.groupweight", "1\n[backends.evil]"}})},
       "[backends.evil]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLogs logs;
    Provider p;
    auto got = p.buildConfiguration(c.services);
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(json::parse(*reflect::MarshalJSON(*got)), json::parse(c.want))
          << *reflect::MarshalJSON(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.Logged(c.logged));
    }
  }
}

TEST(BuildConfiguration, AFileReplacesTheBuiltInTemplate) {
  std::string path = ::testing::TempDir() + "/servicefabric.tmpl";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "[backends]\n{{ range .Services }}{{ $s := . }}{{ range .Partitions }}"
        "{{ range .Instances }}[backends.\"{{ $s.Application.Name }}\".servers.\"{{ .ID }}\"]\n"
        "url = \"{{ getDefaultEndpoint . }}\"\nweight = {{ getWeight $s }}\n"
        "{{ end }}{{ end }}{{ end }}",
        f);
    std::fclose(f);
  }
  Provider p;
  p.Filename = path;
  auto got =
      p.buildConfiguration({Service("fabric:/app/web", "Stateless", {{"korvane.weight", "2"}},
                                    {Partition("p1", {Replica<sf::InstanceItem>("4")})})});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(
      json::parse(*reflect::MarshalJSON(*got)),
      json::parse(
          R"({"backends":{"fabric:/app":{"servers":{"4":{"url":"http://10.0.0.4:8080","weight":2}}}}})"));
}

TEST(BuildConfiguration, LabelSectionsOfAStatelessService) {
  Provider p;
  auto got = p.buildConfiguration(
      {Service("fabric:/app/web", "Stateless",
               {{"korvane.enable", "true"},
                {"korvane.weight", "3"},
                {"korvane.backend.circuitbreaker.expression", "NetworkErrorRatio() > 0.5"},
                {"korvane.backend.loadbalancer.method", "drr"},
                {"korvane.backend.healthcheck.path", "/health"},
                {"korvane.frontend.priority", "5"},
                {"korvane.frontend.entryPoints", "http,https"},
                {"korvane.frontend.whiteList.sourceRange", "10.0.0.0/8"},
                {"korvane.frontend.headers.customRequestHeaders", "X-A:1"}},
               {Partition("p1", {Replica<sf::InstanceItem>("4")})})});
  ASSERT_TRUE(got) << got.error().Message();
  json j = json::parse(*reflect::MarshalJSON(*got));
  const json& b = j["backends"]["fabric:/app/web"];
  EXPECT_EQ(b["circuitBreaker"]["expression"], "NetworkErrorRatio() > 0.5");
  EXPECT_EQ(b["loadBalancer"]["method"], "drr");
  EXPECT_EQ(b["healthCheck"]["path"], "/health");
  EXPECT_EQ(b["servers"]["4"]["weight"], 3);
  const json& f = j["frontends"]["frontend-fabric:/app/web"];
  EXPECT_EQ(f["priority"], 5);
  EXPECT_EQ(f["entryPoints"], json({"http", "https"}));
  EXPECT_EQ(f["whiteList"]["sourceRange"], json({"10.0.0.0/8"}));
  EXPECT_EQ(f["headers"]["customRequestHeaders"]["X-A"], "1");
}

TEST(AppInsightsMasking, CredentialsNeverLeaveInTheClear) {
  EXPECT_TRUE(IsCredentialField("password"));
  EXPECT_TRUE(IsCredentialField("AccessToken"));
  EXPECT_TRUE(IsCredentialField("secretKey"));
  EXPECT_FALSE(IsCredentialField("backend"));
  EXPECT_EQ(MaskLogText("GET http://u:pw@10.0.0.1/x?token=abc ikey-1 done", "ikey-1"),
            "GET http://u:xxxx@10.0.0.1/x?token=*** xxxx done");
  EXPECT_EQ(MaskLogText("http://10.0.0.1/a@b", ""), "http://10.0.0.1/a@b");
}

}  // namespace
}  // namespace korvane_extra_service_fabric
