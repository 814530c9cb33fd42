// The stored version-1 templates as operators' files: korvane-probe runs the Marathon, Mesos and
// Consul catalog sections against their fakes with Filename set to the stored text (printed by
// "korvane-probe asset"), and the configuration it prints is the one the builder gives when
// called directly on the same records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/marathon/provider.h"
#include "korvane/provider/mesos/provider.h"
#include "platform/clients/marathon/marathon.h"
#include "platform/clients/mesos/state.h"
#include "platform/reflect/json.h"
#include "test/fakeapi/fake_api.h"

namespace test::providerprobe {
namespace {

using nlohmann::json;

// Runs `cmd` through the shell; what it prints, or the failure.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot start " << cmd;
    return out;
  }
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) {
    out.append(buf.data(), n);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

class ProbeV1 : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("probe-v1-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stored template `name` as a file of its own, through the probe.
  std::string StoredTemplateFile(const std::string& name) {
    std::string path = (dir_ / "v1.tmpl").string();
    std::ofstream(path) << Shell(std::string(PROBE_BIN) + " asset " + name);
    return path;
  }
  // The configuration of the first message the probe prints for `settings` (its log lines
  // aside).
  json ProbeConfiguration(const std::string& settings) {
    std::string path = (dir_ / "settings.toml").string();
    std::ofstream(path) << settings;
    std::string out = Shell(std::string(PROBE_BIN) + " run --timeout 30 --settings " + path);
    size_t start = out.find("{\"ProviderName\"");
    std::string first = start == std::string::npos ? "" : out.substr(start);
    auto line = json::parse(first.substr(0, first.find('\n')), nullptr, false);
    EXPECT_FALSE(line.is_discarded()) << out;
    return line.is_discarded() ? json() : line["Configuration"];
  }

  std::filesystem::path dir_;
};

json Direct(const std::optional<korvane::types::Configuration>& c) {
  EXPECT_TRUE(c);
  return c ? json::parse(*reflect::MarshalJSON(*c)) : json();
}

TEST_F(ProbeV1, MarathonStoredTextGivesTheBuildersConfiguration) {
  const json apps = {{"apps",
                      {{{"id", "/shop/web"},
                        {"labels",
                         {{"korvane.web.port", "31000"},
                          {"korvane.admin.frontend.rule", "PathPrefix:/admin"},
                          {"korvane.backend.loadbalancer.method", "drr"},
                          {"korvane.backend.healthcheck.path", "/health"}}},
                        {"tasks",
                         {{{"id", "shop_web.t1"},
                           {"host", "10.0.0.7"},
                           {"state", "TASK_RUNNING"},
                           {"ports", {31000, 31001}}}}}}}}};
  auto scheduler = test::fakeapi::FakeAPI::Start(json{
      {"routes",
       {{{"path", "/v2/apps"}, {"body", apps}}, {{"path", "/v2/events"}, {"stream", "events"}}}}}
                                                     .dump());
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  std::string file = StoredTemplateFile("templates/marathon-v1.tmpl");
  json got = ProbeConfiguration("[Marathon]\nEndpoint = \"" + (*scheduler)->URL() +
                                "\"\nExposedByDefault = true\nDomain = \"example\"\n"
                                "Filename = \"" +
                                file + "\"\n");

  auto records = ::marathon::DecodeApplications(apps.dump());
  ASSERT_TRUE(records) << records.error().Message();
  korvane::provider::marathon::Provider p;
  p.ExposedByDefault = true;
  p.Domain = "example";
  p.TemplateVersion = 1;
  json want = Direct(p.buildConfigurationV1(*records, nullptr));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want["frontends"]["frontend-shop-web-service-admin"]["routes"]
                ["route-host-shop-web-service-admin"]["rule"],
            "PathPrefix:/admin");
}

