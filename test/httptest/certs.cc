// Test certificates made with OpenSSL at first use: self-signed, valid for "localhost" and
// 127.0.0.1, usable as their own root.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "test/httptest/httptest.h"

namespace httptest {
namespace {

// Builds self-signed P-256 certificates in memory and hands them out as PEM text. Make fills in
// the certificate, adds its extensions through AddExt, signs it, and copies certificate and key
// out through BioText. Each accessor keeps its result in a function-local static, so a key pair is
// generated at the first call and stays the same for the rest of the process.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    throw std::runtime_error("test certificate extension");
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

TestCert Make(const char* cn, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(cert, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // The signature covers all the fields set above, so signing has to come last.
  X509_sign(cert, key, EVP_sha256());
  TestCert out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  out.CertPEM = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyPEM = BioText(kb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

const TestCert& LocalhostCert() {
  static const TestCert c = Make("localhost", 1);
  return c;
}

const TestCert& OtherCert() {
  // The alternative names are the same as in the other certificate, so a host name check on
  // localhost still passes; key, CN and serial differ.
  static const TestCert c = Make("other", 2);
  return c;
}

}  // namespace httptest
