// Client-side TLS settings as a copyable value: trusted roots, client certificates, the server
// name to send and check, ALPN and versions. The transport, the websocket dialer and health
// checks take it; OpenSSL stays behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace http {

// A set of trusted certificates, parsed once. Share it between configurations through
// shared_ptr<const CertPool>; copies of a configuration see the same pool.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every certificate of a PEM text; false when it held none (nothing added).
  bool AppendCertsFromPEM(std::string_view pem);
  size_t Len() const;
  // The certificates in DER, in the order added.
  const std::vector<std::string>& DER() const { return der_; }

 private:
  std::vector<std::string> der_;
};

// A certificate chain (leaf first) and its private key, in PEM.
struct ClientCertificate {
  std::string CertPEM;
  std::string KeyPEM;
  bool operator==(const ClientCertificate&) const = default;
};

struct TLSClientConfig {
  // Roots that verify the server; null: the system's roots.
  std::shared_ptr<const CertPool> RootCAs;
  // Offered when the server asks for a client certificate (the first one is used).
  std::vector<ClientCertificate> Certificates;
  // Accept any server certificate and name. For tests and explicit operator choice only.
  bool InsecureSkipVerify = false;
  // The name sent in SNI and checked against the certificate; empty: the host of the URL.
  std::string ServerName;
  // ALPN protocols to offer, in order; empty offers none (the server speaks HTTP/1.1).
  std::vector<std::string> NextProtos;
  uint16_t MinVersion = 0x0303;  // TLS 1.2
  uint16_t MaxVersion = 0;       // 0: the library's highest

  bool operator==(const TLSClientConfig&) const = default;
};

// Checks that the PEM texts of a configuration parse (the transport does this when it is
// given a configuration, so a bad certificate fails early with a clear message).
base::Status ValidateTLSClientConfig(const TLSClientConfig& config);

}  // namespace http
