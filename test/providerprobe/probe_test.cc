#include "test/providerprobe/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "korvane/anonymize/anonymize.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/provider/ecs/provider.h"
#include "korvane/provider/loop.h"
#include "korvane/provider/rancher/provider.h"
#include "korvane/safe/pool.h"
#include "platform/base/hash.h"
#include "platform/reflect/json.h"
#include "test/fakeapi/fake_api.h"
#include "test/fakedocker/fake_docker.h"
#include "test/fakek8s/fake_k8s.h"

namespace test::providerprobe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("probe-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    auto path = (dir_ / ("s" + std::to_string(n_++) + ".toml")).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
  int n_ = 0;
};

using Settings = Files;

// Runs `cmd` through the shell, collecting what it prints in `out`; its exit status.
int Output(const std::string& cmd, std::string& out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return -1;
  }
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) {
    out.append(buf.data(), n);
  }
  return pclose(p);
}

TEST_F(Settings, OptionsAndFixUpsOfBothGroups) {
  auto c = LoadSettings(Write("[ECS]\n[Kubernetes]\n[Rancher]\nEndpoint = \"http://r:8080\"\n"
                              "[Eureka]\nDelay = \"7s\"\n[Docker]\nSwarmModeRefreshSeconds = 0\n"
                              "[Marathon]\nFilename = \"m.tmpl\"\n"),
                        {"ecs.clusters=a, b;;c", "kubernetes.namespaces=default;;kube-system,dev",
                         "kubernetes.namespaces=web"});
  ASSERT_TRUE(c) << c.error().Message();
  // A list option starts from an empty list and each setting appends, split at "," and ";",
  // blanks kept.
  EXPECT_THAT(c->ECS->Clusters, ElementsAre("a", " b", "c"));
  EXPECT_THAT(c->Kubernetes->Namespaces, ElementsAre("default", "kube-system", "dev", "web"));
  EXPECT_EQ(c->Kubernetes->Namespaces.String(), "[default kube-system dev web]");
  // Only the deprecated flattened endpoint: it becomes the API record.
  ASSERT_TRUE(c->Rancher->API);
  EXPECT_EQ(c->Rancher->API->Endpoint, "http://r:8080");
  EXPECT_EQ(c->Rancher->RefreshSeconds, 15);
  EXPECT_EQ(c->Eureka->RefreshSeconds.Nanoseconds(), base::Duration(7s).count());
  EXPECT_EQ(c->Docker->SwarmModeRefreshSeconds, 15);
  EXPECT_EQ(c->Docker->Endpoint, "unix:///var/run/docker.sock");
  EXPECT_EQ(c->Docker->TemplateVersion, 2);
  EXPECT_EQ(c->Marathon->TemplateVersion, 1);
  EXPECT_EQ(c->Marathon->DialerTimeout.Nanoseconds(), base::Duration(5s).count());
  EXPECT_FALSE(c->Mesos);  // not named: stays off
}

