#include "korvane/tls/certificate_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "korvane/tls/certificate.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::tls {
namespace {

using test::tlsfixture::CertSpec;
using test::tlsfixture::MakeCertificate;

http::CertificatePtr Cert(const CertSpec& spec) {
  auto pem = MakeCertificate(spec);
  return *http::Certificate::FromPEM(pem.Cert, pem.Key);
}

http::ClientHelloInfo Hello(std::string serverName, std::string local = "127.0.0.1:443") {
  return http::ClientHelloInfo{std::move(serverName), {}, std::move(local), "127.0.0.1:5555"};
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    store = NewCertificateStore(clock);
    dynamicWildcard = Cert({"*.b.c"});
    dynamicExact = Cert({"a.b.c"});
    dynamicDeep = Cert({"", {"*.*.d.e", "x.d.e"}});
    staticExact = Cert({"a.b.c"});
    ipCert = Cert({"", {}, {"10.0.0.1", "::1"}});
    store->DynamicCerts.Set(CertificateMap{
        {"*.b.c", dynamicWildcard}, {"a.b.c", dynamicExact}, {"*.*.d.e,x.d.e", dynamicDeep}});
    store->StaticCerts.Set(
        CertificateMap{{"a.b.c", staticExact}, {"10.0.0.1", ipCert}, {"::1", ipCert}});
  }
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::UnixTime(1700000000));
  std::shared_ptr<CertificateStore> store;
  http::CertificatePtr dynamicWildcard, dynamicExact, dynamicDeep, staticExact, ipCert;
};

TEST_F(Store, BestMatch) {
  struct Case {
    http::ClientHelloInfo hello;
    http::CertificatePtr want;
  };
  const Case cases[] = {
      {Hello("a.b.c"), staticExact},        // static beats dynamic for the same domain
      {Hello("x.b.c"), dynamicWildcard},    // the wildcard
      {Hello("x.y.b.c"), nullptr},          // a wildcard stands for one label
      {Hello("  A.B.C \t"), staticExact},   // trimmed and lower-cased
      {Hello("y.x.d.e"), dynamicDeep},      // *.*.d.e
      {Hello("x.d.e"), dynamicDeep},        // a later piece of the domain list
      {Hello("", "10.0.0.1:443"), ipCert},  // no SNI: the local address
      {Hello("", "[::1]:8443"), ipCert},   {Hello("", "10.0.0.2:443"), nullptr},
      {Hello("10.0.0.1"), ipCert},         {Hello("b.c"), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->GetBestCertificate(c.hello), c.want)
        << "[" << c.hello.ServerName << "] " << c.hello.LocalAddr;
  }
}

TEST_F(Store, MoreLiteralLabelsWin) {
  auto twoStars = Cert({"*.*.c"});
  auto threeStars = Cert({"*.*.*"});
  store->DynamicCerts.Set(CertificateMap{{"*.*.c", twoStars}, {"*.*.*", threeStars}});
  store->StaticCerts.Set(CertificateMap{});
  EXPECT_EQ(store->GetBestCertificate(Hello("a.b.c")), twoStars);
  EXPECT_EQ(store->GetBestCertificate(Hello("a.b.z")), threeStars);
}

TEST_F(Store, UnparsableLocalAddressIsLoggedAndMatchesNothing) {
  auto& log = test::tlsfixture::LogCapture::Start();
  EXPECT_EQ(store->GetBestCertificate(Hello("", "no-port")), nullptr);
  EXPECT_TRUE(
      log.Has("debug: Could not split host/port: address no-port: missing port in address"));
}

TEST_F(Store, CacheKeepsChoicesForAnHourUntilReset) {
  EXPECT_EQ(store->GetBestCertificate(Hello("x.b.c")), dynamicWildcard);
  EXPECT_EQ(store->CertCache->ItemCount(), 1u);
  // A reload without a reset: the cached choice still answers.
  auto replacement = Cert({"x.b.c"});
  store->DynamicCerts.Set(CertificateMap{{"x.b.c", replacement}});
  EXPECT_EQ(store->GetBestCertificate(Hello("X.b.c")), dynamicWildcard);
  clock->Advance(std::chrono::minutes(59));
  EXPECT_EQ(store->GetBestCertificate(Hello("x.b.c")), dynamicWildcard);
  clock->Advance(std::chrono::minutes(1));
  EXPECT_EQ(store->GetBestCertificate(Hello("x.b.c")), replacement);  // expired: looked up anew
  store->DynamicCerts.Set(CertificateMap{{"*.b.c", dynamicWildcard}});
  store->ResetCache();
  EXPECT_EQ(store->CertCache->ItemCount(), 0u);
  EXPECT_EQ(store->GetBestCertificate(Hello("x.b.c")), dynamicWildcard);
}

