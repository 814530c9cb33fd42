// The records of the ACME provider and the contract of its storage: the provider's settings, the
// challenge sections of the static configuration, the account, the obtained certificates and the
// whole stored state. The provider and its stores come beside.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/types/static.h"
#include "platform/base/error.h"
#include "platform/clients/acme/keys.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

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

// The RFC 8555 account object as the CA returned it.
struct RegistrationBody {
  std::string Status;
  reflect::List<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
  bool OnlyReturnExisting = false;
  bool operator==(const RegistrationBody&) const = default;
};
REFLECT(RegistrationBody, "acme.RegistrationBody", REFLECT_FIELD(Status).Json("status").OmitEmpty(),
        REFLECT_FIELD(Contact).Json("contact").OmitEmpty(),
        REFLECT_FIELD(TermsOfServiceAgreed).Json("termsOfServiceAgreed").OmitEmpty(),
        REFLECT_FIELD(Orders).Json("orders").OmitEmpty(),
        REFLECT_FIELD(OnlyReturnExisting).Json("onlyReturnExisting").OmitEmpty());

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

// The ACME provider as the provider aggregator receives it: its settings and its store.
struct Provider : Configuration {
  std::shared_ptr<acme::Store> Store;
};

}  // namespace korvane::provider::acme

BASE_TYPE_NAME(korvane::provider::acme::Provider, "*acme.Provider");
