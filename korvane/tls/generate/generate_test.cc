#include "korvane/tls/generate/generate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <memory>
#include <regex>

namespace korvane::tls::generate {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr Parse(const http::Certificate& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(c.LeafDER().data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(c.LeafDER().size())), &X509_free);
}

std::string Serial(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

TEST(DefaultCertificate, SubjectNameUsageAndValidity) {
  auto a = DefaultCertificate();
  ASSERT_TRUE(a) << a.error().Message();
  const auto& leaf = (*a)->Leaf();
  EXPECT_EQ(leaf.CommonName, "KORVANE DEFAULT CERT");
  ASSERT_EQ(leaf.DNSNames.size(), 1u);
  EXPECT_TRUE(std::regex_match(leaf.DNSNames[0],
                               std::regex("[0-9a-f]{32}\\.[0-9a-f]{32}\\.korvane\\.default")))
      << leaf.DNSNames[0];
  EXPECT_EQ(leaf.DNSNames[0].size(), 81u);
  EXPECT_TRUE(leaf.IPAddresses.empty());
  // Valid from now for 365 days (the two instants are taken a moment apart, at second grain).
  auto now = std::chrono::system_clock::now();
  EXPECT_LE(leaf.NotBefore, now);
  EXPECT_GT(leaf.NotBefore, now - std::chrono::minutes(1));
  auto span = leaf.NotAfter - leaf.NotBefore;
  EXPECT_LE(span, std::chrono::hours(365 * 24));
  EXPECT_GE(span, std::chrono::hours(365 * 24) - std::chrono::seconds(1));

  X509Ptr x = Parse(**a);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                  KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), UINT32_MAX);  // none
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  // Self-signed with SHA-256 over its own RSA-2048 key.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  // A server name check against any real host fails.
  EXPECT_NE(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(x.get(), "korvane.default", 0, 0, nullptr), 1);

  auto b = DefaultCertificate();
  ASSERT_TRUE(b);
  X509Ptr y = Parse(**b);
  EXPECT_NE((*b)->Leaf().DNSNames, leaf.DNSNames);
  EXPECT_NE(Serial(x.get()), Serial(y.get()));
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(x.get()), X509_get0_pubkey(y.get())), 1);
}

TEST(KeyPair, PKCS1KeyAndGivenExpiry) {
  auto expiry = base::UnixTime(4102444800);  // 2100-01-01, past the UTCTime range
  auto pair = KeyPair("acme.example", expiry);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(pair->Key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pair->Key;
  EXPECT_TRUE(pair->Cert.starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto cert = http::Certificate::FromPEM(pair->Cert, pair->Key);  // the key matches the leaf
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ((*cert)->Leaf().DNSNames, std::vector<std::string>{"acme.example"});
  EXPECT_EQ((*cert)->Leaf().NotAfter, std::chrono::system_clock::from_time_t(4102444800));
}

}  // namespace
}  // namespace korvane::tls::generate
