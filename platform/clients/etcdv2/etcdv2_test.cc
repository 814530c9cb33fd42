/*
 * Runs the etcd v2 back-end against real etcd members. The shared conformance cases are registered
 * through a harness, and the tests here add what is particular to this back-end: key spelling,
 * etcd's own authentication and TLS with client certificates. The conformance harness and the
 * first two tests use one member for the whole process, so a test has to undo settings that would
 * affect the others. The TLS test starts a cluster of its own.
 */
#include "platform/clients/etcdv2/etcdv2.h"

#include <gtest/gtest.h>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/conformance/conformance.h"
#include "platform/http/client/client.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"

namespace clients::etcdv2 {
namespace {

using namespace std::chrono_literals;

// The client URL of the member that every case of the process shares.
base::Result<std::string> Endpoint() {
  auto member = test::etcd::SharedMember();
  if (!member) {
    return member.error();
  }
  return (*member)->ClientURL(0);
}

// Gives the conformance cases a new store on each Open, all on the same member, so keys written
// through one store are visible to the next.
class EtcdHarness : public kv::conformance::Harness {
 public:
  base::Result<kv::StorePtr> Open() override {
    auto endpoint = Endpoint();
    if (!endpoint) {
      return endpoint.error();
    }
    return New({*endpoint}, {});
  }
  // Values that are not UTF-8 are refused by Put, so the cases must not expect binary values to
  // work.
  kv::conformance::Capabilities Caps() const override { return {.BinaryValues = false}; }
};

// Initialising this constant registers the suite before main runs; the value itself is not needed.
const bool registered =
    kv::conformance::Register("EtcdV2Conformance", [] { return std::make_unique<EtcdHarness>(); });

TEST(EtcdV2, KeysArePathsInTheCallersSpelling) {
  auto endpoint = Endpoint();
  ASSERT_OK(endpoint);
  auto s = New({*endpoint}, {});
  ASSERT_TRUE(s);
  // Written with a leading slash and read without one: both spellings must reach the same node.
  ASSERT_TRUE((*s)->Put("/spelling/f1/backend", "b1"));
  auto p = (*s)->Get("spelling/f1/backend");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Value, "b1");
  auto slash = (*s)->List("/spelling/");
  auto bare = (*s)->List("spelling");
  ASSERT_TRUE(slash && bare);
  // List returns keys in the spelling of its argument, so the same node appears with and without
  // the leading slash.
  EXPECT_EQ(slash->at(0).Key, "/spelling/f1/backend");
  EXPECT_EQ(bare->at(0).Key, "spelling/f1/backend");
}

// etcd's own authentication: with the guest role stripped, only the credentials get in.
TEST(EtcdV2, SendsCredentialsToEtcdsAuthentication) {
  auto endpoint = Endpoint();
  ASSERT_OK(endpoint);
  std::string base = *endpoint + "/v2/auth";
  http::Client c;
  c.Timeout = 5s;
  // Sends a PUT to the authentication API and returns the HTTP status, or 0 when no answer came,
  // which no expectation below matches.
  auto put = [&](std::string path, std::string body, bool asRoot) {
    http::Request req;
    req.SetMethod("PUT");
    req.SetURL(*http::Parse(base + path));
    req.Body = std::make_shared<http::StringBody>(body);
    req.ContentLength = static_cast<int64_t>(body.size());
    req.Header.Set("Content-Type", "application/json");
    if (asRoot) {
      req.SetBasicAuth("root", "pw");
    }
    auto r = c.Do(req);
    return r ? r->StatusCode : 0;
  };
  // The order matters: etcd wants a root user before authentication can be enabled, and once it is
  // enabled the guest role can only be changed as root.
  ASSERT_EQ(put("/users/root", R"({"user":"root","password":"pw"})", false), 201);
  ASSERT_EQ(put("/enable", "", false), 200);
  ASSERT_EQ(put("/roles/guest",
                R"({"role":"guest","revoke":{"kv":{"read":["/*"],"write":["/*"]}}})", true),
            200);
  // Both stores open without complaint; missing credentials show up only at the first request.
  auto anonymous = New({*endpoint}, {});
  auto root = New({*endpoint}, kv::Config{.Username = "root", .Password = "pw"});
  ASSERT_TRUE(anonymous && root);
  auto refused = (*anonymous)->Put("auth/k", "v");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(base::strings::Contains(refused.error().Message(), "authentication"))
      << refused.error().Message();
  EXPECT_TRUE((*root)->Put("auth/k", "v"));
  auto p = (*root)->Get("auth/k");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Value, "v");

  // Open again for the cases that run after this one.
  http::Request del;
  // The member is shared, so leaving authentication on would make later cases without credentials
  // fail. Switching it off needs root again.
  del.SetMethod("DELETE");
  del.SetURL(*http::Parse(base + "/enable"));
  del.SetBasicAuth("root", "pw");
  ASSERT_TRUE(c.Do(del));
}

TEST(EtcdV2, SpeaksTLSWithAClientCertificate) {
  auto cluster = test::etcd::Cluster::Start(test::etcd::Options{.TLS = true});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const auto& files = (*cluster)->ClientTLS();
  auto roots = std::make_shared<http::CertPool>();
  ASSERT_TRUE(roots->AppendCertsFromPEM(base::ReadFile(files.CAFile).value_or("")));
  http::TLSClientConfig tls;
  tls.RootCAs = roots;
  tls.Certificates.push_back(
      {base::ReadFile(files.CertFile).value_or(""), base::ReadFile(files.KeyFile).value_or("")});

  auto s = New({(*cluster)->ClientURL(0)}, kv::Config{.TLS = tls});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Put("tls/k", "v"));
  auto p = (*s)->Get("tls/k");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Value, "v");

  // Only the client certificate is dropped. The root certificates stay, so the client still
  // accepts the member and the refusal comes from the missing certificate.
  tls.Certificates.clear();
  auto anonymous = New({(*cluster)->ClientURL(0)}, kv::Config{.TLS = tls});
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE((*anonymous)->Get("tls/k")) << "the member requires a client certificate";
}

}  // namespace
}  // namespace clients::etcdv2
