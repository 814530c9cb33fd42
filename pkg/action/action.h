// The operator's actions on a running cluster: deploy a static configuration, back up, list
// the nodes, list the ACME accounts. Each works through narrow views of the cluster facade and
// the ACME managers, which the control node's dependencies provide.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/acme/acme.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/types/configuration.h"

namespace quorvessa::action {

namespace v1 = qvorch::v1;

// The default of the ACME options the cluster takes from the current account instead.
inline constexpr std::string_view kUnusedOptionPlaceholder =
    "(Deprecated) This configuration setting is not used in Quorvessa";

class deployer {
 public:
  virtual ~deployer() = default;
  virtual base::Result<std::string> CreateServerService(std::string payload) = 0;
  virtual base::Result<std::string> CreateConfigMessageCleanerService(std::string payload) = 0;
  virtual base::Result<std::string> CreateBackendProviderService(
      std::string payload, std::vector<v1::ResourceReference> references) = 0;
  virtual base::Status SaveDeployedConfiguration(const types::QuorvessaConfiguration* c) = 0;
};

class acmeAccountManager {
 public:
  virtual ~acmeAccountManager() = default;
  virtual base::Result<acme::Account> Current() = 0;
  virtual base::Result<std::vector<acme::Account>> List(const acme::AccountFilter& filter) = 0;
};

class acmeCertificateManager {
 public:
  virtual ~acmeCertificateManager() = default;
  virtual base::Result<std::vector<v1::ResourceReference>> ReferencesForAccount(
      const std::string& name) = 0;
};

// The views over the facade and the managers.
std::shared_ptr<deployer> NewDeployer(std::shared_ptr<core::Quorvessa> q);
std::shared_ptr<acmeAccountManager> NewAccountView(std::shared_ptr<acme::AccountManager> m);
std::shared_ptr<acmeCertificateManager> NewCertificateView(
    std::shared_ptr<acme::CertificateManager> m);

struct Deploy {
  std::shared_ptr<action::deployer> deployer;
  std::shared_ptr<acmeAccountManager> acmeAccounts;
  std::shared_ptr<acmeCertificateManager> acmeCerts;

  // Delivers `c` to the cluster; `c`'s provider half receives the server half's ACME section,
  // entry points and default entry points.
  base::Status Do(types::QuorvessaConfiguration& c);

 private:
  base::Result<std::vector<v1::ResourceReference>> collectACMECertificateReferences();
  base::Error noACMEAccountSelected();
};

// What the backup engine offers.
class backuper {
 public:
  virtual ~backuper() = default;
  struct Settings {
    std::string NodeID;
    std::string ArchiveType;
    bool Force = false;
  };
  // The ID of the backup service it started.
  virtual base::Result<std::string> StartBackup(const Settings& settings) = 0;
  // The archive of that service's task.
  virtual base::Result<std::string> WaitForBackupCompletion(const std::string& serviceID) = 0;
};

struct BackupConfig {
  std::string ArchiveType;  // "tar" or "zip", checked by the caller
  bool Force = false;
};

struct Backup {
  std::shared_ptr<action::backuper> backuper;
  std::string nodeID;
  base::Result<std::string> Do(const BackupConfig& config);
};

// One node as the listings show it.
struct Node {
  std::string ID;
  std::string Name;
  std::string Membership;
  std::string Status;
  std::string Availability;
  std::string Role;
  std::string IP;
  std::string RaftReachability;
  std::string CreatedAt;
  bool IsLeader = false;
  bool operator==(const Node&) const = default;
};
Node toNode(const v1::Node& n);

struct ListNodes {
  std::function<base::Result<std::vector<v1::Node>>()> nodeLister;
  base::Result<std::vector<Node>> Do();
};

struct ListACMEAccounts {
  std::shared_ptr<acmeAccountManager> acmeAccountLister;
  base::Result<std::vector<acme::Account>> Do();
};

}  // namespace quorvessa::action
