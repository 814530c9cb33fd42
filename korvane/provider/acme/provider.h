// The records of the ACME provider and the contract of its storage: the provider's settings, the
// challenge sections of the static configuration, the account, the obtained certificates and the
// whole stored state. The provider and its stores come beside.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/provider/provider.h"
#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"
#include "platform/base/atomic_shared_ptr.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"
#include "platform/clients/acme/keys.h"
#include "platform/http/server/tls.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace clients::acme {
class Client;
struct Config;
struct Registration;
struct Resource;
}  // namespace clients::acme
namespace mux {
class Router;
}  // namespace mux
namespace korvane::tls {
struct CertificateStore;
}  // namespace korvane::tls

namespace korvane::provider::acme {

struct DNSChallenge {
  std::string Provider;
  varsk::parse::Duration DelayBeforeCheck;
  types::DNSResolvers Resolvers;
  bool DisablePropagationCheck = false;
  bool operator==(const DNSChallenge&) const = default;
};
REFLECT(
    DNSChallenge, "acme.DNSChallenge",
    REFLECT_FIELD(Provider).Description("Use a DNS-01 based challenge provider rather than HTTPS."),
    REFLECT_FIELD(DelayBeforeCheck)
        .Description("Assume DNS propagates after a delay in seconds rather than finding and "
                     "querying nameservers."),
    REFLECT_FIELD(Resolvers).Description(
        "Use following DNS servers to resolve the FQDN authority."),
    REFLECT_FIELD(DisablePropagationCheck)
        .Description("Disable the DNS propagation checks before notifying ACME that the DNS "
                     "challenge is ready. [not recommended]"));

struct HTTPChallenge {
  std::string EntryPoint;
  bool operator==(const HTTPChallenge&) const = default;
};
REFLECT(HTTPChallenge, "acme.HTTPChallenge",
        REFLECT_FIELD(EntryPoint).Description("HTTP challenge EntryPoint"));

// Its presence switches TLS-ALPN-01 on.
struct TLSChallenge {
  bool operator==(const TLSChallenge&) const = default;
};
REFLECT(TLSChallenge, "acme.TLSChallenge");

// The provider's settings, filled from the static configuration's ACME section.
struct Configuration {
  std::string Email;
  bool ACMELogging = false;
  std::string CAServer;
  std::string Storage;
  std::string EntryPoint;
  std::string KeyType;
  bool OnHostRule = false;
  bool OnDemand = false;
  std::optional<acme::DNSChallenge> DNSChallenge;
  std::optional<acme::HTTPChallenge> HTTPChallenge;
  std::optional<acme::TLSChallenge> TLSChallenge;
  types::Domains Domains;
  bool operator==(const Configuration&) const = default;
};
REFLECT(Configuration, "acme.Configuration", REFLECT_FIELD(Email), REFLECT_FIELD(ACMELogging),
        REFLECT_FIELD(CAServer), REFLECT_FIELD(Storage), REFLECT_FIELD(EntryPoint),
        REFLECT_FIELD(KeyType), REFLECT_FIELD(OnHostRule), REFLECT_FIELD(OnDemand),
        REFLECT_FIELD(DNSChallenge), REFLECT_FIELD(HTTPChallenge), REFLECT_FIELD(TLSChallenge),
        REFLECT_FIELD(Domains));

// The RFC 8555 account object as the CA returned it. The members this system reads are fields;
// every other member (externalAccountBinding, the account key, what later revisions add) is
// kept as received and written back after them, so that saving a registration loses none of it.
struct RegistrationBody {
  std::string Status;
  reflect::List<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
  bool OnlyReturnExisting = false;
  // The other members in the order received: the name and the value's compact JSON.
  std::vector<std::pair<std::string, std::string>> Others;
  bool operator==(const RegistrationBody&) const = default;

  // The JSON object: "status", "contact", "termsOfServiceAgreed", "orders" and
  // "onlyReturnExisting", each left out when empty, then the others.
  std::string MarshalJSON() const;
  // Reads an object into the body: the known members by name (exact, else ignoring case), the
  // others kept; members the object does not name stay as they were.
  base::Status UnmarshalJSON(std::string_view json);
  std::string MarshalText() const { return MarshalJSON(); }
  base::Status UnmarshalText(std::string_view text) { return UnmarshalJSON(text); }
  std::string String() const { return MarshalJSON(); }
};

struct RegistrationResource {
  RegistrationBody Body;
  std::string URI;  // the account URL
  bool operator==(const RegistrationResource&) const = default;
};
REFLECT(RegistrationResource, "acme.RegistrationResource", REFLECT_FIELD(Body).Json("body"),
        REFLECT_FIELD(URI).Json("uri").OmitEmpty());

struct Account {
  std::string Email;
  std::optional<RegistrationResource> Registration;
  reflect::Bytes PrivateKey;  // PKCS#1 DER of the RSA account key
  std::string KeyType;
  bool operator==(const Account&) const = default;

