// The engine's ACME provider on a control node's cluster store obtains a certificate from
// pebble (Debian's test CA) through HTTP-01, the challenge answered by the data node's proxy
// server on :80: one control node and one data node (quorvessa-testnode processes) on loopback,
// bind9 resolving the test domain to 127.0.0.1. The certificate becomes the current account's
// certificate secret, referenced by the control nodes' certificates service.
#include <gtest/gtest.h>

#include <filesystem>

#include "korvane/provider/acme/provider.h"
#include "korvane/safe/pool.h"
#include "pkg/acme/acme.h"
#include "pkg/provider/cluster_store.h"
#include "platform/clients/acme/client.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/bind9/bind9.h"
#include "test/cluster/testnode.h"
#include "test/pebble/pebble.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
namespace core = quorvessa::core;

TEST(ACMEWithPebble, TheClusterObtainsACertificateThroughTheDataNode) {
  auto dns = test::bind9::Server::Start({.Names = {"a.qv.test"}});
  ASSERT_TRUE(dns) << dns.error().Message();
  // HTTP-01 is validated on the data node's entry point.
  auto ca = test::pebble::Pebble::Start({.HTTPPort = 80, .DNSServer = (*dns)->Address()});
  ASSERT_TRUE(ca) << ca.error().Message();
  setenv(clients::acme::kCACertificatesEnv, (*ca)->CAFile().c_str(), 1);

  char tmpl[] = "/tmp/qv-acme-pebble-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  LoopbackCluster cluster;
  ASSERT_OK(cluster.Start(dir, {"--hostname=localhost", "--serve"}));
  ASSERT_OK(cluster.DeployServer(
      R"({"ACME":{"Email":"ops@qv.test","EntryPoint":"http","HTTPChallenge":{"EntryPoint":"http"}}})"));

  auto facade = std::make_shared<core::Quorvessa>();
  facade->client = cluster.facade->client;
  facade->EnableACMEChallenge(core::kHTTPChallenge);
  auto store = std::make_shared<quorvessa::provider::ClusterStore>(facade);
  auto adapter = std::make_shared<quorvessa::acme::ClientAdapter>(facade->client);
  quorvessa::acme::AccountManager accounts(adapter);
  quorvessa::acme::Account account;
  account.Name = "main";
  account.Email = "ops@qv.test";
  account.CAServer = (*ca)->DirectoryURL();
  ASSERT_OK(accounts.Add(account));
  ASSERT_OK(accounts.Use("main"));

  auto provider = std::make_shared<korvane::provider::acme::Provider>();
  provider->Store = store;
  provider->Email = "ops@qv.test";
  provider->CAServer = (*ca)->DirectoryURL();
  provider->EntryPoint = "https";
  provider->HTTPChallenge = korvane::provider::acme::HTTPChallenge{.EntryPoint = "http"};
  provider->Domains.push_back(korvane::types::Domain{.Main = "a.qv.test"});
  ASSERT_OK(provider->Init({}));
  auto pool = korvane::safe::NewPool(base::Background());
  base::Chan<korvane::types::ConfigMessage> published(100);
  ASSERT_OK(provider->Provide(published, *pool));

  std::vector<qvorch::v1::Secret> secrets;
  EXPECT_TRUE(Within(
      [&] {
        auto s = facade->ListSecrets(std::string(quorvessa::acme::kCertificateSecretName),
                                     {{std::string(quorvessa::acme::kAccountNameLabel), "main"}});
        secrets = s ? *s : std::vector<qvorch::v1::Secret>();
        return !secrets.empty();
      },
      120s))
      << "pebble:\n"
      << (*ca)->LogTail() << "\nthe data node:\n"
      << cluster.worker->Stdout();
  pool->Cleanup();
  if (!secrets.empty()) {
    EXPECT_EQ(secrets.front().spec().annotations().labels().at("domains"), "a.qv.test");
    auto svc = facade->GetService(std::string(core::kACMECertificatesServiceName));
    ASSERT_OK(svc);
    ASSERT_TRUE(*svc);
    ASSERT_EQ((*svc)->spec().task().resources_size(), 1);
    EXPECT_EQ((*svc)->spec().task().resources(0).id(), secrets.front().meta().id());
    auto current = accounts.Current();
    ASSERT_OK(current);
    ASSERT_TRUE(current->Registration.has_value()) << "the registration was written back";
    EXPECT_FALSE(current->Registration->URI.empty());
  }
  cluster.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace test::cluster
