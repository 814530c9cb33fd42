// The ACME services of the facade on a loopback cluster (one control node, one data node,
// quorvessa-testnode processes): the challenge publications, the data node answering a
// published HTTP-01 token through its proxy server on :80, the certificates service, and the
// wait for a service's roll-out.
#include "pkg/acme/acme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvane/provider/acme/provider.h"
#include "pkg/action/action.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/provider/cluster_store.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
namespace core = quorvessa::core;
namespace v1 = qvorch::v1;

// Copies exactly the characters of the view, with no terminating zero: B("key") is three bytes.
reflect::Bytes B(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// All tests here share one cluster and one facade, so the services, secrets and enabled challenge
// kinds a test leaves behind are seen by the tests after it. GoogleTest runs them in the order of
// declaration unless told to shuffle.
class ACMEServices : public ::testing::Test {
 protected:
  // Runs once for the suite. A failed start is kept as text instead of asserted here, so that
  // SetUp can fail each test with the cause.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-acme-XXXXXX";
    // mkdtemp writes the unique suffix over the X characters in place, so the template has to be a
    // writable array and not a string literal.
    dir_ = mkdtemp(tmpl);
    cluster_ = new LoopbackCluster;
    if (auto st = cluster_->Start(dir_, {"--hostname=localhost", "--serve"}); !st) {
      setupError_ = st.error().Message();
      // q_ stays null on this path; the assertion in SetUp keeps the test bodies from using it.
      return;
    }
    q_ = cluster_->facade.get();
  }
  // Stops the cluster before the directory it was started in is removed. The error_code overload
  // keeps a failed removal from throwing out of the teardown.
  static void TearDownTestSuite() {
    if (cluster_ != nullptr) {
      cluster_->Stop();
    }
    delete cluster_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  // Tells a failed call from an absent service: the failure is recorded by EXPECT_OK, and both
  // come back as nullopt. A test that expects absence therefore still fails if the lookup itself
  // went wrong.
  static std::optional<v1::Service> Service(std::string_view name) {
    auto s = q_->GetService(std::string(name));
    EXPECT_OK(s);
    return s ? *s : std::nullopt;
  }
  // Counts the secrets whose "name" label is the TLS-ALPN challenge. A failed listing counts as 0
  // but has already failed the test.
  static size_t ChallengeSecrets() {
    auto s = q_->ListSecrets(std::string(core::kTLSALPNChallengeSecretName),
                             {{"name", std::string(core::kTLSALPNChallenge)}});
    EXPECT_OK(s);
    return s ? s->size() : 0;
  }

  static inline std::string dir_;
  static inline LoopbackCluster* cluster_ = nullptr;
  // Borrowed from cluster_->facade, not owned: valid until TearDownTestSuite deletes the cluster.
  static inline core::Quorvessa* q_ = nullptr;
  static inline std::string setupError_;
};

// Has to run before the tests that enable a challenge, because it starts by expecting neither
// service to exist. It disables the HTTP challenge at its end but leaves the TLS-ALPN one enabled
// on the shared facade.
TEST_F(ACMEServices, ChallengePublications) {
  core::TLSALPNChallenges one;
  korvane::provider::acme::Certificate cert;
  // Differs from the map key on purpose of the lookup below: the secret is found by the label
  // value "a.example", which is the key in the table and not this domain.
  cert.Domain.Main = "TEMP-a.example";
  cert.Certificate = B("cert");
  cert.Key = B("key");
  one["a.example"] = cert;

  // Neither kind enabled: nothing is made.
  ASSERT_OK(q_->CreateOrUpdateHTTPChallengeService({}));
  ASSERT_OK(q_->CreateOrUpdateTLSALPNChallengeService(one));
  EXPECT_FALSE(Service(core::kHTTPChallengeServiceName));
  EXPECT_FALSE(Service(core::kTLSALPNChallengeServiceName));
  EXPECT_EQ(ChallengeSecrets(), 0u);

  q_->EnableACMEChallenge(core::kHTTPChallenge);
  // The same call with the same empty table as above; now that the kind is enabled it creates the
  // service, with the empty JSON object as payload.
  ASSERT_OK(q_->CreateOrUpdateHTTPChallengeService({}));
  auto http = Service(core::kHTTPChallengeServiceName);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->spec().task().runtime().payload().value(), "{}");
  EXPECT_EQ(http->spec().task().runtime().kind(), "quorvessa-http-challenge-task");

  q_->EnableACMEChallenge(core::kTLSALPNChallenge);
  ASSERT_OK(q_->CreateOrUpdateTLSALPNChallengeService(one));
  auto tls = Service(core::kTLSALPNChallengeServiceName);
  ASSERT_TRUE(tls);
  // Fatal, because resources(0) below needs an element to exist.
  ASSERT_EQ(tls->spec().task().resources_size(), 1);
  auto secrets = q_->ListSecrets(std::string(core::kTLSALPNChallengeSecretName),
                                 {{std::string(core::kTLSALPNChallengeDomainLabel), "a.example"}});
  ASSERT_OK(secrets);
  ASSERT_EQ(secrets->size(), 1u);
  // The service refers to the secret by its ID, which ties the published task to the secret made
  // for this domain.
  EXPECT_EQ(tls->spec().task().resources(0).id(), secrets->front().meta().id());

  // An empty domain table takes every challenge secret away.
  ASSERT_OK(q_->CreateOrUpdateTLSALPNChallengeService({}));
  tls = Service(core::kTLSALPNChallengeServiceName);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->spec().task().resources_size(), 0);
  EXPECT_EQ(ChallengeSecrets(), 0u);

  // Disabled again: the service stays as it was.
  q_->DisableACMEChallenge(core::kHTTPChallenge);
  core::HTTPChallengeTokens tokens;
  // The table must not be empty here: writing it would change the payload, so a payload still at
  // "{}" shows that nothing was written.
  tokens["t"]["a.example"] = B("k");
  ASSERT_OK(q_->CreateOrUpdateHTTPChallengeService(tokens));
  EXPECT_EQ(Service(core::kHTTPChallengeServiceName)->spec().task().runtime().payload().value(),
            "{}");
}