TEST_F(Store, NoMatchIsNotCached) {
  EXPECT_EQ(store->GetBestCertificate(Hello("new.example")), nullptr);
  EXPECT_EQ(store->CertCache->ItemCount(), 0u);
  auto added = Cert({"new.example"});
  store->DynamicCerts.Set(CertificateMap{{"new.example", added}});
  EXPECT_EQ(store->GetBestCertificate(Hello("new.example")), added);
}

// A clock that runs `onSecondRead` (once) when it is read the second time: in a handshake that
// misses the cache, after the certificates were read and before the choice is remembered.
class InterleavingClock final : public base::Clock {
 public:
  base::Time Now() const override {
    if (++reads_ == 2 && onSecondRead) {
      auto fn = std::move(onSecondRead);
      onSecondRead = nullptr;
      fn();
    }
    return base::UnixTime(1700000000);
  }
  mutable std::function<void()> onSecondRead;

 private:
  mutable int reads_ = 0;
};

// A handshake that read the old certificates and remembers its choice only after the reload
// emptied the cache must not bring the old certificate back.
TEST(CertificateStore, AChoiceFromBeforeAReloadIsNotRemembered) {
  auto clock = std::make_shared<InterleavingClock>();
  auto store = NewCertificateStore(clock);
  auto old = Cert({"a.example"});
  auto renewed = Cert({"a.example"});
  store->DynamicCerts.Set(CertificateMap{{"a.example", old}});
  clock->onSecondRead = [&] {
    store->DynamicCerts.Set(CertificateMap{{"a.example", renewed}});
    store->ResetCache();
  };
  EXPECT_EQ(store->GetBestCertificate(Hello("a.example")), old);  // in flight during the reload
  EXPECT_EQ(clock->onSecondRead, nullptr) << "the reload did not run inside the handshake";
  EXPECT_EQ(store->GetBestCertificate(Hello("a.example")), renewed);
  EXPECT_EQ(store->GetBestCertificate(Hello("a.example")), renewed);  // now from the cache
  EXPECT_EQ(store->CertCache->ItemCount(), 1u);
}

TEST(CertificateCache, PurgeAndCapacity) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1700000000));
  CertificateCache cache(std::chrono::hours(1), std::chrono::minutes(10), clock, 3);
  auto c = Cert({"c.test"});
  cache.Set("a", c);
  clock->Advance(std::chrono::minutes(55));
  cache.Set("b", c);  // the ten-minute purge finds nothing expired yet
  EXPECT_EQ(cache.ItemCount(), 2u);
  clock->Advance(std::chrono::minutes(6));
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.ItemCount(), 2u);  // expired but not purged before the next interval
  clock->Advance(std::chrono::minutes(5));
  cache.Set("c", c);
  EXPECT_EQ(cache.ItemCount(), 2u);  // "a" purged
  cache.Set("d", c);
  cache.Set("e", c);  // full of live entries: not remembered
  EXPECT_EQ(cache.ItemCount(), 3u);
  EXPECT_EQ(cache.Get("e"), nullptr);
  EXPECT_EQ(cache.Get("d"), c);
  cache.Set("d", c);  // a known name is refreshed even when full
  EXPECT_EQ(cache.Get("d"), c);
  cache.Flush();
  EXPECT_EQ(cache.ItemCount(), 0u);
}

TEST_F(Store, AllDomainsAndContents) {
  auto def = Cert({"Default.Test", {"d1.test", "D2.test"}});
  store->DefaultCertificate.Set(def);
  EXPECT_EQ(store->GetAllDomains(),
            (std::vector<std::string>{"10.0.0.1", "::1", "a.b.c", "*.*.d.e,x.d.e", "*.b.c", "a.b.c",
                                      "Default.Test", "d1.test", "D2.test"}));
  auto empty = NewCertificateStore();
  EXPECT_FALSE(empty->ContainsCertificates());
  EXPECT_TRUE(empty->GetAllDomains().empty());
  EXPECT_EQ(empty->GetBestCertificate(Hello("a.b.c")), nullptr);
  empty->DynamicCerts.Set(CertificateMap{});
  EXPECT_TRUE(empty->ContainsCertificates());
  empty->CertCache.reset();
  empty->ResetCache();  // without a cache
  EXPECT_EQ(empty->GetBestCertificate(Hello("a.b.c")), nullptr);
}

}  // namespace
}  // namespace korvane::tls
