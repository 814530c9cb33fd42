#include "korvane/tls/generate/generate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "platform/base/fmt.h"
#include "platform/base/hash.h"

namespace korvane::tls::generate {

base::Error OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return base::Error(std::string(what));
  }
  char buf[256] = {};
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Errorf("%s: %s", what, buf);
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Status AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), &X509_EXTENSION_free);
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return OpenSSLError("x509: extension " + value);
  }
  return base::Ok();
}

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

constexpr std::string_view kCommonName = "KORVANE DEFAULT CERT";
constexpr auto kValidity = std::chrono::hours(365 * 24);

bool SetTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

// The DER form of the self-signed certificate of `key`.
base::Result<std::string> derCert(EVP_PKEY* key, base::Time expiry, std::string_view domain) {
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
    return OpenSSLError("crypto/rand");
  }
  BNPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr), &BN_free);
  std::chrono::system_clock::time_point notAfter;
  if (expiry == base::Time{}) {
    notAfter = std::chrono::system_clock::now() + kValidity;
  } else {
    notAfter = std::chrono::time_point_cast<std::chrono::system_clock::duration>(expiry);
  }
  auto notBefore = std::chrono::system_clock::now();

  X509Ptr cert(X509_new(), &X509_free);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  bool ok = serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_PRINTABLESTRING,
                                       reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                       static_cast<int>(kCommonName.size()), -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 &&
            SetTime(X509_getm_notBefore(cert.get()), notBefore) &&
            SetTime(X509_getm_notAfter(cert.get()), notAfter) &&
            X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) {
    return OpenSSLError("x509: certificate fields");
  }
  for (auto [nid, value] : {
           std::pair<int, std::string>{
               NID_key_usage,
               "critical,digitalSignature,keyEncipherment,dataEncipherment,keyAgreement"},
           {NID_basic_constraints, "critical,CA:FALSE"},
           {NID_subject_alt_name, "DNS:" + std::string(domain)},
       }) {
    if (auto st = AddExtension(cert.get(), nid, value); !st) {
      return st.error();
    }
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return OpenSSLError("x509: signing");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) {
    return OpenSSLError("x509: encoding");
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

base::Result<http::CertificatePtr> DefaultCertificate() {
  unsigned char random[100];
  if (RAND_bytes(random, sizeof random) != 1) {
    return OpenSSLError("crypto/rand");
  }
  std::string z =
      base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  std::string domain = base::Sprintf("%s.%s.korvane.default", z.substr(0, 32), z.substr(32));
  auto pair = KeyPair(domain, base::Time{});
  if (!pair) {
    return pair.error();
  }
  return http::Certificate::FromPEM(pair->Cert, pair->Key);
}

base::Result<PEMKeyPair> KeyPair(std::string_view domain, base::Time expiry) {
  KeyPtr key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) {
    return OpenSSLError("rsa: key generation");
  }
  Bio keyOut(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return OpenSSLError("rsa: key encoding");
  }
  auto cert = PemCert(key.get(), domain, expiry);
  if (!cert) {
    return cert.error();
  }
  return PEMKeyPair{std::move(*cert), BioText(keyOut.get())};
}

base::Result<std::string> PemCert(evp_pkey_st* key, std::string_view domain, base::Time expiry) {
  auto der = derCert(key, expiry, domain);
  if (!der) {
    return der.error();
  }
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio(out.get(), "CERTIFICATE", "",
                    reinterpret_cast<const unsigned char*>(der->data()),
                    static_cast<long>(der->size())) <= 0) {
    return OpenSSLError("pem: encoding");
  }
  return BioText(out.get());
}

}  // namespace korvane::tls::generate