TEST_F(Settings, NoCredentialInTheSettingsOutputOrTheAnonymizedCopy) {
  struct Case {
    std::string toml;
    std::string secret;
  } cases[] = {
      {"[Docker.TLS]\nKey = \"docker-tls-key\"\n", "docker-tls-key"},
      {"[Rancher]\nSecretKey = \"rancher-flat-secret\"\n", "rancher-flat-secret"},
      {"[Rancher.API]\nSecretKey = \"rancher-api-secret\"\n", "rancher-api-secret"},
      {"[ECS]\nSecretAccessKey = \"ecs-secret\"\n", "ecs-secret"},
      {"[DynamoDB]\nSecretAccessKey = \"dynamo-secret\"\n", "dynamo-secret"},
      {"[Kubernetes]\nToken = \"k8s-token\"\n", "k8s-token"},
      {"[Marathon]\nDCOSToken = \"dcos-token\"\n", "dcos-token"},
      {"[Marathon.Basic]\nHTTPBasicPassword = \"marathon-pass\"\n", "marathon-pass"},
      {"[Marathon.TLS]\nKey = \"marathon-tls-key\"\n", "marathon-tls-key"},
      {"[ConsulCatalog.TLS]\nKey = \"consul-tls-key\"\n", "consul-tls-key"},
      {"[ServiceFabric]\nAppInsightsKey = \"insights-key\"\n", "insights-key"},
      {"[ServiceFabric.TLS]\nKey = \"sf-tls-key\"\n", "sf-tls-key"},
  };
  std::string all;
  for (const auto& tc : cases) {
    all += tc.toml;
    auto c = LoadSettings(Write(tc.toml), {});
    ASSERT_TRUE(c) << tc.toml << c.error().Message();
    auto shown = SettingsJSON(*c);
    ASSERT_TRUE(shown);
    EXPECT_THAT(*shown, Not(HasSubstr(tc.secret)));
    EXPECT_THAT(*shown, HasSubstr("\"xxxx\"")) << tc.toml;
    auto anonymized = korvane::anonymize::Do(*c, false);
    ASSERT_TRUE(anonymized);
    EXPECT_THAT(*anonymized, Not(HasSubstr(tc.secret)));
  }
  // The program, on all of them at once, also given on the command line.
  std::string cmd = std::string(PROBE_BIN) + " settings --settings " + Write(all) +
                    " --set kubernetes.token=flag-token";
  std::string out;
  EXPECT_EQ(Output(cmd, out), 0);
  EXPECT_THAT(out, HasSubstr("\"ServiceFabric\""));
  for (const auto& tc : cases) {
    EXPECT_THAT(out, Not(HasSubstr(tc.secret)));
  }
  EXPECT_THAT(out, Not(HasSubstr("flag-token")));
}

// Sends the same message until the pool stops, as a watching provider would.
class RepeatingProvider final : public korvane::provider::Provider {
 public:
  base::Status Init(const korvane::types::Constraints&) override { return base::Ok(); }
  base::Status Provide(base::Chan<korvane::types::ConfigMessage> ch,
                       korvane::safe::Pool& pool) override {
    pool.GoCtx([ch](base::Context ctx) {
      auto cfg = std::make_shared<korvane::types::Configuration>();
      korvane::tls::Configuration t;
      t.EntryPoints = {"https"};
      t.Certificate = korvane::tls::Certificate{
          korvane::tls::FileOrContent(
              "-----BEGIN CERTIFICATE-----\nCERT\n-----END CERTIFICATE-----"),
          korvane::tls::FileOrContent(
              "-----BEGIN PRIVATE KEY-----\nKEYBYTES\n-----END PRIVATE KEY-----")};
      cfg->TLS.push_back(t);
      while (korvane::provider::SendConfiguration(ctx, ch, {"eureka", cfg})) {
      }
    });
    return base::Ok();
  }
  std::string TypeName() const override { return "*eureka.Provider"; }
};

using Probe = Files;

TEST_F(Probe, RunsAProviderAndStopsAfterTheMessages) {
  RegisterProvider("Eureka", [](const GlobalConfiguration&) {
    return base::Result<std::unique_ptr<korvane::provider::Provider>>(
        std::make_unique<RepeatingProvider>());
  });
  std::ostringstream out, err;
  int rc = Main({"run", "--settings", Write("[Eureka]\nEndpoint = \"http://127.0.0.1:1\"\n"),
                 "--messages", "2", "--timeout", "30", "--show-tls"},
                out, err);
  EXPECT_EQ(rc, 0) << err.str();
  std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(
      text,
      HasSubstr(R"({"ProviderName":"eureka","Configuration":{},"TLS":[{"entryPoints":["https"],)"));
  EXPECT_THAT(text, HasSubstr(base::Sha256Hex(
                        "-----BEGIN PRIVATE KEY-----\nKEYBYTES\n-----END PRIVATE KEY-----")));
  EXPECT_THAT(text, Not(HasSubstr("KEYBYTES")));
}

