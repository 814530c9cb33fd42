// The ACME section of the static configuration. It is also the older key-value cluster ACME
// manager at run time, whose state comes beside.
#pragma once

#include <optional>
#include <string>

#include "korvane/acme/manager.h"
#include "korvane/provider/acme/provider.h"
#include "korvane/types/static.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace korvane::acme {

// The TLS server configuration of the ACME entry point, set at run time (never serialised).
struct ServerTLSConfig;

struct ACME {
  std::string Email;
  types::Domains Domains;
  std::string Storage;
  std::string StorageFile;  // older name of Storage
  bool OnDemand = false;
  bool OnHostRule = false;
  std::string CAServer;
  std::string EntryPoint;
  std::string KeyType;
  std::optional<provider::acme::DNSChallenge> DNSChallenge;
  std::optional<provider::acme::HTTPChallenge> HTTPChallenge;
  std::optional<provider::acme::TLSChallenge> TLSChallenge;
  std::string DNSProvider;  // older form of DNSChallenge
  varsk::parse::Duration DelayDontCheckDNS;
  bool ACMELogging = false;
  bool OverrideCertificates = false;
  reflect::Opaque<ServerTLSConfig> TLSConfig;
  // The manager of the key-value cluster mode, shared by every copy; never serialised.
  managerHandle state;
  bool operator==(const ACME&) const = default;

  // The manager's set-up on the ACME entry point's TLS configuration (Manager).
  base::Status CreateClusterConfig(std::shared_ptr<cluster::Leadership> leadership,
                                   http::TLSOptions& config,
                                   std::shared_ptr<tls::CertificateStore> dynamicCerts,
                                   OnDemandCheck checkOnDemandDomain) const {
    return state.manager->CreateClusterConfig(*this, std::move(leadership), config,
                                              std::move(dynamicCerts),
                                              std::move(checkOnDemandDomain));
  }
  // Queues a Host-rule job on the manager.
  void LoadCertificateForDomains(std::vector<std::string> domains) const {
    state.manager->LoadCertificateForDomains(std::move(domains));
  }
  // The manager's HTTP-01 challenge route.
  std::shared_ptr<types::InternalRouter> ChallengeRouter() const;
};
REFLECT(
    ACME, "acme.ACME", REFLECT_FIELD(Email).Description("Email address used for registration"),
    REFLECT_FIELD(Domains).Description(
        "SANs (alternative domains) to each main domain using format: "
        "--acme.domains='main.com,san1.com,san2.com' "
        "--acme.domains='main.net,san1.net,san2.net'"),
    REFLECT_FIELD(Storage).Description("File or key used for certificates storage."),
    REFLECT_FIELD(StorageFile),
    REFLECT_FIELD(OnDemand).Description(
        "(Deprecated) Enable on demand certificate generation. This will request a "
        "certificate from Let's Encrypt during the first TLS handshake for a hostname that "
        "does not yet have a certificate."),
    REFLECT_FIELD(OnHostRule).Description("Enable certificate generation on frontends Host rules."),
    REFLECT_FIELD(CAServer).Description("CA server to use."),
    REFLECT_FIELD(EntryPoint).Description("Entrypoint to proxy acme challenge to."),
    REFLECT_FIELD(KeyType).Description(
        "KeyType used for generating certificate private key. Allow value 'EC256', "
        "'EC384', 'RSA2048', 'RSA4096', 'RSA8192'. Default to 'RSA4096'"),
    REFLECT_FIELD(DNSChallenge).Description("Activate DNS-01 Challenge"),
    REFLECT_FIELD(HTTPChallenge).Description("Activate HTTP-01 Challenge"),
    REFLECT_FIELD(TLSChallenge).Description("Activate TLS-ALPN-01 Challenge"),
    REFLECT_FIELD(DNSProvider).Description("(Deprecated) Activate DNS-01 Challenge"),
    REFLECT_FIELD(DelayDontCheckDNS)
        .Description("(Deprecated) Assume DNS propagates after a delay in seconds rather "
                     "than finding and querying nameservers."),
    REFLECT_FIELD(ACMELogging).Description("Enable debug logging of ACME actions."),
    REFLECT_FIELD(OverrideCertificates)
        .Description("Enable to override certificates in key-value store when using storeconfig"),
    REFLECT_FIELD(TLSConfig).Description("TLS config in case wildcard certs are used"));

}  // namespace korvane::acme
