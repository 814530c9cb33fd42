// The command line's client of a running cluster's control API, always over the unix socket of
// the control node it runs on: the API's calls as they are, and file and archive handling
// around Backup and Restore.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "pkg/api/quorvessactl/service.h"
#include "platform/base/context.h"

namespace quorvessa::ctlapi {

using quorvessactl::Empty;

struct BackupConfig {
  std::string ArchiveType;  // "tar" or "zip"
  bool Force = false;
};

struct RestoreConfig {
  std::string ArchivePath;
};

// The API's calls over one connection; ListNodes ... AddACMECertificate pass straight through.
// The client has no close: it lives as long as the command that made it.
class Client final : public quorvessactl::APIClient {
 public:
  explicit Client(std::unique_ptr<quorvessactl::APIClient> api) : api_(std::move(api)) {}

  grpc::Status Deploy(grpc::ClientContext* ctx, const ::DeployRequest& req, Empty* resp) override;
  grpc::Status Backup(grpc::ClientContext* ctx, const ::BackupRequest& req,
                      ::BackupResponse* resp) override;
  grpc::Status Restore(grpc::ClientContext* ctx, const ::RestoreRequest& req, Empty* resp) override;
  grpc::Status ListNodes(grpc::ClientContext* ctx, const Empty& req,
                         ::ListNodesResponse* resp) override;
  grpc::Status ListACMEAccounts(grpc::ClientContext* ctx, const Empty& req,
                                ::ListACMEAccountsResponse* resp) override;
  grpc::Status UseACMEAccount(grpc::ClientContext* ctx, const ::UseACMEAccountRequest& req,
                              Empty* resp) override;
  grpc::Status AddACMEAccount(grpc::ClientContext* ctx, const ::AddACMEAccountRequest& req,
                              Empty* resp) override;
  grpc::Status AddACMECertificate(grpc::ClientContext* ctx, const ::AddACMECertificateRequest& req,
                                  Empty* resp) override;

  // Takes a backup; a reader at the start of the whole archive, which the caller saves.
  base::Result<std::istringstream> Backup(const base::Context& ctx, const BackupConfig& config);
  // Sends the whole archive file; its type is the file name's extension without the dot.
  base::Status Restore(const base::Context& ctx, const RestoreConfig& config);

 private:
  std::unique_ptr<quorvessactl::APIClient> api_;
};

// The dial target of `socketPath` made absolute: "unix:/abs/path".
base::Result<std::string> UNIXTarget(const std::string& socketPath);

// Does not wait for the server: while none listens a call fails as unavailable, and the
// connection is tried again under the same client, so that a later call can succeed.
base::Result<std::unique_ptr<Client>> NewUNIXClient(const base::Context& ctx,
                                                    const std::string& socketPath);

}  // namespace quorvessa::ctlapi