TEST_F(Probe, TheDockerSectionAgainstTheFakeEngine) {
  test::fakedocker::FakeDocker engine;
  engine.AddContainer(
      {{"Name", "/web"},
       {"State", {{"Status", "running"}, {"Running", true}}},
       {"Config", {{"Labels", {{"korvane.frontend.rule", "Host:web.example"}}}}},
       {"NetworkSettings",
        {{"Ports", {{"80/tcp", nullptr}}},
         {"Networks", {{"bridge", {{"NetworkID", "n1"}, {"IPAddress", "172.17.0.2"}}}}}}}});
  std::string cmd =
      std::string(PROBE_BIN) + " run --timeout 30 --settings " +
      Write("[Docker]\nEndpoint = \"" + engine.UnixHost() + "\"\nExposedByDefault = true\n");
  std::string out;
  EXPECT_EQ(Output(cmd, out), 0);
  EXPECT_THAT(out,
              HasSubstr(R"({"ProviderName":"docker","Configuration":{"backends":{"backend-web")"));
  EXPECT_THAT(out, HasSubstr(R"("url":"http://172.17.0.2:80")"));
  EXPECT_THAT(out, HasSubstr(R"("rule":"Host:web.example")"));
}

// The ECS API, the EC2 Query API and the instance metadata on one fake, reached through the
// standard endpoint variables.
constexpr std::string_view kECSFixture = R"({"routes":[
  {"method":"PUT","path":"/latest/api/token","body":"tok"},
  {"method":"GET","path":"/latest/dynamic/instance-identity/document",
   "headers":{"X-aws-ec2-metadata-token":"tok"},"body":{"region":"eu-north-1"}},
  {"method":"POST","path":"/","headers":{"X-Amz-Target":"AmazonEC2ContainerServiceV20141113.ListTasks"},
   "body":{"taskArns":["arn:aws:ecs:eu-north-1:1:task/default/0123456789ab"]}},
  {"method":"POST","path":"/","headers":{"X-Amz-Target":"AmazonEC2ContainerServiceV20141113.DescribeTasks"},
   "body":{"tasks":[{"taskArn":"arn:aws:ecs:eu-north-1:1:task/default/0123456789ab",
     "lastStatus":"RUNNING","group":"service:shop","containerInstanceArn":"arn:ci/1",
     "taskDefinitionArn":"arn:td/shop:1",
     "containers":[{"name":"web","networkBindings":[{"containerPort":80,"hostPort":31080}]}]}]}},
  {"method":"POST","path":"/",
   "headers":{"X-Amz-Target":"AmazonEC2ContainerServiceV20141113.DescribeContainerInstances"},
   "body":{"containerInstances":[{"containerInstanceArn":"arn:ci/1","ec2InstanceId":"i-1"}]}},
  {"method":"POST","path":"/",
   "headers":{"X-Amz-Target":"AmazonEC2ContainerServiceV20141113.DescribeTaskDefinition"},
   "body":{"taskDefinition":{"containerDefinitions":[{"name":"web",
     "dockerLabels":{"korvane.frontend.rule":"Host:shop.example"}}]}}},
  {"method":"POST","path":"/","bodyContains":"Action=DescribeInstances",
   "body":"<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceId>i-1</instanceId><privateIpAddress>10.0.7.1</privateIpAddress><instanceState><name>running</name></instanceState></item></instancesSet></item></reservationSet></DescribeInstancesResponse>"}
]})";

