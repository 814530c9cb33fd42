// Server-side TLS: certificates, the per-handshake choice of certificate from the client hello
// (server name, offered protocols, local address), ALPN in the server's order and client
// certificate modes. OpenSSL stays behind these types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace http {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// A certificate chain with its private key.
class Certificate {
 public:
  // PEM texts: the chain (leaf first) and the key.
  static base::Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view certPEM,
                                                                  std::string_view keyPEM);
  ~Certificate();

  struct LeafInfo {
    std::string CommonName;
    std::vector<std::string> DNSNames;
    std::vector<std::string> IPAddresses;  // text form
    std::chrono::system_clock::time_point NotBefore, NotAfter;
  };
  const LeafInfo& Leaf() const { return leaf_; }
  // The leaf in DER.
  const std::string& LeafDER() const { return leafDER_; }

  struct Native;
  const Native& native() const { return *native_; }

 private:
  Certificate() = default;
  std::unique_ptr<Native> native_;
  LeafInfo leaf_;
  std::string leafDER_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

struct ClientHelloInfo {
  std::string ServerName;                    // SNI as sent, empty without one
  std::vector<std::string> SupportedProtos;  // ALPN offered by the client
  std::string LocalAddr;                     // "ip:port" the client connected to
  std::string RemoteAddr;
};

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

struct TLSOptions {
  // Protocols offered by ALPN, in the server's order of preference.
  std::vector<std::string> NextProtos = {"h2", "http/1.1", "acme-tls/1"};
  uint16_t MinVersion = VersionTLS12;
  uint16_t MaxVersion = 0;  // 0: the library's highest
  // IANA code points of TLS 1.2 (and lower) suites in order of preference; absent: the
  // library's defaults. Present but without any such suite, only TLS 1.3 can be negotiated.
  // TLS 1.3 suites are not configurable: their code points are ignored here.
  std::optional<std::vector<uint16_t>> CipherSuites;
  bool PreferServerCipherSuites = true;
  std::vector<CertificatePtr> Certificates;  // used when GetCertificate is unset
  // Chooses the certificate for each handshake; an error fails the handshake with an alert.
  std::function<base::Result<CertificatePtr>(const ClientHelloInfo&)> GetCertificate;
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  std::string ClientCAsPEM;  // CA certificates for client verification
};

// How many suspended certificate choices run at once, and how many more wait their turn; a
// choice beyond those fails its handshake at once.
inline constexpr int kMaxConcurrentObtains = 8;
inline constexpr int kMaxWaitingObtains = 64;

// Within GetCertificate, for a certificate that takes long to come (one obtained from a CA now):
// the first call fails with a suspension, which GetCertificate returns as is; the handshake
// then pauses while `obtain` runs on a control-path thread, resumes, and runs GetCertificate
// again, where this call gives what `obtain` gave. Outside a handshake, `obtain` runs at once.
base::Result<CertificatePtr> SuspendHandshake(
    const std::function<base::Result<CertificatePtr>()>& obtain);

// Whether the TLS library can negotiate the suite with this IANA code point (TLS 1.3 suites
// included); TLSConfig::New refuses a CipherSuites entry for which this is false.
bool SupportsCipherSuite(uint16_t id);

// One built server TLS context, shared by every connection of a server.
class TLSConfig {
 public:
  static base::Result<std::shared_ptr<TLSConfig>> New(TLSOptions options);
  ~TLSConfig();
  const TLSOptions& Options() const { return options_; }

  struct Native;
  Native& native() const { return *native_; }

 private:
  TLSConfig() = default;
  TLSOptions options_;
  std::unique_ptr<Native> native_;
};

}  // namespace http