// Follows a token the whole way: deployed server configuration, published challenge service,
// finished roll-out, and then a plain HTTP request to the data node's port 80.
TEST_F(ACMEServices, ThePublishedTokenIsAnsweredByTheDataNode) {
  ASSERT_OK(cluster_->DeployServer(
      R"({"ACME":{"Email":"a@app.test","EntryPoint":"http","HTTPChallenge":{"EntryPoint":"http"}}})"));
  q_->EnableACMEChallenge(core::kHTTPChallenge);
  core::HTTPChallengeTokens tokens;
  // The outer key is the token from the URL path, the inner key the domain from the request's
  // host, and the value the exact body to be answered.
  tokens["tok-1"]["app.test"] = B("tok-1.thumbprint");
  ASSERT_OK(q_->CreateOrUpdateHTTPChallengeService(tokens));
  ASSERT_OK(q_->WaitForServiceUpdate(std::string(core::kHTTPChallengeServiceName), 60s));
  // The request is repeated until status and body both match, so an answer from some other route
  // does not end the wait.
  EXPECT_TRUE(Within([] {
    Reply r = Get(80, "/.well-known/acme-challenge/tok-1", "app.test");
    return r.status == 200 && r.body == "tok-1.thumbprint";
  })) << cluster_->worker->Stdout();
}

// An empty certificate list still creates the service, without resources and constrained to the
// control nodes. Removing it twice succeeds both times.
TEST_F(ACMEServices, CertificatesService) {
  ASSERT_OK(q_->PropagateACMECertificates({}));
  auto svc = Service(core::kACMECertificatesServiceName);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->spec().task().resources_size(), 0);
  EXPECT_EQ(svc->spec().task().placement().constraints(0), "node.role==manager");
  ASSERT_OK(q_->RemoveACMEAccountServices());
  EXPECT_FALSE(Service(core::kACMECertificatesServiceName));
  EXPECT_OK(q_->RemoveACMEAccountServices()) << "an absent service is removed already";
}