TEST_F(Probe, TheECSSectionAgainstTheFakeAPI) {
  auto fake = test::fakeapi::FakeAPI::Start(kECSFixture);
  ASSERT_TRUE(fake) << fake.error().Message();
  std::string url = (*fake)->URL();
  std::string cmd = "AWS_ENDPOINT_URL_ECS=" + url + " AWS_ENDPOINT_URL_EC2=" + url +
                    " AWS_EC2_METADATA_SERVICE_ENDPOINT=" + url + " " + std::string(PROBE_BIN) +
                    " run --timeout 30 --settings " +
                    Write(
                        "[ECS]\nExposedByDefault = true\nAccessKeyID = \"AKID\"\n"
                        "SecretAccessKey = \"secret\"\n");
  std::string out;
  EXPECT_EQ(Output(cmd, out), 0);
  EXPECT_THAT(
      out, HasSubstr(R"({"ProviderName":"ecs","Configuration":{"backends":{)"
                     R"("backend-service-shop-web":{"servers":{)"
                     R"("server-service-shop-web-0123456789ab":{"url":"http://10.0.7.1:31080")"));
  EXPECT_THAT(out, HasSubstr(R"("rule":"Host:shop.example")"));
  for (const auto& line : (*fake)->Requests()) {
    if (line.find("X-Amz-Target") != std::string::npos ||
        line.find("Action=DescribeInstances") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("/eu-north-1/"));
    }
  }
}

// The configuration of the first message the probe printed (log lines may come before), as
// JSON.
nlohmann::json PrintedConfiguration(const std::string& out) {
  size_t start = out.find("{\"ProviderName\"");
  if (start == std::string::npos) {
    return nullptr;
  }
  auto line = nlohmann::json::parse(out.substr(start, out.find('\n', start) - start));
  return line.value("Configuration", nlohmann::json());
}

nlohmann::json AsJSON(const korvane::types::Configuration& c) {
  return nlohmann::json::parse(*reflect::MarshalJSON(c));
}

// The stored version-1 text, as the probe prints it, given as the operator's template file.
TEST_F(Probe, StoredVersionOneTemplatesAsTheOperatorsFile) {
  auto stored = [&](const std::string& name) {
    std::string path = (dir_ / name).string();
    std::string ignored;
    EXPECT_EQ(Output(std::string(PROBE_BIN) + " asset templates/" + name + " > " + path, ignored),
              0);
    return path;
  };
  {
    test::fakedocker::FakeDocker engine;
    engine.AddContainer(
        {{"Name", "/web"},
         {"State", {{"Status", "running"}, {"Running", true}}},
         {"Config", {{"Labels", {{"korvane.frontend.rule", "Host:web.example"}}}}},
         {"NetworkSettings",
          {{"Ports", {{"80/tcp", nullptr}}},
           {"Networks", {{"bridge", {{"NetworkID", "n1"}, {"IPAddress", "172.17.0.2"}}}}}}}});
    std::string out;
    EXPECT_EQ(Output(std::string(PROBE_BIN) + " run --timeout 30 --settings " +
                         Write("[Docker]\nEndpoint = \"" + engine.UnixHost() +
                               "\"\nExposedByDefault = true\nFilename = \"" +
                               stored("docker-v1.tmpl") + "\"\n"),
                     out),
              0);
    korvane::provider::docker::Provider p;
    p.ExposedByDefault = true;
    p.TemplateVersion = 1;
    korvane::provider::docker::dockerData d;
    d.Name = d.ServiceName = "/web";
    d.Labels = {{"korvane.frontend.rule", "Host:web.example"}};
    d.NetworkSettings.Ports["80/tcp"] = {};
    d.NetworkSettings.Networks["bridge"] = {.Name = "bridge", .Addr = "172.17.0.2", .ID = "n1"};
    auto direct = korvane::provider::docker::buildConfiguration(p, {d});
    ASSERT_TRUE(direct);
    EXPECT_EQ(PrintedConfiguration(out), AsJSON(*direct)) << out;
    EXPECT_THAT(out, HasSubstr(R"("server-web":{"url":"http://172.17.0.2:80")"));
  }
  {
    auto fake = test::fakeapi::FakeAPI::Start(kECSFixture);
    ASSERT_TRUE(fake) << fake.error().Message();
    std::string url = (*fake)->URL();
    std::string out;
    EXPECT_EQ(Output("AWS_ENDPOINT_URL_ECS=" + url + " AWS_ENDPOINT_URL_EC2=" + url +
                         " AWS_EC2_METADATA_SERVICE_ENDPOINT=" + url + " " +
                         std::string(PROBE_BIN) + " run --timeout 30 --settings " +
                         Write("[ECS]\nExposedByDefault = true\nAccessKeyID = \"AKID\"\n"
                               "SecretAccessKey = \"secret\"\nFilename = \"" +
                               stored("ecs-v1.tmpl") + "\"\n"),
                     out),
              0);
    korvane::provider::ecs::LiveProvider p;
    p.ExposedByDefault = true;
    p.TemplateVersion = 1;
    korvane::provider::ecs::ecsInstance i;
    i.Name = "service-shop-web";
    i.ID = "0123456789ab";
    i.KorvaneLabels = {{"korvane.frontend.rule", "Host:shop.example"}};
    i.machine = {"running", "10.0.7.1", {{80, 31080}}};
    auto direct = p.buildConfiguration({i});
    ASSERT_TRUE(direct) << direct.error().Message();
    EXPECT_EQ(PrintedConfiguration(out), AsJSON(*direct)) << out;
    EXPECT_THAT(
        out, HasSubstr(R"("server-service-shop-web0123456789ab":{"url":"http://10.0.7.1:31080")"));
  }
  {
    auto metadata = test::fakeapi::FakeAPI::Start(R"({"routes": [
      {"path": "/latest/version", "body": "1"},
      {"path": "/latest/stacks", "body": [{"name": "shop", "services": [{"name": "web",
        "labels": {"korvane.port": "80", "korvane.backend.loadbalancer.method": "drr"},
        "state": "active", "containers": [{"name": "c1", "primary_ip": "10.0.0.1",
        "state": "running", "health_state": "healthy"}]}]}]}
    ]})");
    ASSERT_TRUE(metadata) << metadata.error().Message();
    std::string out;
    EXPECT_EQ(Output("RANCHER_METADATA_HOST=" + (*metadata)->Addr() + " " + std::string(PROBE_BIN) +
                         " run --timeout 30 --settings " +
                         Write("[Rancher]\nExposedByDefault = true\nDomain = \"example.org\"\n"
                               "Filename = \"" +
                               stored("rancher-v1.tmpl") + "\"\n[Rancher.Metadata]\n"),
                     out),
              0);
    korvane::provider::rancher::Provider p;
    p.ExposedByDefault = true;
    p.TemplateVersion = 1;
    p.Domain = "example.org";
    auto direct = p.buildConfiguration(
        {{.Name = "web/shop",
          .Labels = {{"korvane.port", "80"}, {"korvane.backend.loadbalancer.method", "drr"}},
          .Containers = {"10.0.0.1"},
          .State = "active"}});
    ASSERT_TRUE(direct);
    EXPECT_EQ(PrintedConfiguration(out), AsJSON(*direct)) << out;
    EXPECT_THAT(out, HasSubstr(R"("rule":"Host:web.shop.example.org")"));
  }
}

TEST_F(Probe, TheMarathonSectionAgainstTheFakeScheduler) {
  auto scheduler = test::fakeapi::FakeAPI::Start(R"({"routes": [
    {"path": "/v2/apps",
     "query": {"embed": ["apps.tasks", "apps.deployments", "apps.readiness"]},
     "headers": {"Authorization": "token=dcos-token"},
     "body": {"apps": [{"id": "/shop/web", "labels": {"korvane.frontend.rule": "Host:web.example"},
                        "tasks": [{"id": "t1", "host": "10.0.0.7", "state": "TASK_RUNNING",
                                   "ports": [31000]}]}]}},
    {"path": "/v2/events", "headers": {"Authorization": "token=dcos-token"}, "stream": "events"}
  ]})");
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  std::string cmd =
      std::string(PROBE_BIN) + " run --timeout 30 --settings " +
      Write("[Marathon]\nEndpoint = \"" + (*scheduler)->URL() + "\"\nDCOSToken = \"dcos-token\"\n");
  std::string out;
  EXPECT_EQ(Output(cmd, out), 0);
  EXPECT_THAT(
      out,
      HasSubstr(R"({"ProviderName":"marathon","Configuration":{"backends":{"backend-shop-web")"));
  EXPECT_THAT(out, HasSubstr(R"("url":"http://10.0.0.7:31000")"));
  EXPECT_THAT(out, HasSubstr(R"("rule":"Host:web.example")"));
}

// One stateless service with one instance, every route asking for its API version.
constexpr std::string_view kServiceFabricFixture = R"({"routes":[
  {"path":"/Applications","query":{"api-version":"3.0"},
   "body":{"Items":[{"Id":"shop","Name":"fabric:/shop","TypeName":"ShopType","TypeVersion":"2"}]}},
  {"path":"/Applications/shop/$/GetServices","query":{"api-version":"3.0"},
   "body":{"Items":[{"Id":"shop~web","Name":"fabric:/shop/web","ServiceKind":"Stateless",
     "TypeName":"WebType"}]}},
  {"path":"/ApplicationTypes/ShopType/$/GetServiceTypes",
   "query":{"api-version":"3.0","ApplicationTypeVersion":"2"},
   "body":[{"ServiceTypeDescription":{"ServiceTypeName":"WebType","Extensions":[{"Key":"Korvane",
     "Value":"<Labels><Label Key=\"korvane.enable\">true</Label><Label Key=\"korvane.frontend.rule\">Host:shop.example</Label></Labels>"}]}}]},
  {"path":"/Applications/shop/$/GetServices/shop~web/$/GetPartitions","query":{"api-version":"3.0"},
   "body":{"Items":[{"PartitionInformation":{"Id":"p"},"ServiceKind":"Stateless"}]}},
  {"path":"/Applications/shop/$/GetServices/shop~web/$/GetPartitions/p/$/GetReplicas",
   "query":{"api-version":"3.0"},
   "body":{"Items":[{"InstanceId":"7","ReplicaStatus":"Ready","HealthState":"Ok",
     "Address":"{\"Endpoints\":{\"web\":\"http://10.0.8.1:8080\"}}"}]}}
]})";

