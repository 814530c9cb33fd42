// The etcd provider against a real etcd with the v2 API on: the deprecated API version's
// warning, key spelling and provider name; a TLS set-up that cannot load; and the proxy server
// serving, then dropping, a route written as keys.
#include "korvane/provider/etcd/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvane/cmd/configuration.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/provider/kv/provider_testing.h"
#include "korvane/server/server.h"
#include "korvane/server/server_test_util.h"
#include "molven/toml_source.h"
#include "platform/base/strings.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/http/client/client.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"
#include "test/httptest/httptest.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::etcd {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
using ::testing::ElementsAre;

constexpr std::string_view kDeprecated =
    "warning: The ETCD API V2 is deprecated. Please use API V3 instead";

// Uses EXPECT because ASSERT cannot appear in a function that returns a value; a member that fails
// to start is recorded as a failure and yields an empty string.
std::string Endpoints() {
  auto member = test::etcd::SharedMember();
  EXPECT_TRUE(member) << member.error().Message();
  return member ? base::strings::Join((*member)->Endpoints(), ",") : "";
}

TEST(EtcdProvider, ApiVersionDecidesWarningKeysAndProviderName) {
  struct Case {
    bool v3;
    std::string storeType;
    size_t warnings;
    std::string readKey;  // how a missing key below the root is read
  };
  // Version 2 warns twice, as Init and the later CreateStore both pass through the warning. The
  // missing key shows the spelling: with the prefix "/korvane", version 2 reads "korvane/..." and
  // version 3 keeps the leading slash.
  const Case cases[] = {
      {false, "etcd", 2, "Cannot get key korvane/frontends/f1/priority "},
      {true, "etcdv3", 0, "Cannot get key /korvane/frontends/f1/priority "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storeType);
    auto& log = LogCapture::Start();
    Provider p;
    p.Endpoint = Endpoints();
    p.Prefix = "/korvane";
    p.UseAPIV3 = c.v3;
    ASSERT_TRUE(p.Init({}));
    // The command line opens the store again, without Init.
    Provider again = p;
    ASSERT_TRUE(again.CreateStore());
    EXPECT_EQ(kv::testing::CountLines(log.Lines(), kDeprecated), c.warnings);

    // The member is shared between tests, so keys left over have to go first. No priority is
    // written for f1, and reading it is what logs the "Cannot get key" line checked at the end.
    ASSERT_TRUE(p.kvClient->DeleteTree("/korvane"));
    ASSERT_TRUE(p.kvClient->Put("/korvane/backends/b1/servers/s1/url", "http://127.0.0.1:8081"));
    ASSERT_TRUE(p.kvClient->Put("/korvane/frontends/f1/backend", "b1"));
    kv::testing::Running<Provider> running(p);
    auto first = running.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ProviderName, c.storeType);
    EXPECT_EQ(first->Configuration->Frontends.count("f1"), 1u);
    EXPECT_TRUE(running.Provided());
    EXPECT_TRUE(log.Has(c.readKey)) << base::strings::Join(log.Lines(), "\n");
  }
}

// The key pair cannot be read, so Init of the etcd provider fails. The aggregator logs this and
// leaves the provider out, while boltdb, configured beside it, still starts and delivers its
// configuration.
TEST(EtcdProvider, AMissingTLSKeyFileFailsInitAndTheOthersStart) {
  auto& log = LogCapture::Start();
  configuration::GlobalConfiguration global;
  global.Etcd.emplace();
  global.Etcd->Endpoint = "127.0.0.1:1";
  global.Etcd->Prefix = "/korvane";
  global.Etcd->UseAPIV3 = true;
  global.Etcd->Password = "s3cret";
  global.Etcd->TLS =
      types::ClientTLS{.Cert = "/nonexistent/cert.pem", .Key = "/nonexistent/key.pem"};
  global.Boltdb.emplace();
  global.Boltdb->Endpoint = QV_BOLTDB_TESTDATA "/provider.db";
  global.Boltdb->Prefix = "/korvane";
  auto aggregator = configuration::NewProviderAggregator(global);
  std::vector<std::string> started;
  for (const auto& p : aggregator->Providers()) {
    started.push_back(p->TypeName());
  }
  EXPECT_THAT(started, ElementsAre("*boltdb.Provider"));
  EXPECT_TRUE(
      log.Has("error: Error initializing provider *etcd.Provider: failed to Connect to KV store: "))
      << base::strings::Join(log.Lines(), "\n");
  // The password belongs to the failing provider's settings, and the logged error must not print
  // it.
  EXPECT_FALSE(log.Has("s3cret"));

  auto pool = safe::NewPool(base::Background());
  // Has room for one message, so a provider can hand over its first without a waiting receiver.
  base::Chan<types::ConfigMessage> ch(1);
  ASSERT_TRUE(aggregator->Provide(ch, *pool));
  auto message = ch.RecvFor(20s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->ProviderName, "boltdb");
  ch.Close();
  pool->Cleanup();
}

