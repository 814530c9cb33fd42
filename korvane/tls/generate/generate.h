// The self-signed certificate a TLS entry point presents when no configured certificate
// matches and none is configured as its default: a random name that no client asks for, so it
// only lets the handshake finish. Used by the certificate loader and the entry-point set-up.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/http/server/tls.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY
struct bio_st;
struct x509_st;

namespace korvane::tls::generate {

// A fresh certificate for "<32 hex>.<32 hex>.korvane.default" with a new 2048-bit RSA key,
// valid for 365 days. Each call pays for a key generation: call it once per entry point.
base::Result<http::CertificatePtr> DefaultCertificate();

struct PEMKeyPair {
  std::string Cert;  // "CERTIFICATE"
  std::string Key;   // PKCS #1, "RSA PRIVATE KEY"
};
// A new RSA key and its self-signed certificate for `domain`; a zero `expiry` means 365 days
// from now.
base::Result<PEMKeyPair> KeyPair(std::string_view domain, base::Time expiry);

// The self-signed certificate of `key` for `domain`, as PEM.
base::Result<std::string> PemCert(evp_pkey_st* key, std::string_view domain, base::Time expiry);

// What the certificate makers share: OpenSSL's last error after `what`, a memory BIO's text, and
// a v3 extension in OpenSSL's configuration syntax added to a self-signed certificate.
base::Error OpenSSLError(std::string_view what);
std::string BioText(bio_st* b);
base::Status AddExtension(x509_st* cert, int nid, const std::string& value);

}  // namespace korvane::tls::generate