  // What the ACME client asks of its user.
  const std::string& GetEmail() const { return Email; }
  const std::optional<RegistrationResource>& GetRegistration() const { return Registration; }
  // The decoded account key; an empty key, after an error line, when the bytes do not decode.
  clients::acme::PrivateKey GetPrivateKey() const;
};
REFLECT(Account, "acme.Account", REFLECT_FIELD(Email), REFLECT_FIELD(Registration),
        REFLECT_FIELD(PrivateKey).Credential(), REFLECT_FIELD(KeyType));

struct Certificate {
  types::Domain Domain;
  reflect::Bytes Certificate;  // PEM chain, leaf first
  reflect::Bytes Key;          // PEM private key
  bool operator==(const acme::Certificate&) const = default;
};
REFLECT(Certificate, "acme.Certificate", REFLECT_FIELD(Domain), REFLECT_FIELD(Certificate),
        REFLECT_FIELD(Key).Credential());

// What the JSON file store writes.
struct StoredData {
  std::optional<acme::Account> Account;
  reflect::List<std::optional<acme::Certificate>> Certificates;
  reflect::Map<reflect::Map<reflect::Bytes>>
      HTTPChallenges;  // token -> domain -> key authorization
  reflect::Map<std::optional<acme::Certificate>> TLSChallenges;  // domain -> challenge certificate
  bool operator==(const StoredData&) const = default;
};
REFLECT(StoredData, "acme.StoredData", REFLECT_FIELD(Account), REFLECT_FIELD(Certificates),
        REFLECT_FIELD(HTTPChallenges), REFLECT_FIELD(TLSChallenges));

// A new unregistered account for `email`: a fresh 4096-bit RSA key whatever the key type, which
// only governs certificate keys and is stored as GetKeyType gives it.
base::Result<Account> NewAccount(std::string_view email, std::string_view keyType);

// The ACME client's key type value of a key type name ("EC256" gives "P256", "RSA2048" gives
// "2048"...); "4096", after an info line, for an empty or unknown name. Case matters.
std::string GetKeyType(std::string_view name);

// The ACME storage contract; every implementation is safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status AddTLSChallenge(std::string_view domain, const acme::Certificate& cert) = 0;
  // No account and no error when none is stored.
  virtual base::Result<std::optional<acme::Account>> GetAccount() = 0;
  virtual base::Result<reflect::List<std::optional<acme::Certificate>>> GetCertificates() = 0;
  // An error while no key authorization is stored for the token and domain.
  virtual base::Result<reflect::Bytes> GetHTTPChallengeToken(std::string_view token,
                                                             std::string_view domain) = 0;
  virtual base::Result<std::optional<acme::Certificate>> GetTLSChallenge(
      std::string_view domain) = 0;
  virtual base::Status RemoveHTTPChallengeToken(std::string_view token,
                                                std::string_view domain) = 0;
  virtual base::Status RemoveTLSChallenge(std::string_view domain) = 0;
  virtual base::Status SaveAccount(const acme::Account& account) = 0;
  virtual base::Status SaveCertificates(
      const reflect::List<std::optional<acme::Certificate>>& certs) = 0;
  virtual base::Status SetHTTPChallengeToken(std::string_view token, std::string_view domain,
                                             const reflect::Bytes& keyAuth) = 0;
};

