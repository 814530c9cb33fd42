// The certificate authority: the root, node certificates made from requests (what they name,
// what they may be used for, how long they live), the requests it refuses, and signing only
// while the key is held.
#include "platform/orchestrator/ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/orchestrator/status.h"
#include "test/orchestrator/testing.h"

namespace qvorch {
namespace {

using namespace std::chrono_literals;

// A fixed time in whole seconds. Certificate dates have no fractions, so the tests can compare
// them for equality, and no result depends on the day the tests run.
const base::Time kNow = base::UnixTime(1'800'000'000);

// The caller owns the result and frees it with X509_free; unreadable text gives null.
X509* ReadX509(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// A request the node side would never make: for any key, with any subject, optionally with a
// broken signature.
std::string MakeRequest(EVP_PKEY* key, const char* cn, bool breakSignature) {
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, 0);
  if (cn != nullptr) {
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  }
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  // Done after signing, so the request still parses but no longer verifies. An ECDSA signature
  // starts with four bytes of DER headers, so byte 8 lies inside its first number and the flipped
  // bit changes that value, not the structure. The const_cast is needed because OpenSSL hands out
  // its internal signature as read-only.
  if (breakSignature) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_REQ_get0_signature(req, &sig, nullptr);
    const_cast<ASN1_BIT_STRING*>(sig)->data[8] ^= 0x01;
  }
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(b, req);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_REQ_free(req);
  return out;
}

// Gives every test a fresh root, a node key and a valid request for that key, so tests share no
// state and those that need a good request can use csr_ as it is.
class QvorchCA : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = NewRootCA("cluster1", kNow);
    ASSERT_OK(ca);
    ca_ = *ca;
    auto key = NewPrivateKey();
    ASSERT_OK(key);
    key_ = *key;
    auto csr = NewCertificateRequest(key_);
    ASSERT_OK(csr);
    csr_ = *csr;
  }

  NodeCertificateSpec Spec(v1::NodeRole role, std::string ip) const {
    // Filled by position: node ID, role, cluster ID, IP, time. Validity and DNSName keep their
    // defaults. Reordering the fields of NodeCertificateSpec would change what this means.
    return {"node1", role, "cluster1", std::move(ip), kNow};
  }

  RootCA ca_;
  std::string key_;
  std::string csr_;
};

TEST_F(QvorchCA, RootNamesTheClusterAndLastsTwentyYears) {
  auto info = ParseCertificate(ca_.CertPEM);
  ASSERT_OK(info);
  EXPECT_EQ(info->CommonName, "qvorch-root");
  EXPECT_EQ(info->Organization, "cluster1");
  EXPECT_TRUE(info->IsCA);
  // The end counts from now, while the start lies an hour earlier; hence equality here and only an
  // upper bound for NotBefore.
  EXPECT_EQ(info->NotAfter, kNow + kRootValidity);
  EXPECT_LE(info->NotBefore, kNow);
  // The root is its own issuer, so it verifies when it is also the trusted certificate.
  EXPECT_TRUE(VerifyCertificate(ca_.CertPEM, ca_.CertPEM, kNow));
  EXPECT_TRUE(KeyMatchesCertificate(ca_.KeyPEM, ca_.CertPEM));
  std::unique_ptr<X509, decltype(&X509_free)> c(ReadX509(ca_.CertPEM), X509_free);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(c.get())), 256);
}

