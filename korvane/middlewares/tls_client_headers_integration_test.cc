/*
 * Checks the client-certificate headers as a backend receives them, over real connections.
 * MakeCert builds a root, an intermediate and a leaf with known names and dates. Send() starts a
 * backend and a TLS front with the step under test, makes one request with or without the client
 * chain, and returns what arrived at the backend. Most tests also send forged values under the
 * same header names, to see them replaced or removed. The last two tests do without the chain: one
 * uses plain HTTP, the other only copies settings.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "korvane/middlewares/front_test_util.h"
#include "korvane/middlewares/tls_client_headers.h"
#include "platform/base/encoding.h"
#include "platform/http/client/tls_client.h"
#include "platform/http/server/tls.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares {
namespace {

using testing::ForwardTo;
using testing::Front;

// A certificate made here, with the names, dates and alternative names a test needs.
struct Cert {
  // The same certificate in two forms: PEM to present it or to sign with it, DER to work out the
  // expected header.
  std::string PEM;
  std::string KeyPEM;
  std::string DER;
};

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject;  // in order
  std::string sans;                                          // "DNS:a,email:b,IP:c,URI:d"
  int64_t notBefore = 0, notAfter = 0;                       // Unix seconds
  const Cert* issuer = nullptr;                              // null: self-signed
  bool ca = false;
};

// Builds and signs one certificate with a fresh P-256 key. The order matters: the subject is
// filled before the issuer name is taken, as a self-signed certificate copies its own, and signing
// comes last because the signature covers everything set before it.
Cert MakeCert(const CertSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : spec.subject) {
    // The length -1 means a zero-terminated value. The position -1 appends and the 0 starts a new
    // name component, so repeated fields such as DC and O stay separate entries in the order
    // given.
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(spec.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(spec.notAfter));
  X509_set_pubkey(x, key);
  // Self-signed unless an issuer is given: the certificate is then its own issuer, and its own key
  // signs it.
  X509* issuer = x;
  EVP_PKEY* issuerKey = key;
  BIO* bio = nullptr;
  if (spec.issuer != nullptr) {
    bio = BIO_new_mem_buf(spec.issuer->PEM.data(), static_cast<int>(spec.issuer->PEM.size()));
    issuer = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(spec.issuer->KeyPEM.data(), static_cast<int>(spec.issuer->KeyPEM.size()));
    issuerKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the extension made here is freed straight away. The context
  // gives OpenSSL the issuer and subject certificates, which some extensions refer to.
  auto ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  ext(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!spec.sans.empty()) {
    ext(NID_subject_alt_name, spec.sans);
  }
  X509_sign(x, issuerKey, EVP_sha256());
  Cert c;
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  c.PEM.assign(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.KeyPEM.assign(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  const int n = i2d_X509(x, &der);
  c.DER.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  // An issuer read from PEM is a separate object to free here. For a self-signed certificate both
  // names stand for `x` and `key`, and freeing them here would free those twice.
  if (issuer != x) {
    X509_free(issuer);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// A client chain (leaf, intermediate) under a root, and our TLS server in front of a backend
// with the client-certificate step on every request.
class ClientCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made from the root down, since each certificate needs its finished issuer. Every one has its
    // own dates, so a date in a header tells which certificate it came from. The validity periods
    // also nest: 1700000000 to 1900000000 for the leaf lies inside 1650000000 to 1950000000 for
    // the intermediate.
    root_ = MakeCert({{{"CN", "Test Root"}}, "", 1600000000, 2000000000, nullptr, true});
    intermediate_ = MakeCert(
        {{{"O", "Test"}, {"CN", "Test Intermediate"}}, "", 1650000000, 1950000000, &root_, true});
    // Two DC and two O values test that repeated parts are all kept. The alternative names cover
    // the four kinds the header lists, with an IPv4 and an IPv6 address.
    leaf_ = MakeCert({{{"DC", "org"},
                       {"DC", "example"},
                       {"C", "FR"},
                       {"ST", "Ile-de-France"},
                       {"L", "Paris"},
                       {"O", "Org One"},
                       {"O", "Org Two"},
                       {"serialNumber", "42"},
                       {"CN", "client"}},
                      "DNS:client.example,DNS:alt.example,email:me@example.org,IP:10.0.0.1,"
                      "IP:2001:db8::1,URI:spiffe://example/client",
                      1700000000,
                      1900000000,
                      &intermediate_,
                      false});
  }

  // The headers the backend receives for a request made with the client chain (or none).
  httptest::ParsedRequest Send(const TLSClientHeaders& step, bool withCert,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    httptest::SimpleBackend backend;
    // The step is copied into shared ownership for the handler, so the caller's object isn't tied
    // to the server.
    auto h = std::make_shared<TLSClientHeaders>(step);
    const auto& server = httptest::LocalhostCert();
    Front front(testing::Bind(h, ForwardTo(backend.server.Addr())), [&](http::Server& s) {
      http::TLSOptions o;
      o.Certificates = {*http::Certificate::FromPEM(server.CertPEM, server.KeyPEM)};
      // The server asks for a certificate but doesn't insist on one, so the same setup also serves
      // the request without one.
      o.ClientAuth = http::ClientAuthType::RequestClientCert;
      o.NextProtos = {"http/1.1"};
      s.TLS = *http::TLSConfig::New(o);
    });
    http::TransportOptions to;
    to.TLSClient = http::TLSClientConfig{};
    // The front shows a test certificate, which the client here is told not to verify.
    to.TLSClient->InsecureSkipVerify = true;
    if (withCert) {
      // Leaf first, then its issuer, with the leaf's key. The root isn't sent, so the headers are
      // expected to have two entries.
      to.TLSClient->Certificates = {{leaf_.PEM + intermediate_.PEM, leaf_.KeyPEM}};
    }
    auto t = http::Transport::New(to);
    EXPECT_TRUE(t);
    auto a =
        testing::Do(httptest::NewRequest("GET", front.URL("/", "https")), std::move(headers), *t);
    EXPECT_EQ(a.Status, 200) << a.Error;
    auto reqs = backend.Requests();
    // If nothing reached the backend, an empty request makes the caller's expectations fail
    // instead of reading past the end of the list.
    return reqs.empty() ? httptest::ParsedRequest{} : reqs[0];
  }

  Cert root_, intermediate_, leaf_;
};

// The form expected for one certificate in the PEM header; the comma between two of them is added
// outside it and so stays unescaped.
std::string Escaped(const std::string& der) {
  return http::QueryEscape(base::base64::StdEncoding.EncodeToString(der));
}

TEST_F(ClientCertTest, PEMOfEveryPresentedCertificate) {
  TLSClientHeaders step;
  step.PEM = true;
  auto got = Send(step, true, {{"X-Forwarded-Tls-Client-Cert", "forged"}});
  // A single header holding just the two real certificates shows that the forged value was
  // replaced, not added to.
  EXPECT_EQ(got.Get("X-Forwarded-Tls-Client-Cert"),
            Escaped(leaf_.DER) + "," + Escaped(intermediate_.DER));
  EXPECT_EQ(got.Count("X-Forwarded-Tls-Client-Cert"), 1u);
  EXPECT_EQ(got.Count("X-Forwarded-Tls-Client-Cert-Infos"), 0u);
}

TEST_F(ClientCertTest, InfosOfTheChosenParts) {
  struct Case {
    std::string name;
    TLSClientCertificateInfos infos;
    std::string want;  // before query escaping
  };
  DistinguishedNameOptions all{true, true, true, true, true, true, true};
  DistinguishedNameOptions org;
  org.OrganizationName = true;
  DistinguishedNameOptions cn;
  cn.CommonName = true;
  // The braces follow the order of the struct: issuer, subject, NotAfter, NotBefore, Sans. The
  // output has its own order, with the subject before the issuer. In the first case the
  // intermediate has no alternative names, so its entry ends in a bare "SAN=". In the last the
  // intermediate's issuer is the root, whose name has only a CN, so choosing the organisation
  // leaves no Issuer part there.
  const Case cases[] = {
      {"dates and names for the chain",
       {std::nullopt, std::nullopt, false, true, true},
       "NB=1700000000,SAN=client.example,alt.example,me@example.org,10.0.0.1,2001:db8::1,"
       "spiffe://example/client;NB=1650000000,SAN="},
      {"every part of the subject in order, the issuer's common name",
       {cn, all, true, false, false},
       "Subject=\"DC=org,DC=example,C=FR,ST=Ile-de-France,L=Paris,O=Org One,O=Org Two,SN=42,"
       "CN=client\",Issuer=\"CN=Test Intermediate\",NA=1900000000;"
       "Subject=\"O=Test,CN=Test Intermediate\",Issuer=\"CN=Test Root\",NA=1950000000"},
      {"organisations only; a name without one is left out",
       {org, org, false, false, false},
       "Subject=\"O=Org One,O=Org Two\",Issuer=\"O=Test\";Subject=\"O=Test\""},
  };
  for (const Case& c : cases) {
    TLSClientHeaders step;
    step.Infos = c.infos;
    auto got = Send(step, true, {{"X-Forwarded-Tls-Client-Cert-Infos", "forged"}});
    EXPECT_EQ(got.Get("X-Forwarded-Tls-Client-Cert-Infos"), http::QueryEscape(c.want)) << c.name;
    EXPECT_EQ(got.Count("X-Forwarded-Tls-Client-Cert-Infos"), 1u) << c.name;
    EXPECT_EQ(got.Count("X-Forwarded-Tls-Client-Cert"), 0u) << c.name;
  }
}

TEST_F(ClientCertTest, NoCertificateNoHeaderAndAWarning) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  TLSClientHeaders step;
  step.PEM = true;
  // Present but with nothing chosen, which is enough to switch the infos header on. Both headers
  // are then asked for and neither can be filled, so the forged ones must be removed with nothing
  // in their place.
  step.Infos = TLSClientCertificateInfos{};
  auto got = Send(
      step, false,
      {{"X-Forwarded-Tls-Client-Cert", "forged"}, {"X-Forwarded-Tls-Client-Cert-Infos", "forged"}});
  EXPECT_EQ(got.Count("X-Forwarded-Tls-Client-Cert"), 0u);
  EXPECT_EQ(got.Count("X-Forwarded-Tls-Client-Cert-Infos"), 0u);
  EXPECT_TRUE(logs.Has("warning: Try to extract certificate on a request without TLS"));
  korvane::log::SetLevel(korvane::log::Level::kInfo);
}

TEST(TLSClientHeaders, PlainHTTPRequestsLoseTheClientsHeaders) {
  httptest::SimpleBackend backend;
  // Only the PEM header is switched on. Over plain HTTP the request has no TLS state at all,
  // unlike in the test above, where a TLS client shows no certificate.
  auto step = NewTLSClientHeaders(types::TLSClientHeaders{true, std::nullopt});
  EXPECT_TRUE(step->PEM);
  EXPECT_FALSE(step->Infos);
  Front front(testing::Bind(step, ForwardTo(backend.server.Addr())));
  EXPECT_EQ(testing::Get(front.URL("/"), {{"X-Forwarded-Tls-Client-Cert", "forged"}}).Status, 200);
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(backend.Requests()[0].Count("X-Forwarded-Tls-Client-Cert"), 0u);
}

TEST(newTLSClientInfos, CopiesTheSelectionOneToOne) {
  EXPECT_FALSE(newTLSClientInfos(std::nullopt));
  types::TLSClientCertificateInfos in;
  in.NotAfter = true;
  in.Subject = types::TLSCLientCertificateDNInfos{true, true, true, true, true, true, true};
  // A present selection with no part chosen, to which only Province is then added. It must come
  // out as StateOrProvinceName alone, which would show a mix-up of fields that the subject, with
  // every part chosen, can't show.
  in.Issuer = types::TLSCLientCertificateDNInfos{};
  in.Issuer->Province = true;
  auto out = newTLSClientInfos(in);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->NotAfter);
  EXPECT_FALSE(out->NotBefore);
  ASSERT_TRUE(out->Subject && out->Issuer);
  EXPECT_TRUE(out->Subject->CountryName && out->Subject->StateOrProvinceName &&
              out->Subject->LocalityName && out->Subject->OrganizationName &&
              out->Subject->CommonName && out->Subject->SerialNumber &&
              out->Subject->DomainComponent);
  EXPECT_TRUE(out->Issuer->StateOrProvinceName);
  EXPECT_FALSE(out->Issuer->CountryName);
}

}  // namespace
}  // namespace korvane::middlewares