// The ACME provider: it holds the account, obtains certificates for the configured domains, for
// host rules and on demand, renews them, and publishes them as the configuration "ACME". It keeps
// nothing between runs but what its store holds. Builders set the settings and the store (and,
// as needed, the certificate store and the listener channel) before Init.
class Provider : public Configuration,
                 public korvane::provider::Provider,
                 public std::enable_shared_from_this<Provider> {
 public:
  Provider();
  ~Provider() override;

  std::shared_ptr<acme::Store> Store;

  base::Status Init(const types::Constraints& constraints) override;
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan,
                       safe::Pool& pool) override;
  std::string TypeName() const override { return "*acme.Provider"; }
  base::Result<std::string> MaskedSettings() const override;

  void SetConfigListenerChan(base::Chan<types::Configuration> ch) { configFromListenerChan_ = ch; }
  void SetCertificateStore(std::shared_ptr<tls::CertificateStore> store) {
    certificateStore_ = std::move(store);
  }

  // Hands a published dynamic configuration to the host-rule loop; waits until it takes it.
  void ListenConfiguration(types::Configuration config);
  // The on-demand certificate for `domain`, obtained now; none when nothing was obtained.
  base::Result<http::CertificatePtr> ListenRequest(std::string_view domain);
  // The TLS-ALPN-01 challenge certificate stored for `domain`, or none.
  base::Result<http::CertificatePtr> GetTLSALPNCertificate(std::string_view domain);
  // Answers GET "/.well-known/acme-challenge/{token}" from the store.
  void AddRoutes(mux::Router& router);

  // The pieces of the life cycle, open to the tests of this room.
  base::Result<std::optional<clients::acme::Resource>> resolveCertificate(
      const types::Domain& domain, bool domainFromConfigurationFile);
  void renewCertificates();
  std::vector<std::string> getUncheckedDomains(const std::vector<std::string>& domainsToCheck,
                                               bool checkConfigurationDomains);
  base::Result<clients::acme::Client*> getClient();
  reflect::List<std::optional<acme::Certificate>> heldCertificates() const;
  std::optional<acme::Account> heldAccount() const;

 private:
  void watchCertificate(safe::Pool& pool);
  void watchNewDomains(safe::Pool& pool);
  void refreshCertificates();
  void saveCertificates();
  // Hands a certificate to the certificate loop; false when the loop has stopped.
  bool sendCertificate(acme::Certificate cert);
  base::Result<acme::Account*> initAccount();
  base::Status installSolver(clients::acme::Client& client);
  base::Result<clients::acme::Resource> obtain(clients::acme::Client& client,
                                               const std::vector<std::string>& names,
                                               bool withRetry);

  mutable std::mutex certsMutex_;  // guards certificates_
  reflect::List<std::optional<acme::Certificate>> certificates_;
  std::optional<acme::Account> account_;
  std::unique_ptr<clients::acme::Client> client_;
  std::mutex clientMutex_;  // held while the client is looked up or built
  base::Chan<acme::Certificate> certsChan_;
  base::Chan<base::Unit> loopStopped_;  // closed when the certificate loop ends
  base::Chan<types::ConfigMessage> configurationChan_ = base::Chan<types::ConfigMessage>::NilChan();
  std::shared_ptr<tls::CertificateStore> certificateStore_;
  base::Chan<types::Configuration> configFromListenerChan_ =
      base::Chan<types::Configuration>::NilChan();
  std::shared_mutex resolvingDomainsMutex_;
  std::set<std::string, std::less<>> resolvingDomains_;
  // The configured domains as the routines of host rules and on-demand handshakes read them:
  // published by Init and replaced by the pruned list in Provide, while those routines may
  // already run (the Domains field itself is Provide's alone once Init has run).
  base::AtomicSharedPtr<const types::Domains> configuredDomains_;
  // Of the DNS-01 plug-in, bounding the retried obtains.
  base::Duration preCheckTimeout_ = std::chrono::seconds(60);
  base::Duration preCheckInterval_ = std::chrono::seconds(2);
};

// The ACME client's settings for `account` on the directory `caServer`: its key (an error when
// it does not decode), its registration, its key type, the engine's user agent and a 30 s
// certificate time-out.
base::Result<clients::acme::Config> NewClientConfig(const std::string& caServer,
                                                    const Account& account);
clients::acme::Registration ToClientRegistration(const RegistrationResource& res);
RegistrationResource FromClientRegistration(const clients::acme::Registration& reg);
// The DNS-01 solver of the plug-in named by `dns`, with its resolvers and its propagation check
// (replaced by the delay when one is set or the check is off); the plug-in's own time-out and
// interval, else 60 s and 2 s, go into the two out-parameters.
base::Status InstallDNS01Solver(clients::acme::Client& client, const DNSChallenge& dns,
                                base::Duration* preCheckTimeout, base::Duration* preCheckInterval);

// Whether the account URL and the CA server URL name the same host (ports aside).
bool isAccountMatchingCaServer(std::string_view accountURI, std::string_view serverURI);

// Which solver the client gets: DNS-01 with a plug-in name, else HTTP-01 with an entry point,
// else TLS-ALPN-01 with its section; none without any.
enum class ChallengeKind { None, DNS01, HTTP01, TLSALPN01 };
ChallengeKind chooseChallenge(const Configuration& config);

// The directory used when CAServer is empty: the public CA's production ACME v2 directory.
inline constexpr std::string_view kDefaultCAServer =
    "https://acme-v02.api.letsencrypt.org/directory";

}  // namespace korvane::provider::acme

BASE_TYPE_NAME(korvane::provider::acme::Provider, "*acme.Provider");
BASE_TYPE_NAME(korvane::provider::acme::RegistrationBody, "acme.RegistrationBody");
