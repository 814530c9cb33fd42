// The cluster's certificate authority and the node certificates it signs: an ECDSA P-256 root
// (O = cluster ID, CN "qvorch-root"), node keys made on the node itself, certificate requests,
// and node certificates whose subject carries the node ID (CN), its role (OU) and the cluster
// ID (O). The role check of every call on the cluster port reads the OU. The leader signs; the
// join service and bootstrap call this.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/orchestrator/proto/records.pb.h"

namespace qvorch {

inline constexpr std::string_view kRootCommonName = "qvorch-root";
inline constexpr std::string_view kManagerOU = "qv-manager";
inline constexpr std::string_view kWorkerOU = "qv-worker";

inline constexpr base::Duration kRootValidity = std::chrono::hours(24 * 365 * 20);
inline constexpr base::Duration kNodeValidity = std::chrono::hours(24 * 365);

// "qv-manager" or "qv-worker": a certificate's OU, and a DNS name every certificate of the role
// carries (clients check a manager's server certificate against "qv-manager").
std::string_view RoleName(v1::NodeRole role);
std::optional<v1::NodeRole> RoleFromName(std::string_view name);

struct RootCA {
  std::string CertPEM;
  std::string KeyPEM;
};

// A new root, valid from an hour before `now` (clocks differ) for 20 years.
base::Result<RootCA> NewRootCA(std::string_view clusterID, base::Time now);

// A new P-256 private key, PEM (PKCS #8).
base::Result<std::string> NewPrivateKey();
// A certificate request for `keyPEM`. Its subject is left empty: the signer decides every name.
base::Result<std::string> NewCertificateRequest(std::string_view keyPEM);
struct KeyAndRequest {
  std::string KeyPEM;
  std::string RequestPEM;
};
// A new key and its request: what a node sends to be signed.
base::Result<KeyAndRequest> NewKeyAndRequest();

struct NodeCertificateSpec {
  std::string NodeID;
  v1::NodeRole Role = v1::WORKER;
  std::string ClusterID;
  // Managers: the advertise IP, which etcd's peer TLS checks. Ignored for workers.
  std::string IP;
  base::Time Now;
  base::Duration Validity = kNodeValidity;
  // Managers: the host name the node advertises, when it advertises one.
  std::string DNSName;
};

// Signs a node certificate for the request's key. INVALID_ARGUMENT when the request is not a
// well-signed P-256 request, when the IP to name is not an address, or the host name not a
// host name.
base::Result<std::string> SignNodeCertificate(const RootCA& ca, std::string_view csrPEM,
                                              const NodeCertificateSpec& spec);

struct CertificateInfo {
  std::string CommonName;
  std::string OrganizationalUnit;
  std::string Organization;
  std::string Serial;  // lower-case hex
  base::Time NotBefore;
  base::Time NotAfter;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  bool IsCA = false;
};

// The first certificate of a PEM text.
base::Result<CertificateInfo> ParseCertificate(std::string_view pem);
// The DER bytes of the first certificate of a PEM text.
base::Result<std::string> CertificateDER(std::string_view pem);
// The PEM text of a DER certificate.
base::Result<std::string> CertificatePEM(std::string_view der);
// Whether `certPEM` was signed by `caPEM` and is valid at `now`.
base::Status VerifyCertificate(std::string_view caPEM, std::string_view certPEM, base::Time now);
// Whether the key belongs to the certificate.
base::Status KeyMatchesCertificate(std::string_view keyPEM, std::string_view certPEM);

// A certificate revocation list (PEM) naming the certificates of `serials` (lower-case hex),
// issued in the name of the CA certificate `caPEM` and signed with `keyPEM`. The etcd members
// refuse a peer whose certificate it names; they read it on every connection and look only at
// the serials, so any manager can write the list of the cluster record.
base::Result<std::string> RevocationList(std::string_view caPEM, std::string_view keyPEM,
                                         const std::vector<std::string>& serials, base::Time now);

// A certificate is renewed once two thirds of its life have passed.
bool RenewalDue(const CertificateInfo& cert, base::Time now);

// The signing side. The CA key is held in memory only while this manager leads: the leader
// activates it from the cluster record and drops it when its leadership ends.
class Authority {
 public:
  Authority(std::string clusterID, std::string caPEM);

  const std::string& ClusterID() const { return clusterID_; }
  const std::string& CAPEM() const { return caPEM_; }

  void Activate(std::string keyPEM);
  void Deactivate();
  bool Active() const;
  // Signs with the cluster ID filled in; UNAVAILABLE when the key is not held here.
  base::Result<std::string> Sign(std::string_view csrPEM, NodeCertificateSpec spec) const;

 private:
  const std::string clusterID_;
  const std::string caPEM_;
  mutable std::mutex mutex_;  // guards keyPEM_
  std::string keyPEM_;
};

}  // namespace qvorch