TEST_F(ProbeV1, MesosStoredTextGivesTheBuildersConfiguration) {
  json task = {{"id", "web.1"},
               {"name", "web"},
               {"slave_id", "s1"},
               {"state", "TASK_RUNNING"},
               {"labels",
                {{{"key", "korvane.weight"}, {"value", "x"}},
                 {{"key", "korvane.weight"}, {"value", "4"}},
                 {{"key", "korvane.frontend.entryPoints"}, {"value", "http, https"}}}},
               {"discovery", {{"name", "web"}, {"ports", {{"ports", {{{"number", 80}}}}}}}}};
  const json state = {{"leader", "master@127.0.0.1:5050"},
                      {"frameworks", {{{"tasks", {task}}}}},
                      {"slaves", {{{"id", "s1"}, {"pid", "slave(1)@10.0.0.1:5051"}}}}};
  auto master = test::fakeapi::FakeAPI::Start(
      json{{"routes", {{{"path", "/master/state.json"}, {"body", state}}}}}.dump());
  ASSERT_TRUE(master) << master.error().Message();
  std::string endpoint = (*master)->URL();
  if (endpoint.starts_with("http://")) {
    endpoint = endpoint.substr(7);
  }
  std::string file = StoredTemplateFile("templates/mesos-v1.tmpl");
  json got = ProbeConfiguration("[Mesos]\nEndpoint = \"" + endpoint +
                                "\"\nExposedByDefault = true\nIPSources = \"host\"\n"
                                "Domain = \"example\"\nFilename = \"" +
                                file + "\"\n");

  auto decoded = ::mesos::DecodeState(state.dump());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  korvane::provider::mesos::Provider p;
  p.ExposedByDefault = true;
  p.IPSources = "host";
  p.Domain = "example";
  p.TemplateVersion = 1;
  json want = Direct(p.buildConfigurationV1(korvane::provider::mesos::taskRecords(*decoded)));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want["backends"]["backend-web"]["servers"]["server-web-1"]["weight"], 4);
}

TEST_F(ProbeV1, ConsulCatalogStoredTextGivesTheBuildersConfiguration) {
  const json tags = {"korvane.frontend.entrypoints=http, https", "korvane.backend.weight=3",
                     "korvane.backend.maxconn.amount=5",
                     "korvane.backend.maxconn.extractorfunc=client.ip"};
  const json entry = {
      {"Node", {{"Node", "n1"}, {"Address", "10.1.0.1"}}},
      {"Service",
       {{"ID", "web-1"},
        {"Service", "web"},
        {"Tags", tags},
        {"Address", "10.0.0.5"},
        {"Port", 8080}}},
      {"Checks", {{{"Node", "n1"}, {"CheckID", "serfHealth"}, {"Status", "passing"}}}}};
  const json checks = entry["Checks"];
  const json never = {{"param", "never"}};
  auto agent = test::fakeapi::FakeAPI::Start(json{
      {"routes",
       {{{"path", "/v1/catalog/services"},
         {"longPoll", {{"index", "catalog"}, {"header", "X-Consul-Index"}}},
         {"body", {{"web", tags}}}},
        {{"path", "/v1/health/state/any"},
         {"longPoll", {{"index", "health"}, {"header", "X-Consul-Index"}}},
         {"body", checks}},
        {{"path", "/v1/catalog/service/web"},
         {"longPoll", {{"index", "catalog-web"}, {"param", "never"}}},
         {"body", {{{"ID", "n1"}, {"ServiceAddress", "10.0.0.5"}, {"ServicePort", 8080}}}}},
        {{"path", "/v1/health/service/web"},
         {"longPoll", {{"index", "health-web"}, {"param", "never"}}},
         {"body", {entry}}}}}}.dump());
  ASSERT_TRUE(agent) << agent.error().Message();
  std::string endpoint = (*agent)->URL();
  if (endpoint.starts_with("http://")) {
    endpoint = endpoint.substr(7);
  }
  std::string file = StoredTemplateFile("templates/consul_catalog-v1.tmpl");
  json got =
      ProbeConfiguration("[ConsulCatalog]\nEndpoint = \"" + endpoint +
                         "\"\nExposedByDefault = true\nPrefix = \"korvane\"\nDomain = \"example\"\n"
                         "FrontEndRule = \"Host:{{.ServiceName}}.{{.Domain}}\"\nFilename = \"" +
                         file + "\"\n");

  namespace cc = korvane::provider::consulcatalog;
  cc::catalogUpdate update;
  cc::ServiceEntry e;
  e.Node = {"n1", "10.1.0.1"};
  e.Service = {"web-1", "web", tags.get<std::vector<std::string>>(), "10.0.0.5", 8080};
  update.Service = {"web", "", e.Service.Tags, cc::tagsToNeutralLabels(e.Service.Tags, "korvane")};
  update.Nodes = {e};
  cc::Provider p;
  p.Prefix = "korvane";
  p.Domain = "example";
  p.FrontEndRule = "Host:{{.ServiceName}}.{{.Domain}}";
  p.TemplateVersion = 1;
  p.setupFrontEndRuleTemplate();
  json want = Direct(p.buildConfigurationV1({update}));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want["frontends"]["frontend-web"]["entryPoints"], json({"http", " https"}));
}

}  // namespace
}  // namespace test::providerprobe
