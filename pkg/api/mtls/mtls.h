// The control API's mutual-TLS credentials: a self-signed server certificate and a self-signed
// client certificate, each trusting exactly the other, made once when a cluster is
// bootstrapped. The server's half stays in the cluster (where the control API's network task
// finds it), the client's half goes to the operator through the container platform's store.
// The same code builds the transport credentials of either side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace grpc {
class ChannelArguments;
class ChannelCredentials;
class ServerCredentials;
}  // namespace grpc

namespace quorvessa::mtls {

// The one name both certificates carry, and the one a client expects of the server.
inline constexpr std::string_view kServerName = "quorvessactlapi";

enum class CertRole : uint8_t { kServer = 0, kClient = 1 };

struct CertConfig {
  CertRole Role = CertRole::kServer;
  std::chrono::sys_seconds StartDate;  // seconds: the end may lie in the year 9999
  std::chrono::sys_seconds EndDate;
  std::vector<std::string> DNSNames;
};

struct PEMPair {
  std::string Cert;  // one "CERTIFICATE" block
  std::string Key;   // one "RSA PRIVATE KEY" block (PKCS #1)
};

// A new 4096-bit RSA key and its self-signed certificate, not a CA, for the role's usage.
base::Result<PEMPair> GenerateCertificate(const CertConfig& config);

enum class CredentialType : uint8_t { kServer = 0, kClient = 1 };

struct GRPCCredentialsConfig {
  CredentialType Type = CredentialType::kServer;
  std::string Key;          // own private key, PEM
  std::string Cert;         // own certificate, PEM
  std::string TrustedCert;  // the peer's certificate, PEM
};

// The transport credentials of one side: a server requires and verifies a client certificate
// against the trusted one; a client verifies the server's against it and expects kServerName.
struct GRPCCredentials {
  std::shared_ptr<grpc::ServerCredentials> server;
  std::shared_ptr<grpc::ChannelCredentials> client;
  // Client side: the name the server's certificate must carry, set on the channel's arguments.
  void Apply(grpc::ChannelArguments& args) const;
};
base::Result<GRPCCredentials> NewGRPCCredentials(const GRPCCredentialsConfig& config);

// Keeps bytes under an item name; the ID they are found by again.
class ByteStore {
 public:
  virtual ~ByteStore() = default;
  virtual base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                               std::string data) = 0;
};

struct InitializationResult {
  struct {
    std::string ServerCertID;
    std::string ClientKeyID;
    std::string ClientCertID;
  } Platform;
  struct {
    std::string ServerKeyID;
    std::string ServerCertID;
    std::string ClientCertID;
  } Cluster;
};

using CertificateGenerator = std::function<base::Result<PEMPair>(const CertConfig&)>;

class CredentialsInitializer {
 public:
  // `generate` defaults to GenerateCertificate.
  CredentialsInitializer(std::shared_ptr<ByteStore> platformStore,
                         std::shared_ptr<ByteStore> clusterStore,
                         CertificateGenerator generate = {});

  // Makes a new pair and stores both halves; the first failure ends it, and what was stored
  // before stays. The server's key never leaves the cluster store, the client's never enters it.
  base::Result<InitializationResult> Do(const base::Context& ctx);

 private:
  std::shared_ptr<ByteStore> platformStore_;
  std::shared_ptr<ByteStore> clusterStore_;
  CertificateGenerator generateCertificate_;
};

}  // namespace quorvessa::mtls
