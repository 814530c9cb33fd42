/*
 * Runs the etcd store against real etcd members. The harness hands stores on a shared member to
 * the conformance suite common to key-value back-ends, and two further tests cover what is
 * particular to this one: exact key bytes and TLS with a client certificate.
 */
#include "platform/clients/etcdv3/etcdv3.h"

#include <gtest/gtest.h>

#include "platform/base/file.h"
#include "platform/clients/kv/conformance/conformance.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"

namespace clients::etcdv3 {
namespace {

using namespace std::chrono_literals;

class EtcdHarness : public kv::conformance::Harness {
 public:
  base::Result<kv::StorePtr> Open() override {
    auto member = test::etcd::SharedMember();
    if (!member) {
      return member.error();
    }
    return New((*member)->Endpoints(), {});
  }
};

// The initializer does the registration while static objects are set up; the value itself only
// gives it a place to run.
const bool registered =
    kv::conformance::Register("EtcdV3Conformance", [] { return std::make_unique<EtcdHarness>(); });

TEST(EtcdV3, KeysAreExactBytes) {
  auto member = test::etcd::SharedMember();
  ASSERT_OK(member);
  auto s = New((*member)->Endpoints(), {});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Put("/bytes/k", "slash"));
  ASSERT_TRUE((*s)->Put("bytes/k", "bare"));
  auto slash = (*s)->Get("/bytes/k");
  auto bare = (*s)->Get("bytes/k");
  ASSERT_TRUE(slash && bare);
  EXPECT_EQ(slash->Value, "slash");
  EXPECT_EQ(bare->Value, "bare");
  // The listing covers "/bytes/", which "bytes/k" does not start with. The count of 1 needs other
  // tests on the shared member to stay out of that prefix.
  auto l = (*s)->List("/bytes");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(l->at(0).Key, "/bytes/k");
}

TEST(EtcdV3, SpeaksTLSWithAClientCertificate) {
  auto cluster = test::etcd::Cluster::Start(test::etcd::Options{.TLS = true});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const auto& files = (*cluster)->ClientTLS();
  auto roots = std::make_shared<http::CertPool>();
  ASSERT_TRUE(roots->AppendCertsFromPEM(base::ReadFile(files.CAFile).value_or("")));
  http::TLSClientConfig tls;
  tls.RootCAs = roots;
  tls.Certificates.push_back(
      {base::ReadFile(files.CertFile).value_or(""), base::ReadFile(files.KeyFile).value_or("")});
  // The roots went in as PEM and are kept parsed, so a working connection also shows that `New`
  // turns them back into PEM correctly.
  auto s = New({(*cluster)->ClientURL(0)}, kv::Config{.TLS = tls, .ConnectionTimeout = 5s});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Put("tls/k", "v"));
  auto p = (*s)->Get("tls/k");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Value, "v");
}

}  // namespace
}  // namespace clients::etcdv3
