#include "pkg/api/mtls/store/store.h"

#include <gtest/gtest.h>

#include "platform/clients/kubernetes/client.h"
#include "platform/testing/testing.h"
#include "test/fakedocker/fake_docker.h"
#include "test/fakekube/fake_kube.h"

namespace quorvessa::mtls::store {
namespace {

using test::fakedocker::FakeDocker;

TEST(SwarmStore, KeyIsASecretAndCertificatesAreConfigs) {
  FakeDocker fake;
  auto docker = ::docker::Client::New({.Host = fake.UnixHost()});
  ASSERT_OK(docker);
  auto client = platform::swarm::Client::NewClient(*docker);
  ASSERT_OK(client);
  Swarm s(*client, "quorvessa");
  base::Context ctx;

  auto keyID = s.StoreBytes(ctx, "client.key", "KEY");
  ASSERT_OK(keyID);
  auto certID = s.StoreBytes(ctx, "client.cert", "CERT");
  ASSERT_OK(certID);
  EXPECT_NE(*keyID, *certID);

  auto configs = fake.Configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["Spec"]["Name"], "quorvessa-client.cert");
  EXPECT_EQ(s.RetrieveBytes(ctx, "client.cert").value_or(""), "CERT");
  auto key = s.RetrieveBytes(ctx, "client.key");
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().Message().find("cannot be read"), std::string::npos);

  ASSERT_OK(s.DeleteBytes(ctx, "client.cert"));
  ASSERT_OK(s.DeleteBytes(ctx, "client.key"));
  EXPECT_EQ(fake.Configs().size(), 0u);
  auto gone = s.RetrieveBytes(ctx, "client.cert");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "config \"quorvessa-client.cert\" not found");
  EXPECT_FALSE(s.DeleteBytes(ctx, "client.key").has_value());
}

class memoryStore final : public ByteStore {
 public:
  base::Result<std::string> StoreBytes(const base::Context&, const std::string& item,
                                       std::string) override {
    return item;
  }
};

base::Result<PEMPair> fakeCertificate(const CertConfig& c) {
  return PEMPair{c.Role == CertRole::kServer ? "server cert" : "client cert",
                 c.Role == CertRole::kServer ? "server key" : "client key"};
}

TEST(KubernetesStore, ThreeSecretsPerClusterAndNoSecondBootstrap) {
  test::fakekube::FakeKube kube;
  auto client = kubernetes::SecretsClient::New({kube.URL(), "s3cret", kube.CA()});
  ASSERT_OK(client);
  auto store = std::make_shared<Kubernetes>(*client, "ops", "quorvessa");
  CredentialsInitializer init(store, std::make_shared<memoryStore>(), fakeCertificate);
  auto r = init.Do(base::Context());
  ASSERT_OK(r);
  EXPECT_EQ(r->Platform.ClientKeyID, "quorvessa-client.key");
  EXPECT_EQ(r->Platform.ClientCertID, "quorvessa-client.cert");
  EXPECT_EQ(r->Platform.ServerCertID, "quorvessa-server.cert");
  using Entries = std::map<std::string, std::string>;
  EXPECT_EQ(kube.Secrets("ops"), (std::map<std::string, Entries>{
                                     {"quorvessa-client.key", {{"client.key", "client key"}}},
                                     {"quorvessa-client.cert", {{"client.cert", "client cert"}}},
                                     {"quorvessa-server.cert", {{"server.cert", "server cert"}}},
                                 }));
  EXPECT_EQ(store->RetrieveBytes(base::Context(), "client.cert").value_or(""), "client cert");

  auto again = init.Do(base::Context());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "unable to store client key in platform store: unable to store secret in kubernetes: "
            "secrets \"quorvessa-client.key\" already exists");

  ASSERT_OK(store->DeleteBytes(base::Context(), "client.key"));
  EXPECT_EQ(kube.Secrets("ops").size(), 2u);
  auto gone = store->RetrieveBytes(base::Context(), "client.key");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(kubernetes::IsNotFound(gone.error())) << gone.error().Message();
}

TEST(KubernetesStore, TokenOnlyToAVerifiedHTTPSServer) {
  test::fakekube::FakeKube kube;
  auto plain = kubernetes::SecretsClient::New({"http://127.0.0.1:1", "s3cret", ""});
  ASSERT_FALSE(plain.has_value());
  // Without the test CA the server is not trusted, and nothing reaches it.
  auto unverified = kubernetes::SecretsClient::New({kube.URL(), "s3cret", ""});
  ASSERT_OK(unverified);
  EXPECT_FALSE((*unverified)->Get(base::Context(), "ops", "x").has_value());
  EXPECT_TRUE(kube.Requests().empty());
  auto wrongToken = kubernetes::SecretsClient::New({kube.URL(), "other", kube.CA()});
  ASSERT_OK(wrongToken);
  auto refused = (*wrongToken)->Get(base::Context(), "ops", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), 401);
}

TEST(KubernetesStore, MissingEntry) {
  test::fakekube::FakeKube kube;
  auto client = kubernetes::SecretsClient::New({kube.URL(), "s3cret", kube.CA()});
  ASSERT_OK(client);
  kubernetes::Secret s;
  s.Meta.Namespace = "ops";
  s.Meta.Name = "quorvessa-client.cert";
  s.Data["other"] = "x";
  ASSERT_OK((*client)->Create(base::Context(), s));
  auto r = Kubernetes(*client, "ops", "quorvessa").RetrieveBytes(base::Context(), "client.cert");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "unable to retrieve secret value from kubernetes: missing entry \"client.cert\" in "
            "secret \"quorvessa-client.cert\"");
}

}  // namespace
}  // namespace quorvessa::mtls::store