// Signs the same request under different specs and reads the result back through ParseCertificate,
// so both directions are tested together. The worker row passes an address on purpose and expects
// it to be left out.
TEST_F(QvorchCA, NodeCertificateCarriesIdentityRoleAndAddresses) {
  struct Case {
    v1::NodeRole role;
    std::string ip;
    std::string ou;
    std::vector<std::string> ips;
  };
  const Case cases[] = {
      {v1::MANAGER, "10.1.2.3", "qv-manager", {"10.1.2.3"}},
      {v1::MANAGER, "fd00::7", "qv-manager", {"fd00::7"}},
      // etcd checks a manager's address; a worker runs no member and gets none.
      {v1::WORKER, "10.1.2.3", "qv-worker", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ou + " " + c.ip);
    auto cert = SignNodeCertificate(ca_, csr_, Spec(c.role, c.ip));
    ASSERT_OK(cert);
    auto info = ParseCertificate(*cert);
    ASSERT_OK(info);
    EXPECT_EQ(info->CommonName, "node1");
    EXPECT_EQ(info->OrganizationalUnit, c.ou);
    EXPECT_EQ(info->Organization, "cluster1");
    EXPECT_FALSE(info->IsCA);
    // The order counts: the signer writes the role name first, then the node ID.
    EXPECT_EQ(info->DNSNames, (std::vector<std::string>{c.ou, "node1"}));
    EXPECT_EQ(info->IPAddresses, c.ips);
    EXPECT_EQ(info->NotAfter, kNow + kNodeValidity);
    EXPECT_TRUE(VerifyCertificate(ca_.CertPEM, *cert, kNow));
    // One hour past the end is clearly outside the validity, so the same certificate that passed
    // above must now fail on time alone.
    EXPECT_FALSE(VerifyCertificate(ca_.CertPEM, *cert, kNow + kNodeValidity + 1h));
    EXPECT_TRUE(KeyMatchesCertificate(key_, *cert));
    // One certificate is etcd's server and client, and the cluster port's.
    std::unique_ptr<X509, decltype(&X509_free)> x(ReadX509(*cert), X509_free);
    // The 0 asks whether it may serve as an end certificate for that purpose, not as a CA.
    EXPECT_EQ(X509_check_purpose(x.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_purpose(x.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  }
}

// The second root has the same cluster ID and common name as the first, so their subjects are
// equal and the refusal has to come from the keys.
TEST_F(QvorchCA, AnotherRootDoesNotVerifyIt) {
  auto other = NewRootCA("cluster1", kNow);
  ASSERT_OK(other);
  auto cert = SignNodeCertificate(ca_, csr_, Spec(v1::WORKER, ""));
  ASSERT_OK(cert);
  EXPECT_FALSE(VerifyCertificate(other->CertPEM, *cert, kNow));
  auto otherKey = NewPrivateKey();
  ASSERT_OK(otherKey);
  EXPECT_FALSE(KeyMatchesCertificate(*otherKey, *cert));
}

TEST_F(QvorchCA, SignerDecidesEveryNameOfTheRequest) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto cert =
      SignNodeCertificate(ca_, MakeRequest(key.get(), "qvorch-root", false), Spec(v1::WORKER, ""));
  ASSERT_OK(cert);
  EXPECT_EQ(ParseCertificate(*cert)->CommonName, "node1");
}

// Each row is built to get past the checks before the one it is meant for. The RSA and P-384 rows
// fail in different branches of IsP256, and the address row uses a good request and the manager
// role, because a worker's address is not checked.
TEST_F(QvorchCA, RefusesBadRequests) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(EVP_EC_gen("P-384"), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  struct Case {
    std::string name;
    std::string csr;
    NodeCertificateSpec spec;
    // A part of the expected message. All rows give the same code, so only the text shows which
    // check refused.
    std::string want;
  };
  const Case cases[] = {
      {"garbage", "not a request", Spec(v1::WORKER, ""), "not a PEM certificate request"},
      {"rsa", MakeRequest(rsa.get(), nullptr, false), Spec(v1::WORKER, ""), "P-256"},
      {"p384", MakeRequest(p384.get(), nullptr, false), Spec(v1::WORKER, ""), "P-256"},
      {"forged", MakeRequest(ec.get(), nullptr, true), Spec(v1::WORKER, ""), "does not verify"},
      {"address", csr_, Spec(v1::MANAGER, "manager.example"), "is not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = SignNodeCertificate(ca_, c.csr, c.spec);
    ASSERT_FALSE(cert);
    EXPECT_EQ(CodeOf(cert.error()), Code::kInvalidArgument);
    EXPECT_NE(cert.error().Message().find(c.want), std::string::npos) << cert.error().Message();
  }
}

TEST_F(QvorchCA, RenewalIsDueAtTwoThirdsOfTheLife) {
  CertificateInfo info;
  info.NotBefore = kNow;
  info.NotAfter = kNow + 300s;
  struct Case {
    base::Duration after;
    bool due;
  };
  // Two thirds of 300 s is 200 s: 199 is too early, and 200 is due because the comparison includes
  // the boundary. 400 lies past the end and must still count as due.
  const Case cases[] = {{0s, false}, {199s, false}, {200s, true}, {400s, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(RenewalDue(info, kNow + c.after), c.due) << c.after.count();
  }
}

TEST_F(QvorchCA, AuthoritySignsOnlyWhileItHoldsTheKey) {
  Authority a("cluster1", ca_.CertPEM);
  NodeCertificateSpec spec = Spec(v1::WORKER, "");
  // A cluster ID that must not reach the certificate: Authority puts in its own, which the check
  // of Organization below confirms.
  spec.ClusterID = "ignored";
  auto refused = a.Sign(csr_, spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kUnavailable);

  a.Activate(ca_.KeyPEM);
  auto cert = a.Sign(csr_, spec);
  ASSERT_OK(cert);
  EXPECT_EQ(ParseCertificate(*cert)->Organization, "cluster1");
  EXPECT_TRUE(VerifyCertificate(ca_.CertPEM, *cert, kNow));

  // The same request and spec that were signed a moment ago must now be refused, so the missing
  // key is the only difference.
  a.Deactivate();
  EXPECT_FALSE(a.Active());
  EXPECT_FALSE(a.Sign(csr_, spec));
}

}  // namespace
}  // namespace qvorch
