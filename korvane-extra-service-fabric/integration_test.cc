// The provider against a fake cluster management API (and a fake Application Insights intake):
// the poll routine on a test clock, the walk with its filters and label sources, HTTPS with a
// client certificate, and the log sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "korvane-extra-service-fabric/appinsights.h"
#include "korvane-extra-service-fabric/cluster.h"
#include "korvane-extra-service-fabric/provider.h"
#include "korvane/log/log.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "platform/logging/writer.h"
#include "platform/reflect/json.h"
#include "test/fakeapi/fake_api.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane_extra_service_fabric {
namespace {

using namespace std::chrono_literals;
using korvane::provider::TestLoopClock;
using korvane::provider::testutil::RecordLogs;
using nlohmann::json;

// Routes are tried in the order added; each requires the API version it names.
class Fixture {
 public:
  Fixture& get(const std::string& path, json body, json query = json::object(), int status = 200,
               const std::string& version = "3.0") {
    query["api-version"] = version;
    routes_.push_back({{"method", "GET"},
                       {"path", path},
                       {"query", std::move(query)},
                       {"status", status},
                       {"body", std::move(body)}});
    return *this;
  }
  std::string Dump() const { return json{{"routes", routes_}}.dump(); }

 private:
  json routes_ = json::array();
};

json Instance(const std::string& id, const std::string& status, const std::string& health,
              const std::string& address) {
  return {{"InstanceId", id},
          {"ReplicaStatus", status},
          {"HealthState", health},
          {"Address", json{{"Endpoints", {{"web", address}}}}.dump()},
          {"ServiceKind", "Stateless"}};
}

json Service(const std::string& id, const std::string& kind, const std::string& type) {
  return {{"Id", id},
          {"Name", "fabric:/" + id.substr(0, id.find('~')) + "/" + id.substr(id.find('~') + 1)},
          {"ServiceKind", kind},
          {"TypeName", type},
          {"HealthState", "Ok"}};
}

json ServiceType(const std::string& type, const std::string& labels) {
  return {{"ServiceTypeDescription",
           {{"ServiceTypeName", type},
            {"Extensions", {{{"Key", "korvane"}, {"Value", "<Labels>" + labels + "</Labels>"}}}}}}};
}

json Partition(const std::string& id, const std::string& kind) {
  return {{"PartitionInformation", {{"Id", id}, {"ServicePartitionKind", "Singleton"}}},
          {"ServiceKind", kind}};
}

json Property(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Value", {{"Kind", "String"}, {"Data", value}}}};
}

// One application over two pages of services' applications listing:
//  web: stateless, disabled in its manifest but enabled by a naming-service property; of its
//       four instances only the ready, healthy one with an http address serves;
//  quiet: stateless, enabled in its manifest, overrides switched off (its property, which would
//       disable it, is never read);
//  odd: a kind of its own, listed without partitions.
Fixture Cluster() {
  const std::string svc = "/Applications/app/$/GetServices";
  Fixture f;
  f.get("/Applications", {{"Items", json::array()}}, {{"ContinuationToken", "p2"}})
      .get("/Applications", {{"ContinuationToken", "p2"},
                             {"Items",
                              {{{"Id", "app"},
                                {"Name", "fabric:/app"},
                                {"TypeName", "AppType"},
                                {"TypeVersion", "1.0.0"}}}}})
      .get(svc, {{"Items",
                  {Service("app~web", "Stateless", "WebType"),
                   Service("app~quiet", "Stateless", "QuietType"),
                   Service("app~odd", "Other", "OddType")}}})
      .get(
          "/ApplicationTypes/AppType/$/GetServiceTypes",
          {ServiceType("WebType", R"(<Label Key="korvane.enable">false</Label>)"
                                  R"(<Label Key="korvane.frontend.rule">PathPrefix:/web</Label>)"),
           ServiceType("QuietType",
                       R"(<Label Key="korvane.enable">true</Label>)"
                       R"(<Label Key="korvane.servicefabric.enablelabeloverrides">false</Label>)")},
          {{"ApplicationTypeVersion", "1.0.0"}})
      .get("/Names/app/web/$/GetProperties", {{"Properties", {Property("korvane.enable", "true")}}},
           {{"IncludeValues", "true"}}, 200, "6.0")
      .get("/Names/app/quiet/$/GetProperties",
           {{"Properties", {Property("korvane.enable", "false")}}}, {{"IncludeValues", "true"}},
           200, "6.0")
      .get(svc + "/app~web/$/GetPartitions", {{"Items", {Partition("pw", "Stateless")}}})
      .get(svc + "/app~quiet/$/GetPartitions", {{"Items", {Partition("pq", "Stateless")}}})
      .get(svc + "/app~odd/$/GetPartitions", {{"Items", {Partition("po", "Other")}}})
      .get(svc + "/app~web/$/GetPartitions/pw/$/GetReplicas",
           {{"Items",
             {Instance("1", "Ready", "Ok", "http://10.0.0.4:8080"),
              Instance("2", "Ready", "Error", "http://10.0.0.5:8080"),
              Instance("3", "InBuild", "Ok", "http://10.0.0.6:8080"),
              Instance("4", "Ready", "Ok", "tcp://10.0.0.7:8080")}}})
      .get(svc + "/app~quiet/$/GetPartitions/pq/$/GetReplicas",
           {{"Items", {Instance("9", "Ready", "Warning", "https://10.0.0.9:8443")}}});
  return f;
}

constexpr std::string_view kClusterConfiguration =
    R"({"backends":{)"
    R"("fabric:/app/quiet":{"servers":{"9":{"url":"https://10.0.0.9:8443","weight":1}}},)"
    R"("fabric:/app/web":{"servers":{"1":{"url":"http://10.0.0.4:8080","weight":1}}}},)"
    R"("frontends":{)"
    R"("frontend-fabric:/app/quiet":{"backend":"fabric:/app/quiet","passHostHeader":true,"priority":0,"basicAuth":null},)"
    R"("frontend-fabric:/app/web":{"backend":"fabric:/app/web","passHostHeader":true,"priority":0,"basicAuth":null,)"
    R"("routes":{"korvane.frontend.rule":{"rule":"PathPrefix:/web"}}}}})";

json Requests(const test::fakeapi::FakeAPI& fake) {
  json out = json::array();
  for (const auto& line : fake.Requests()) {
    out.push_back(json::parse(line));
  }
  return out;
}

struct Running {
  explicit Running(Provider p) : settings(std::move(p)) { hooks.Clock = &clock; }
  void Start() {
    pool.GoCtx([this](base::Context ctx) { settings.run(ctx, ch, hooks); });
  }
  ~Running() { pool.Cleanup(); }
  TestLoopClock clock;
  base::Chan<korvane::types::ConfigMessage> ch;
  Provider settings;
  Hooks hooks;
  korvane::safe::Pool pool{base::Background()};
};

Provider Settings(const std::string& url) {
  Provider p;
  p.ClusterManagementURL = url;
  return p;
}

TEST(ServiceFabricPoll, FirstMessageOnePeriodAfterStartThenEveryPeriod) {
  RecordLogs logs;
  auto fake = test::fakeapi::FakeAPI::Start(Cluster().Dump());
  ASSERT_TRUE(fake) << fake.error().Message();
  Provider p = Settings((*fake)->URL());
  p.RefreshSeconds = varsk::parse::Duration(-1s);
  ASSERT_TRUE(p.Init({}));
  Running r(p);
  r.Start();
  EXPECT_EQ(r.clock.WaitForSleeps(1)[0], 10s);
  EXPECT_FALSE(r.ch.TryRecv());
  EXPECT_TRUE(Requests(**fake).empty());
  for (int tick = 0; tick < 2; ++tick) {
    r.clock.Advance(10s);
    auto m = r.ch.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ProviderName, "servicefabric");
    EXPECT_EQ(json::parse(*reflect::MarshalJSON(*m->Configuration)),
              json::parse(kClusterConfiguration))
        << *reflect::MarshalJSON(*m->Configuration);
  }
  r.pool.Cleanup();  // ends the routine while it waits for a tick
  EXPECT_TRUE(logs.Logged("info:Checking service fabric config"));
  EXPECT_TRUE(logs.Logged("error:Unsupported service kind Other in service fabric:/app/odd"));

