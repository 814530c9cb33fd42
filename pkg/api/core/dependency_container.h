// Where a control node's long-lived control-plane objects are put together: the ACME managers,
// the operator actions and the control API server, over the cluster facade. The control-node
// executor builds one per process and hands its objects to the tasks it runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/acme/acme.h"
#include "pkg/action/action.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/quorvessactl/server.h"

namespace quorvessa::core {

// How the restorer recognises the certificate entries of a backup archive.
inline constexpr std::string_view kCertificateEntryPattern =
    "^acme/[a-z-]+/certificates/[a-z0-9]+\\.json$";

// The backup engine and the restorer of this node; either may be absent, and the control API's
// Backup or Restore then fails with an internal error.
struct BackupDependencies {
  std::shared_ptr<action::backuper> backuper;
  std::shared_ptr<quorvessactl::restore> restorer;
};

class DependencyContainer {
 public:
  std::shared_ptr<core::Quorvessa> Quorvessa() const { return quorvessa_; }
  std::shared_ptr<action::backuper> Backuper() const { return backuper_; }
  std::shared_ptr<acme::AccountManager> ACMEAccountManager() const { return acmeAccountManager_; }
  std::shared_ptr<quorvessactl::APIServer> APIServer() const { return apiServer_; }
  std::shared_ptr<action::ListNodes> ListNodes() const { return listNodes_; }
  const std::string& NodeID() const { return nodeID_; }

 private:
  friend std::shared_ptr<DependencyContainer> NewDependencyContainer(
      std::shared_ptr<core::Quorvessa> q, std::string nodeID, BackupDependencies backup);

  std::shared_ptr<core::Quorvessa> quorvessa_;
  std::shared_ptr<action::backuper> backuper_;
  std::shared_ptr<acme::AccountManager> acmeAccountManager_;
  std::shared_ptr<quorvessactl::APIServer> apiServer_;
  std::shared_ptr<action::ListNodes> listNodes_;
  std::shared_ptr<action::ListACMEAccounts> listACMEAccounts_;
  std::string nodeID_;
};

// Never fails. Every backup requested through this node runs on this node.
std::shared_ptr<DependencyContainer> NewDependencyContainer(std::shared_ptr<core::Quorvessa> q,
                                                            std::string nodeID,
                                                            BackupDependencies backup = {});

}  // namespace quorvessa::core
