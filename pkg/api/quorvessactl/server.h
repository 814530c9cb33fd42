// The control API's server: each operation checks its request, calls one action or manager of
// the control plane and turns the outcome into a response or a gRPC status of fixed code and
// message. One instance per control node serves both the unix-socket and the TCP endpoint.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/acme/acme.h"
#include "pkg/action/action.h"
#include "pkg/api/quorvessactl/api.pb.h"
#include "platform/base/context.h"

namespace quorvessa::quorvessactl {

using Empty = google::protobuf::Empty;

// The narrow views the server works through.
class deployAction {
 public:
  virtual ~deployAction() = default;
  virtual base::Status Do(const base::Context& ctx, types::QuorvessaConfiguration& c) = 0;
};

class backupAction {
 public:
  virtual ~backupAction() = default;
  virtual base::Result<std::string> Do(const base::Context& ctx,
                                       const action::BackupConfig& config) = 0;
};

class listNodesAction {
 public:
  virtual ~listNodesAction() = default;
  virtual base::Result<std::vector<action::Node>> Do(const base::Context& ctx) = 0;
};

class listACMEAccountsAction {
 public:
  virtual ~listACMEAccountsAction() = default;
  virtual base::Result<std::vector<acme::Account>> Do(const base::Context& ctx) = 0;
};

// Restores a backup archive of the given type ("tar" or "zip").
class restore {
 public:
  virtual ~restore() = default;
  virtual base::Status Restore(std::string_view archive, const std::string& archiveType) = 0;
};

class acmeAccountManager {
 public:
  virtual ~acmeAccountManager() = default;
  virtual base::Status Add(acme::Account& account) = 0;
  virtual base::Result<acme::Account> Find(const std::string& name) = 0;
  virtual base::Status Use(const std::string& name) = 0;
  virtual base::Result<std::vector<acme::Account>> List(const acme::AccountFilter& filter) = 0;
};

class certificateManager {
 public:
  virtual ~certificateManager() = default;
  virtual base::Status Add(acme::Certificate certificate) = 0;
};

class acmeStatusChecker {
 public:
  virtual ~acmeStatusChecker() = default;
  virtual base::Result<bool> IsEnabled() = 0;
};

// The handler interface of the service "API": the call's context and request in, the response
// filled and a status out.
class APIServer {
 public:
  virtual ~APIServer() = default;
  virtual grpc::Status Deploy(const base::Context& ctx, const ::DeployRequest& req,
                              Empty* resp) = 0;
  virtual grpc::Status Backup(const base::Context& ctx, const ::BackupRequest& req,
                              ::BackupResponse* resp) = 0;
  virtual grpc::Status Restore(const base::Context& ctx, const ::RestoreRequest& req,
                               Empty* resp) = 0;
  virtual grpc::Status ListNodes(const base::Context& ctx, const Empty& req,
                                 ::ListNodesResponse* resp) = 0;
  virtual grpc::Status ListACMEAccounts(const base::Context& ctx, const Empty& req,
                                        ::ListACMEAccountsResponse* resp) = 0;
  virtual grpc::Status UseACMEAccount(const base::Context& ctx, const ::UseACMEAccountRequest& req,
                                      Empty* resp) = 0;
  virtual grpc::Status AddACMEAccount(const base::Context& ctx, const ::AddACMEAccountRequest& req,
                                      Empty* resp) = 0;
  virtual grpc::Status AddACMECertificate(const base::Context& ctx,
                                          const ::AddACMECertificateRequest& req, Empty* resp) = 0;
};

// What the server calls; all are required but the backup and the restorer, which a node may
// not have yet: their operations then fail with code 13.
struct ServerDependencies {
  std::shared_ptr<deployAction> deploy;
  std::shared_ptr<backupAction> backup;
  std::shared_ptr<listNodesAction> listNodes;
  std::shared_ptr<listACMEAccountsAction> listACMEAccounts;
  std::shared_ptr<restore> restorer;
  std::shared_ptr<acmeAccountManager> acmeAccounts;
  std::shared_ptr<certificateManager> acmeCerts;
  std::shared_ptr<acmeStatusChecker> acmeStatus;
};

std::shared_ptr<APIServer> NewAPIServer(ServerDependencies deps);

// The views over the control plane's own actions and managers.
std::shared_ptr<deployAction> NewDeployAction(std::shared_ptr<action::Deploy> a);
std::shared_ptr<backupAction> NewBackupAction(std::shared_ptr<action::Backup> a);
std::shared_ptr<listNodesAction> NewListNodesAction(std::shared_ptr<action::ListNodes> a);
std::shared_ptr<listACMEAccountsAction> NewListACMEAccountsAction(
    std::shared_ptr<action::ListACMEAccounts> a);
std::shared_ptr<acmeAccountManager> NewAccountManagerView(std::shared_ptr<acme::AccountManager> m);
std::shared_ptr<certificateManager> NewCertificateManagerView(
    std::shared_ptr<acme::CertificateManager> m);
std::shared_ptr<acmeStatusChecker> NewStatusCheckerView(std::shared_ptr<acme::StatusChecker> c);

}  // namespace quorvessa::quorvessactl