  json requests = Requests(**fake);
  for (const auto& req : requests) {
    EXPECT_TRUE(req["query"].contains("api-version")) << req.dump();
  }
  // Per poll: two pages of applications, the services, per service the service types and
  // partitions, the properties of web and odd (a 404), the replicas of the two kinds served.
  EXPECT_EQ(requests.size(), 2u * 13u) << requests.dump();
  for (const auto& req : requests) {
    EXPECT_NE(req["path"], "/Names/app/quiet/$/GetProperties");
  }
}

TEST(ServiceFabricPoll, ListingErrorSendsNothingAndPollsAgainAfterTheBackOff) {
  RecordLogs logs;
  std::string addr;
  auto failing = test::fakeapi::FakeAPI::Start(
      Fixture().get("/Applications", {{"Message", "busy"}}, {}, 503).Dump());
  ASSERT_TRUE(failing);
  addr = (*failing)->Addr();
  Provider p = Settings((*failing)->URL());
  ASSERT_TRUE(p.Init({}));
  Running r(p);
  r.Start();
  r.clock.WaitForSleeps(1);
  r.clock.Advance(10s);
  // The ticker's next wait and the back-off.
  auto sleeps = r.clock.WaitForSleeps(3);
  EXPECT_LT(std::min(sleeps[1], sleeps[2]), 1s);
  EXPECT_FALSE(r.ch.TryRecv());
  (*failing)->Stop();

  auto fake = test::fakeapi::FakeAPI::Start(Cluster().Dump(), {.TCP = addr});
  ASSERT_TRUE(fake) << fake.error().Message();
  r.clock.Advance(1s);
  EXPECT_EQ(r.clock.WaitForSleeps(4)[3], 10s);  // a new ticker
  EXPECT_FALSE(r.ch.TryRecv());
  r.clock.Advance(10s);
  auto m = r.ch.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(*reflect::MarshalJSON(*m->Configuration)),
            json::parse(kClusterConfiguration));
  r.pool.Cleanup();
  EXPECT_TRUE(logs.Logged("error:Provider connection error: "));
  EXPECT_TRUE(logs.Logged("; retrying in "));
}