// Takes the wait through its endings on one service: never updated, absent, timed out and paused.
TEST_F(ACMEServices, WaitForServiceUpdate) {
  // The name is the same for both kinds, so the second spec can be applied as an update of the
  // service made from the first.
  auto spec = [](const std::string& kind) {
    v1::ServiceSpec s;
    s.mutable_annotations()->set_name("qv-test-wait");
    s.mutable_task()->mutable_runtime()->set_kind(kind);
    s.mutable_task()->mutable_runtime()->mutable_payload()->set_value("{}");
    s.mutable_task()->mutable_placement()->add_constraints("node.role==worker");
    // With no restarts, a task that is refused stays failed instead of being tried again.
    s.mutable_task()->mutable_restart()->set_condition(v1::RestartPolicy::NONE);
    return s;
  };
  auto id = q_->CreateGlobalService(spec("quorvessa-http-challenge-task"));
  ASSERT_OK(id);
  // Never updated: done at the first look, one second in.
  auto start = std::chrono::steady_clock::now();
  EXPECT_OK(q_->WaitForServiceUpdate("qv-test-wait", 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // No service at all ends the same way.
  EXPECT_OK(q_->WaitForServiceUpdate("qv-no-such-service", 60s));
  // A time-out before the first look.
  auto canceled = q_->WaitForServiceUpdate("qv-test-wait", 300ms);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Message(),
            "service update waiting is canceled: context deadline exceeded");

  // A new task the data node refuses pauses the roll-out.
  auto found = q_->GetServiceIDAndVersion("qv-test-wait");
  ASSERT_OK(found);
  ASSERT_OK(q_->client->updateGlobalService(*id, spec("qv-no-such-kind"), *found->Version));
  auto paused = q_->WaitForServiceUpdate("qv-test-wait", 60s);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Message(),
            "unexpected update status \"paused\" for service \"qv-test-wait\"");
  // The cluster is shared, so the paused service is taken away again.
  EXPECT_OK(q_->RemoveServiceByID(*id));
}

// Account configs hold private keys: the store seals them like secrets.
TEST_F(ACMEServices, AccountKeysAreSealedAtRest) {
  // Long and distinctive, so that a match in a binary file cannot reasonably be chance.
  const std::string marker = "qv-sealed-account-key-7f3a9c21e4b8d6";
  quorvessa::acme::AccountManager accounts(
      std::make_shared<quorvessa::acme::ClientAdapter>(q_->client));
  quorvessa::acme::Account a;
  a.Name = "sealed";
  a.Email = "ops@app.test";
  a.CAServer = "https://ca.test/dir";
  a.KeyType = "4096";
  a.PrivateKey = B(marker);
  ASSERT_OK(accounts.Add(a));
  auto json = reflect::MarshalJSON(a.PrivateKey);
  ASSERT_OK(json);
  // Cuts off the quotes around the JSON string. What is left is the key as it would stand inside a
  // stored JSON document, so both the raw and the encoded form are searched for.
  const std::string base64 = json->substr(1, json->size() - 2);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ + "/m1")) {
    if (!entry.is_regular_file()) {
      continue;
    }
    files++;
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads the file as a whole, so a match cannot be split between two chunks.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(marker), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(base64), std::string::npos) << entry.path();
  }
  // Without this the loop would also pass on a directory with no files in it.
  EXPECT_GT(files, 0u);
  // TheControlNodesStore later expects exactly one account config; one left over from here would
  // make it two.
  ASSERT_OK(accounts.Remove("sealed"));
}

