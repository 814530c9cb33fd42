#include "pkg/api/mtls/store/store.h"

#include <gtest/gtest.h>

#include "platform/testing/testing.h"
#include "test/fakedocker/fake_docker.h"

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

}  // namespace
}  // namespace quorvessa::mtls::store
