/*
 * Wires one node's control-plane objects together from the cluster facade: the ACME managers over
 * a single client adapter, the actions built on them, and the API server that exposes both.
 * Managers and actions are shared pointers, so the server's parts and the container refer to the
 * same instances. Construction runs bottom up, and `q` must not be null, since its client is read
 * at once.
 */
#include "pkg/api/core/dependency_container.h"

namespace quorvessa::core {

std::shared_ptr<DependencyContainer> NewDependencyContainer(std::shared_ptr<core::Quorvessa> q,
                                                            std::string nodeID,
                                                            BackupDependencies backup) {
  auto adapter = std::make_shared<acme::ClientAdapter>(q->client);
  auto accounts = std::make_shared<acme::AccountManager>(adapter);
  auto certificates = std::make_shared<acme::CertificateManager>(adapter);
  auto status = std::make_shared<acme::StatusChecker>(adapter);

  auto deploy = std::make_shared<action::Deploy>(
      action::Deploy{action::NewDeployer(q), action::NewAccountView(accounts),
                     action::NewCertificateView(certificates)});
  // The lambda holds its own reference to the facade, so the action stays usable after this call
  // returns.
  auto listNodes =
      std::make_shared<action::ListNodes>(action::ListNodes{[q] { return q->ListNodes(); }});
  auto listAccounts = std::make_shared<action::ListACMEAccounts>(
      action::ListACMEAccounts{action::NewAccountView(accounts)});
  std::shared_ptr<quorvessactl::backupAction> backupAction;
  // Without a backuper the action stays null, and the server is built with a null `.backup`.
  if (backup.backuper) {
    backupAction = quorvessactl::NewBackupAction(
        std::make_shared<action::Backup>(action::Backup{backup.backuper, nodeID}));
  }

  auto c = std::make_shared<DependencyContainer>();
  c->quorvessa_ = q;
  c->backuper_ = backup.backuper;
  c->acmeAccountManager_ = accounts;
  c->apiServer_ = quorvessactl::NewAPIServer({
      .deploy = quorvessactl::NewDeployAction(deploy),
      .backup = std::move(backupAction),
      .listNodes = quorvessactl::NewListNodesAction(listNodes),
      .listACMEAccounts = quorvessactl::NewListACMEAccountsAction(listAccounts),
      .restorer = std::move(backup.restorer),
      .acmeAccounts = quorvessactl::NewAccountManagerView(accounts),
      .acmeCerts = quorvessactl::NewCertificateManagerView(certificates),
      .acmeStatus = quorvessactl::NewStatusCheckerView(status),
  });
  c->listNodes_ = std::move(listNodes);
  c->listACMEAccounts_ = std::move(listAccounts);
  // Moved last: the backup action above is built from the same string.
  c->nodeID_ = std::move(nodeID);
  return c;
}

}  // namespace quorvessa::core