// Drives the store through accounts, certificates and challenge tokens, and checks its effects
// from outside: through the account manager, the facade's listings and an HTTP request.
TEST_F(ACMEServices, TheControlNodesStore) {
  const std::string server =
      R"({"ACME":{"Email":"a@app.test","EntryPoint":"http","HTTPChallenge":{"EntryPoint":"http"}}})";
  ASSERT_OK(cluster_->DeployServer(server));
  // A facade of its own over the same client: it works on the same cluster, while the challenge
  // kind is enabled on this object and not on q_.
  auto facade = std::make_shared<core::Quorvessa>();
  facade->client = q_->client;
  facade->EnableACMEChallenge(core::kHTTPChallenge);
  quorvessa::provider::ClusterStore store(facade);

  auto token = store.GetHTTPChallengeToken("any", "app.test");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "http challenge resolver not implemented in Quorvessa");
  // No account has been selected yet, which is an error of its own kind and not an empty result.
  auto none = store.GetAccount();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(quorvessa::acme::ErrNoAccountSelected));

  auto adapter = std::make_shared<quorvessa::acme::ClientAdapter>(q_->client);
  quorvessa::acme::AccountManager accounts(adapter);
  quorvessa::acme::Account main;
  main.Name = "main";
  main.CAServer = "https://ca.test/dir";
  main.Email = "ops@app.test";
  main.KeyType = "4096";
  main.PrivateKey = B("der");
  ASSERT_OK(accounts.Add(main));
  // Add stores the account; Use makes it the current one, which is what GetAccount returns.
  ASSERT_OK(accounts.Use("main"));
  auto held = store.GetAccount();
  ASSERT_OK(held);
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->Email, "ops@app.test");

  // An equal account writes nothing; a changed one is written back.
  auto before = q_->ListConfigs(std::string(quorvessa::acme::kAccountConfigName), {});
  ASSERT_OK(before);
  ASSERT_OK(store.SaveAccount(**held));
  auto after = q_->ListConfigs(std::string(quorvessa::acme::kAccountConfigName), {});
  ASSERT_OK(after);
  ASSERT_EQ(after->size(), 1u);
  // The same config ID before and after the save shows that the stored config was not replaced.
  EXPECT_EQ(after->front().meta().id(), before->front().meta().id());
  // A copy that differs from the held account in its registration alone, which is enough to make
  // the save write.
  korvane::provider::acme::Account registered = **held;
  registered.Registration = korvane::provider::acme::RegistrationResource{.URI = "https://ca/1"};
  ASSERT_OK(store.SaveAccount(registered));
  // Read back through the account manager and not the store, so the value comes from what was
  // saved. The name shows that the selected account was updated.
  auto current = accounts.Current();
  ASSERT_OK(current);
  ASSERT_TRUE(current->Registration.has_value());
  EXPECT_EQ(current->Registration->URI, "https://ca/1");
  EXPECT_EQ(current->Name, "main");

  // An empty list: no certificate secret, the service references none.
  ASSERT_OK(store.SaveCertificates({}));
  auto certs = q_->ListSecrets(std::string(quorvessa::acme::kCertificateSecretName), {});
  ASSERT_OK(certs);
  EXPECT_TRUE(certs->empty());
  auto svc = Service(core::kACMECertificatesServiceName);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->spec().task().resources_size(), 0);

  // A token is answered by the data node once SetHTTPChallengeToken has returned.
  ASSERT_OK(store.SetHTTPChallengeToken("tok-2", "app.test", B("tok-2.thumbprint")));
  // One request without Within: the wait for the roll-out belongs to SetHTTPChallengeToken, and a
  // polling test would hide its loss.
  Reply r = Get(80, "/.well-known/acme-challenge/tok-2", "app.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tok-2.thumbprint");
  // Removing its only domain drops the token.
  ASSERT_OK(store.RemoveHTTPChallengeToken("tok-2", "app.test"));
  // The payload is the whole token table, so "{}" also means that no token from an earlier test is
  // left in it.
  EXPECT_EQ(Service(core::kHTTPChallengeServiceName)->spec().task().runtime().payload().value(),
            "{}");
  ASSERT_OK(store.RemoveTLSChallenge("never.example")) << "nothing recorded: nothing published";
}

// Deploy creates the three services of a deployed configuration, with the catalogue's modes, and
// keeps the configuration secret.
TEST_F(ACMEServices, DeployCreatesTheServices) {
  auto facade = std::make_shared<core::Quorvessa>();
  facade->client = q_->client;
  auto adapter = std::make_shared<quorvessa::acme::ClientAdapter>(q_->client);
  // The deployer, the account view and the certificate view work on the same cluster client, so
  // the deployment sees the accounts and certificates stored there.
  quorvessa::action::Deploy deploy{
      quorvessa::action::NewDeployer(facade),
      quorvessa::action::NewAccountView(std::make_shared<quorvessa::acme::AccountManager>(adapter)),
      quorvessa::action::NewCertificateView(
          std::make_shared<quorvessa::acme::CertificateManager>(adapter))};
  quorvessa::types::QuorvessaConfiguration c;
  // emplace has to come first: the subscript creates an entry without a value, and the next line
  // dereferences it.
  c.ServerConfiguration::EntryPoints["http"].emplace();
  c.ServerConfiguration::EntryPoints["http"]->Address = ":80";
  ASSERT_OK(deploy.Do(c));
  struct Want {
    std::string_view name;
    bool global;
  };
  for (const Want& w :
       {Want{core::kServerServiceName, true}, Want{core::kConfigMessageCleanerServiceName, true},
        Want{core::kBackendProviderServiceName, false}}) {
    auto svc = Service(w.name);
    ASSERT_TRUE(svc) << w.name;
    // A service that is not global is expected to be replicated, as the backend provider is here.
    EXPECT_EQ(svc->spec().has_global(), w.global) << w.name;
  }
  auto secrets = q_->ListSecrets(std::string(core::kConfigurationSecretName), {});
  ASSERT_OK(secrets);
  EXPECT_EQ(secrets->size(), 1u);
  // Deploy creates the services but the data node takes the configuration up later, so the ping is
  // repeated until it answers.
  EXPECT_TRUE(Within([] { return Get(4545, "/ping").status == 200; }))
      << "the data node serves the deployed server half";
}

}  // namespace
}  // namespace test::cluster