TEST(ServiceFabricPoll, LabelThatWouldBreakTheDocumentFailsThePoll) {
  RecordLogs logs;
  // Web's properties with the bad value, in front of the cluster's own routes.
  Fixture bad;
  bad.get("/Names/app/web/$/GetProperties",
          {{"Properties",
            {Property("korvane.enable", "true"),
             Property("korvane.frontend.rule", "Host:a\"\n[frontends.evil]\nrule = \"x")}}},
          {{"IncludeValues", "true"}}, 200, "6.0");
  json routes = json::parse(bad.Dump())["routes"];
  json cluster = json::parse(Cluster().Dump());
  for (const auto& r : cluster["routes"]) {
    routes.push_back(r);
  }
  auto fake = test::fakeapi::FakeAPI::Start(json{{"routes", routes}}.dump());
  ASSERT_TRUE(fake);
  Provider p = Settings((*fake)->URL());
  ASSERT_TRUE(p.Init({}));
  auto got = p.getConfiguration(base::Background());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("cannot be written as a TOML string"), std::string::npos)
      << got.error().Message();
}

TEST(ServiceFabricHTTPS, TheWalkNeedsTheClientCertificate) {
  using test::tlsfixture::MakeCertificate;
  auto ca = MakeCertificate({.CommonName = "test CA", .CA = true});
  auto server =
      MakeCertificate({.CommonName = "cluster", .IPAddresses = {"127.0.0.1"}, .Issuer = &ca});
  auto client = MakeCertificate({.CommonName = "korvane", .Issuer = &ca});
  auto fake = test::fakeapi::FakeAPI::Start(
      Cluster().Dump(), {.TLSCert = server.Cert, .TLSKey = server.Key, .ClientCA = ca.Cert});
  ASSERT_TRUE(fake) << fake.error().Message();
  ASSERT_TRUE((*fake)->URL().starts_with("https://"));

  Provider with = Settings((*fake)->URL());
  with.TLS = korvane::types::ClientTLS{.CA = ca.Cert, .Cert = client.Cert, .Key = client.Key};
  ASSERT_TRUE(with.Init({}));
  auto got = with.getConfiguration(base::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json::parse(*reflect::MarshalJSON(*got)), json::parse(kClusterConfiguration));

  // A certificate of a CA the cluster does not trust is as good as none.
  auto otherCA = MakeCertificate({.CommonName = "other CA", .CA = true});
  auto stranger = MakeCertificate({.CommonName = "stranger", .Issuer = &otherCA});
  Provider without = Settings((*fake)->URL());
  without.TLS =
      korvane::types::ClientTLS{.CA = ca.Cert, .Cert = stranger.Cert, .Key = stranger.Key};
  auto st = without.Init({});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(without.getConfiguration(base::Background()));
}