// As the command reads its file: a table naming a section switches it on with its defaults.
TEST(KvSections, SwitchedOnWithoutValuesTakeTheirDefaults) {
  const auto file = std::filesystem::temp_directory_path() / "kv_sections_test.toml";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is parsed.
  std::ofstream(file) << "[consul]\n[etcd]\n[zookeeper]\n[boltdb]\n";
  cmd::KorvaneConfiguration config;
  cmd::KorvaneConfiguration defaults = cmd::NewKorvaneDefaultPointersConfiguration();
  varsk::Command command;
  command.Config = reflect::ValueOf(config);
  command.DefaultPointersConfig = reflect::ValueOf(defaults);
  molven::TomlSource source("", {file.string()});
  ASSERT_OK(source.Parse(&command));
  std::filesystem::remove(file);
  ASSERT_TRUE(config.Consul && config.Etcd && config.Zookeeper && config.Boltdb);
  struct Row {
    // Refers into `config`, which therefore has to outlive the rows.
    const kv::Provider& section;
    std::string endpoint;
    std::string prefix;
  };
  const Row rows[] = {{*config.Consul, "127.0.0.1:8500", "korvane"},
                      {*config.Etcd, "127.0.0.1:2379", "/korvane"},
                      {*config.Zookeeper, "127.0.0.1:2181", "korvane"},
                      {*config.Boltdb, "127.0.0.1:4001", "/korvane"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint);
    EXPECT_TRUE(row.section.Watch);
    EXPECT_EQ(row.section.Endpoint, row.endpoint);
    EXPECT_EQ(row.section.Prefix, row.prefix);
    // The default list is present though empty, which IsNil tells apart from having no list at
    // all.
    EXPECT_FALSE(row.section.Constraints.IsNil());
    EXPECT_TRUE(row.section.Constraints.empty());
    EXPECT_FALSE(row.section.TLS);
    EXPECT_EQ(row.section.Username, "");
  }
  EXPECT_FALSE(config.Etcd->UseAPIV3);
}

// Returns status and body, as in "200 kv /kv/x", or the error's text when no answer came. Callers
// poll with it while the server may still be coming up, so a failed request has to be an ordinary
// result and not a test failure.
std::string Answer(const std::string& url) {
  http::Client c;
  c.Transport = *http::Transport::New();
  c.Timeout = 10s;
  auto res = c.Do(httptest::NewRequest("GET", url));
  if (!res) {
    return res.error().Message();
  }
  return std::to_string(res->StatusCode) + " " + std::string(http::BodyText(*res));
}

TEST(EtcdProvider, TheServerServesARouteWrittenAsKeysAndDropsItWithItsBackend) {
  auto member = test::etcd::SharedMember();
  ASSERT_OK(member);
  clients::etcdv3::Register();
  auto store = clients::etcdv3::New((*member)->Endpoints(), {});
  ASSERT_OK(store);
  // Clears what an earlier run may have left on the shared member, so the route cannot exist
  // before it is written below.
  ASSERT_TRUE((*store)->DeleteTree("/e2e"));

  server::testing::NamedBackend backend("kv");
  const int port = httptest::FreePort();
  auto global = server::testing::StaticConfiguration(base::Sprintf(R"(
defaultEntryPoints = ["http"]
[entryPoints.http]
address = "127.0.0.1:%d"
[etcd]
endpoint = "%s"
prefix = "/e2e"
useAPIV3 = true
watch = true
)",
                                                                   port, Endpoints()));
  // The server takes its entry points by name, each with the settings read from the configuration
  // above.
  std::map<std::string, server::EntryPoint> inputs;
  for (const auto& [name, ep] : global.EntryPoints) {
    inputs[name].Configuration = *ep;
  }
  auto aggregator = configuration::NewProviderAggregator(global);
  ASSERT_EQ(aggregator->Providers().size(), 1u);
  auto srv = server::NewServer(global, aggregator, std::move(inputs));
  srv->Start();

  // Written one by one after the start, so the server may load a route that is still incomplete;
  // the check after the loop therefore polls instead of asking once.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"/e2e/backends/b1/servers/s1/url", backend.URL()},
           {"/e2e/frontends/f1/backend", "b1"},
           {"/e2e/frontends/f1/entrypoints", "http"},
           {"/e2e/frontends/f1/routes/r1/rule", "PathPrefix:/kv"}}) {
    ASSERT_TRUE((*store)->Put(k, v));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kv/x";
  EXPECT_TRUE(::test::Eventually([&] { return Answer(url) == "200 kv /kv/x"; }, 20s))
      << Answer(url);
  // Points the frontend at a backend that has no keys. The route has to vanish and the answer turn
  // into a 404, although b1 and the rule are still stored.
  ASSERT_TRUE((*store)->Put("/e2e/frontends/f1/backend", "missing"));
  EXPECT_TRUE(::test::Eventually([&] { return Answer(url).starts_with("404 "); }, 20s))
      << Answer(url);
  srv->Stop();
  srv->Close();
}

}  // namespace
}  // namespace korvane::provider::etcd
