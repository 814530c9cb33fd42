// Keys and certificates of the ACME client: account and certificate keys by type, their PEM
// and DER forms, the certificate request sent to finalize an order, the TLS-ALPN-01 challenge
// certificate, and the PEM chains the CA returns. OpenSSL stays behind these functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace clients::acme {

enum class KeyType { EC256, EC384, RSA2048, RSA4096, RSA8192 };

// "P256", "P384", "2048", "4096", "8192".
std::string_view KeyTypeName(KeyType t);
base::Result<KeyType> ParseKeyType(std::string_view name);

// A private key, shared by copies. Never printed: its PEM leaves only through PEM().
class PrivateKey {
 public:
  PrivateKey() = default;
  static base::Result<PrivateKey> Generate(KeyType type);
  // A PEM private key: PKCS#8, PKCS#1 RSA or SEC 1 EC.
  static base::Result<PrivateKey> FromPEM(std::string_view pem);
  // An RSA key in PKCS#1 DER (RFC 8017 RSAPrivateKey), the account key's stored form.
  static base::Result<PrivateKey> FromPKCS1DER(std::string_view der);

  bool Empty() const { return key_ == nullptr; }
  bool IsRSA() const;
  // Bits of an RSA key; 256 or 384 for the EC curves.
  int Bits() const;
  // PKCS#1 "RSA PRIVATE KEY" for RSA, SEC 1 "EC PRIVATE KEY" for EC.
  base::Result<std::string> PEM() const;
  base::Result<std::string> PKCS1DER() const;

  // The OpenSSL EVP_PKEY, for the units of this room.
  void* Native() const { return key_.get(); }

 private:
  std::shared_ptr<void> key_;
};

// A DER certificate request for `names` (the first as common name, all as DNS names), signed
// with `key`. It asks for no extension but the names: no OCSP must-staple.
base::Result<std::string> MakeCSR(const PrivateKey& key, const std::vector<std::string>& names);

struct ChallengeCertificate {
  std::string CertPEM;
  std::string KeyPEM;
};

// The RFC 8737 certificate for `domain`: self-signed on a new P-256 key, the domain as its one
// DNS name, and the critical acmeIdentifier extension (1.3.6.1.5.5.7.1.31) holding the SHA-256
// of `keyAuthorization` as an OCTET STRING.
base::Result<ChallengeCertificate> TLSALPN01ChallengeCert(std::string_view domain,
                                                          std::string_view keyAuthorization);

// The PEM blocks of a certificate chain, each checked to parse, in order (leaf first).
base::Result<std::vector<std::string>> SplitPEMChain(std::string_view pem);

// The names of a PEM certificate (its first one): the common name first, then the DNS names
// that differ from it, in order.
base::Result<std::vector<std::string>> CertificateNames(std::string_view pem);

// SHA-256 of `data`, raw.
std::string SHA256(std::string_view data);

}  // namespace clients::acme