TEST(ServiceFabricAppInsights, ASlowIntakeDropsEntriesInsteadOfHoldingTheLogger) {
  // The intake takes the first post and never finishes answering it.
  auto intake = test::fakeapi::FakeAPI::Start(
      R"({"routes":[{"method":"POST","path":"/v2/track","stream":"held"}]})");
  ASSERT_TRUE(intake);
  auto hook = AppInsightsHook::New({.ClientName = "edge",
                                    .Key = "k",
                                    .MaxBatchSize = 1,
                                    .MaxBatchInterval = 1h,
                                    .Endpoint = (*intake)->URL() + "/v2/track",
                                    .MaxQueued = 5});
  ASSERT_TRUE(hook) << hook.error().Message();
  logging::Logger logger;
  logger.SetOutput(std::make_shared<logging::MemoryWriter>());
  logger.AddHook(*hook);
  logger.Warn("first");
  (*intake)->WaitForStreams("held", 1);  // the first batch is in flight
  for (int i = 0; i < 20; ++i) {
    logger.Warn("more");
  }
  EXPECT_EQ((*hook)->Dropped(), 15u);  // five wait in the queue
  // The logger goes first, then the sink, which ends the post it holds.
}

// Last: the sink stays attached to the process-wide logger once made.
TEST(ServiceFabricAppInsights, AWarningReachesTheIntakeMasked) {
  auto intake = test::fakeapi::FakeAPI::Start(
      R"({"routes":[{"method":"POST","path":"/v2/track","body":{"itemsAccepted":1}}]})");
  ASSERT_TRUE(intake);
  ::setenv("KORVANE_APPINSIGHTS_ENDPOINT", ((*intake)->URL() + "/v2/track").c_str(), 1);
  auto captured = logging::CaptureStandardLogger(logging::Level::kDebug);

  Provider keyOnly = Settings("http://127.0.0.1:1");
  keyOnly.AppInsightsKey = "ikey-without-client";
  ASSERT_TRUE(keyOnly.Init({}));

  Provider p = Settings("http://127.0.0.1:1");
  p.AppInsightsClientName = "edge-1";
  p.AppInsightsKey = "ikey-0000-1111";
  p.AppInsightsInterval = varsk::parse::Duration(200ms);
  ASSERT_TRUE(p.Init({}));
  korvane::log::WithField("password", "hunter2")
      .WithField("private", "not for the intake")
      .WithField("upstream", "http://admin:pw@10.0.0.1/")
      .Warn("backend down");

  json envelope;
  for (int i = 0; i < 1000 && envelope.is_null(); ++i) {
    for (const auto& req : Requests(**intake)) {
      json batch = json::parse(req["body"].get<std::string>());
      for (const auto& e : batch) {
        if (e["data"]["baseData"]["message"] == "backend down") {
          envelope = e;
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(envelope.is_null()) << "the warning never reached the intake";
  EXPECT_EQ(envelope["iKey"], "ikey-0000-1111");
  EXPECT_EQ(envelope["tags"]["ai.cloud.role"], "edge-1");
  EXPECT_EQ(envelope["data"]["baseType"], "MessageData");
  EXPECT_EQ(envelope["data"]["baseData"]["severityLevel"], 2);
  const json& props = envelope["data"]["baseData"]["properties"];
  EXPECT_EQ(props["password"], "xxxx");
  EXPECT_EQ(props["upstream"], "http://admin:xxxx@10.0.0.1/");
  EXPECT_FALSE(props.contains("private"));
  // Only the envelope's "iKey" holds the key; the key-only settings attached no sink.
  for (const auto& req : Requests(**intake)) {
    std::string body = req["body"].get<std::string>();
    EXPECT_EQ(body.find("ikey-without-client"), std::string::npos);
    json batch = json::parse(body);
    for (auto e : batch) {
      e.erase("iKey");
      EXPECT_EQ(e.dump().find("ikey-0000-1111"), std::string::npos) << e.dump();
    }
  }
  EXPECT_EQ(captured->Contents().find("ikey-0000-1111"), std::string::npos);
  EXPECT_NE(captured->Contents().find("backend down"), std::string::npos);
}

}  // namespace
}  // namespace korvane_extra_service_fabric