TEST_F(Probe, TheServiceFabricSectionAgainstTheFakeAPI) {
  auto fake = test::fakeapi::FakeAPI::Start(kServiceFabricFixture);
  ASSERT_TRUE(fake) << fake.error().Message();
  std::string cmd = std::string(PROBE_BIN) + " run --timeout 30 --settings " +
                    Write("[ServiceFabric]\nClusterManagementURL = \"" + (*fake)->URL() +
                          "\"\nRefreshSeconds = \"100ms\"\n");
  std::string out;
  EXPECT_EQ(Output(cmd, out), 0);
  EXPECT_THAT(out,
              HasSubstr(R"({"ProviderName":"servicefabric","Configuration":{"backends":{)"
                        R"("fabric:/shop/web":{"servers":{"7":{"url":"http://10.0.8.1:8080")"));
  EXPECT_THAT(out, HasSubstr(R"("rule":"Host:shop.example")"));
}

// The sections whose providers read a registry, a table or a cluster, each run alone against
// its fake: every one comes from the probe's own binary, none is "not built yet".
TEST_F(Probe, TheEurekaDynamoDBAndKubernetesSectionsAgainstTheirFakes) {
  auto eureka = test::fakeapi::FakeAPI::Start(R"({"routes":[{"method":"GET","path":"/apps",
    "headers":{"Accept":"application/json"},
    "body":{"applications":{"application":[{"name":"MY-APP","instance":[{"ipAddr":"10.0.0.5",
      "port":{"$":8080,"@enabled":"true"},"securePort":{"$":8443,"@enabled":"false"},
      "metadata":{}}]}]}}}]})");
  ASSERT_TRUE(eureka) << eureka.error().Message();
  auto table = test::fakeapi::FakeAPI::Start(R"({"routes":[{"method":"POST","path":"/",
    "headers":{"X-Amz-Target":"DynamoDB_20120810.Scan"},
    "body":{"Count":1,"Items":[{"name":{"S":"shop"},
      "backend":{"M":{"servers":{"M":{"s1":{"M":{"url":{"S":"http://10.0.9.1:80"},
                                                  "weight":{"N":"2"}}}}}}}}]}}]})");
  ASSERT_TRUE(table) << table.error().Message();
  auto cluster = test::fakek8s::FakeK8s::Start();
  ASSERT_TRUE(cluster) << cluster.error().Message();
  using kubernetes::Kind;
  (*cluster)->SetList(
      Kind::Ingress, "",
      {test::fakek8s::Object(
          "a", "in", "1", "{}",
          R"("spec":{"rules":[{"host":"a.com","http":{"paths":[{"backend":{"serviceName":"web","servicePort":80}}]}}]})")},
      "1");
  (*cluster)->SetList(
      Kind::Service, "",
      {test::fakek8s::Object("a", "web", "1", "{}", R"("spec":{"ports":[{"port":80}]})")}, "1");
  (*cluster)->SetList(
      Kind::Endpoints, "",
      {test::fakek8s::Object(
          "a", "web", "1", "{}",
          R"("subsets":[{"addresses":[{"ip":"10.0.0.1"}],"ports":[{"port":80}]}])")},
      "1");
  struct Case {
    std::string section;
    std::string settings;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"Eureka",
       "Endpoint = \"" + (*eureka)->URL() + "\"\n",
       {R"({"ProviderName":"eureka","Configuration":{"backends":{)",
        R"("server-10-0-0-5-8080":{"url":"http://10.0.0.5:8080","weight":1})"}},
      {"DynamoDB",
       "Endpoint = \"" + (*table)->URL() +
           "\"\nRegion = \"eu-west-1\"\nTableName = \"korvane\"\nAccessKeyID = \"AKID\"\n"
           "SecretAccessKey = \"secret\"\n",
       {R"({"ProviderName":"dynamodb","Configuration":{"backends":{"shop":{"servers":{"s1":)"
        R"({"url":"http://10.0.9.1:80","weight":2})"}},
      {"Kubernetes",
       "Endpoint = \"" + (*cluster)->URL() + "\"\nToken = \"s3cret\"\n",
       {R"({"ProviderName":"kubernetes","Configuration":{"backends":{"a.com":)",
        R"("url":"http://10.0.0.1:80")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    std::string out;
    EXPECT_EQ(Output(std::string(PROBE_BIN) + " run --timeout 30 --settings " +
                         Write("[" + c.section + "]\n" + c.settings) + " 2>&1",
                     out),
              0)
        << out;
    for (const std::string& part : c.printed) {
      EXPECT_THAT(out, HasSubstr(part));
    }
  }
}

TEST_F(Probe, AProviderNotBuiltYetAndStoredTemplates) {
  std::ostringstream out, err;
  EXPECT_EQ(Main({"run", "--settings", Write("[Mesos]\n")}, out, err), 1);
  EXPECT_THAT(err.str(), HasSubstr("the Mesos provider is not built yet"));
  EXPECT_EQ(Main({"run", "--settings", Write("[File]\n")}, out, err), 1);
  EXPECT_THAT(err.str(), HasSubstr("name no provider section"));

  std::ostringstream asset, missing;
  EXPECT_EQ(Main({"asset", "templates/eureka.tmpl"}, asset, err), 0);
  EXPECT_THAT(asset.str(), HasSubstr("[backends]"));
  EXPECT_EQ(Main({"asset", "templates/none.tmpl"}, missing, err), 1);
  EXPECT_THAT(err.str(), HasSubstr("Asset templates/none.tmpl not found"));
}

}  // namespace
}  // namespace test::providerprobe
