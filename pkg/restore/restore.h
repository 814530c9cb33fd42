// Restores a cluster's deployed state from a backup archive: an archive of an older layout is
// upgraded first, then the archived ACME accounts and certificates are added through the ACME
// managers, the archived default account is made current, the certificates of the current
// account go to the control nodes, and the archived static configuration is deployed. The
// control API's Restore calls it with the archive's bytes and kind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/acme/acme.h"

namespace quorvessa::core {
struct Quorvessa;
}  // namespace quorvessa::core
namespace quorvessa::types {
struct QuorvessaConfiguration;
}  // namespace quorvessa::types

namespace quorvessa::restore {

namespace v1 = qvorch::v1;

// The layout version this system writes and restores.
inline constexpr int64_t kCurrentVersion = 1;

// What a restore needs of the cluster facade.
class restorer {
 public:
  virtual ~restorer() = default;
  virtual base::Status PropagateACMECertificates(std::vector<v1::ResourceReference> references) = 0;
};

class acmeAccountManager {
 public:
  virtual ~acmeAccountManager() = default;
  virtual base::Status Add(acme::Account& account) = 0;
  virtual base::Status Use(const std::string& name) = 0;
  virtual base::Result<acme::Account> Current() = 0;
};

class acmeCertificateManager {
 public:
  virtual ~acmeCertificateManager() = default;
  virtual base::Status Add(acme::Certificate certificate) = 0;
  virtual base::Result<std::vector<v1::ResourceReference>> ReferencesForAccount(
      const std::string& name) = 0;
};

// The deploy action.
using Deployer = std::function<base::Status(types::QuorvessaConfiguration&)>;

std::shared_ptr<restorer> NewFacadeView(std::shared_ptr<core::Quorvessa> q);
std::shared_ptr<acmeAccountManager> NewAccountView(std::shared_ptr<acme::AccountManager> m);
std::shared_ptr<acmeCertificateManager> NewCertificateView(
    std::shared_ptr<acme::CertificateManager> m);

class Restorer {
 public:
  Restorer(std::shared_ptr<restorer> client, std::shared_ptr<acmeAccountManager> acmeAccounts,
           std::shared_ptr<acmeCertificateManager> acmeCerts, Deployer deploy);

  // Faults of the archive itself change nothing in the cluster; an unreadable account,
  // certificate or configuration document is logged and skipped. What was done before a later
  // failure stays done.
  base::Status Restore(std::string archive, std::string_view type);

 private:
  base::Status restoreACME(std::vector<acme::Account>& accounts,
                           std::vector<acme::Certificate>& certificates,
                           const std::string& defaultAccount);

  std::shared_ptr<restorer> client_;
  std::shared_ptr<acmeAccountManager> acmeAccounts_;
  std::shared_ptr<acmeCertificateManager> acmeCerts_;
  Deployer deploy_;
};

// The archive's layout version; 0 for an archive without a "version" entry.
base::Result<int64_t> archiveVersion(const std::string& archive, std::string_view type);
// The version-1 form of a version-0 archive of the same kind: its single account and its
// certificates belong to the account "user-default", which is the default.
base::Result<std::string> v0ToV1(const std::string& archive, std::string_view type);

}  // namespace quorvessa::restore
