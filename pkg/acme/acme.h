// The cluster's ACME state in the orchestration layer: every account is a config, every
// certificate of an account a secret, and one more config names the current account, which
// once chosen stays chosen. The records, their validation, the account and certificate
// managers, the check whether the deployed server configuration turns ACME on, and the loaders
// of a certificate and key an operator hands in.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/provider/acme/provider.h"
#include "pkg/api/core/cluster_client.h"
#include "platform/reflect/reflect.h"

namespace quorvessa::acme {

namespace v1 = qvorch::v1;
namespace engine = korvane::provider::acme;

inline constexpr std::string_view kAccountConfigName = "quorvessa-acme-account-config";
inline constexpr std::string_view kCurrentAccountConfigName =
    "quorvessa-acme-current-account-config";
inline constexpr std::string_view kCertificateSecretName = "quorvessa-acme-certificate-secret";
inline constexpr std::string_view kNameLabel = "quorvessa/name";
inline constexpr std::string_view kInternalLabel = "quorvessa/internal";
inline constexpr std::string_view kAccountNameLabel = "quorvessa/account-name";
inline constexpr std::string_view kDomainsLabel = "domains";

// A cluster account: the engine's account (so it serves the ACME client as its user) with its
// name, its CA's directory URL and, in listings only, whether it is the current one.
struct Account : engine::Account {
  std::string Name;
  std::string CAServer;
  bool Current = false;
  bool operator==(const Account&) const = default;
};
REFLECT(Account, "acme.Account", REFLECT_EMBED(engine::Account).Squash().Export(),
        REFLECT_FIELD(Name), REFLECT_FIELD(CAServer), REFLECT_FIELD(Current));

// A certificate of an account.
struct Certificate : engine::Certificate {
  std::string AccountName;
  bool operator==(const Certificate&) const = default;
};
REFLECT(Certificate, "acme.Certificate", REFLECT_EMBED(engine::Certificate).Squash().Export(),
        REFLECT_FIELD(AccountName));

// The PEM chain of a certificate: the derived record's own name hides the member.
inline reflect::Bytes& ChainOf(engine::Certificate& c) { return c.Certificate; }
inline const reflect::Bytes& ChainOf(const engine::Certificate& c) { return c.Certificate; }

// Labels an account config must carry, each with that value.
using AccountFilter = std::map<std::string, std::string>;
extern const AccountFilter InternalAccountsFilter;
extern const AccountFilter NonInternalAccountsFilter;
extern const AccountFilter AllAccountsFilter;

// What Current gives while no account is selected; compare by identity (Is).
extern const base::Error ErrNoAccountSelected;

base::Status validateAccountName(std::string_view name);
base::Status validate(const Account& account);
// An account an operator adds: a private key needs a registration.
base::Status ValidateNewAccount(const Account& account);

// What the managers need of the cluster facade.
class cluster {
 public:
  virtual ~cluster() = default;
  virtual base::Result<std::string> CreateOrUpdateConfig(const std::string& annotation,
                                                         const core::Labels& labels,
                                                         std::string data) = 0;
  virtual base::Result<std::optional<v1::Config>> GetConfigByID(const std::string& id) = 0;
  virtual base::Result<std::vector<v1::Config>> ListConfigs(const std::string& annotation,
                                                            const core::Labels& labels) = 0;
  virtual base::Status RemoveConfig(const std::string& annotation, const core::Labels& labels) = 0;
};

class secretManager {
 public:
  virtual ~secretManager() = default;
  virtual base::Result<std::string> CreateSecret(const std::string& annotation,
                                                 const core::Labels& labels, std::string data) = 0;
  virtual base::Result<std::vector<v1::Secret>> ListSecrets(const std::string& annotation,
                                                            const core::Labels& labels) = 0;
  virtual base::Status RemoveSecretByID(const std::string& id) = 0;
};

class serviceGetter {
 public:
  virtual ~serviceGetter() = default;
  virtual base::Result<std::optional<v1::Service>> GetService(const std::string& name) = 0;
};

// The three over a cluster client.
class ClientAdapter final : public cluster, public secretManager, public serviceGetter {
 public:
  explicit ClientAdapter(std::shared_ptr<core::ClusterClient> client)
      : client_(std::move(client)) {}
  base::Result<std::string> CreateOrUpdateConfig(const std::string& annotation,
                                                 const core::Labels& labels,
                                                 std::string data) override;
  base::Result<std::optional<v1::Config>> GetConfigByID(const std::string& id) override;
  base::Result<std::vector<v1::Config>> ListConfigs(const std::string& annotation,
                                                    const core::Labels& labels) override;
  base::Status RemoveConfig(const std::string& annotation, const core::Labels& labels) override;
  base::Result<std::string> CreateSecret(const std::string& annotation, const core::Labels& labels,
                                         std::string data) override;
  base::Result<std::vector<v1::Secret>> ListSecrets(const std::string& annotation,
                                                    const core::Labels& labels) override;
  base::Status RemoveSecretByID(const std::string& id) override;
  base::Result<std::optional<v1::Service>> GetService(const std::string& name) override;

 private:
  std::shared_ptr<core::ClusterClient> client_;
};

class AccountManager {
 public:
  explicit AccountManager(std::shared_ptr<acme::cluster> c) : cluster_(std::move(c)) {}

  base::Result<Account> Current();
  // Selects the current account; refused once any account is current.
  base::Status Use(const std::string& name);
  // Store a new account (not validated here); one without a key gets a fresh RSA-4096 key,
  // written into `account`.
  base::Status Add(Account& account);
  base::Status AddInternal(Account& account);
  base::Status Update(const Account& account);
  base::Status Remove(const std::string& name);
  base::Result<std::vector<Account>> List(const AccountFilter& filter);
  base::Result<Account> Find(const std::string& name);

 private:
  base::Status add(Account& account, bool internal);
  base::Result<std::vector<v1::Config>> named(const std::string& name);
  base::Status setReference(const std::string& configID, std::string_view marshalFailed,
                            std::string_view updateFailed);

  std::shared_ptr<acme::cluster> cluster_;
};

class CertificateManager {
 public:
  explicit CertificateManager(std::shared_ptr<secretManager> s) : store_(std::move(s)) {}
  // Stores the certificate; an empty main domain is taken from the certificate itself.
  base::Status Add(Certificate certificate);
  base::Result<std::vector<v1::ResourceReference>> ReferencesForAccount(const std::string& name);
  base::Status PurgeAccount(const std::string& name);

 private:
  std::shared_ptr<secretManager> store_;
};

class StatusChecker {
 public:
  explicit StatusChecker(std::shared_ptr<serviceGetter> s) : services_(std::move(s)) {}
  // Whether the deployed server configuration has an ACME section; false before any deploy.
  base::Result<bool> IsEnabled();

 private:
  std::shared_ptr<serviceGetter> services_;
};

// The domain of a PEM certificate: the first subject attribute as the main domain, the DNS
// names other than it as the alternative names.
base::Result<korvane::types::Domain> extractDomain(std::string_view certificatePEM);
// A file's content when `value` names an existing entry, else `value` itself.
base::Result<reflect::Bytes> fileContentOrValue(const std::string& value);
// A new RSA-4096 account key in PKCS#1 DER.
base::Result<reflect::Bytes> generateRSA4096PrivateKey();

// Certificate and key, each a path or the PEM itself.
base::Result<Certificate> LoadCertificate(const std::string& certificate, const std::string& key);
// A backup file's {"certificate", "key"} (names in any case), or that JSON text itself.
base::Result<Certificate> LoadCertificateFromBackupFile(const std::string& source);

}  // namespace quorvessa::acme
