/*
 * Forwards the control API's calls to the wrapped client and adds two convenience calls that turn
 * a backup response into a readable stream and an archive file into a restore request. A client is
 * made by resolving the socket path to a dial target, opening a channel with raised message limits
 * and wrapping the API client built on it. The plain forwards hand back the gRPC status as it is,
 * while the convenience calls turn a failed status into an error with a text prefix.
 */
#include "pkg/ctl/ctlapi/ctlapi.h"

#include <grpcpp/grpcpp.h>

#include <filesystem>

#include "platform/base/file.h"
#include "platform/base/fmt.h"

namespace quorvessa::ctlapi {

grpc::Status Client::Deploy(grpc::ClientContext* ctx, const ::DeployRequest& req, Empty* resp) {
  return api_->Deploy(ctx, req, resp);
}
grpc::Status Client::Backup(grpc::ClientContext* ctx, const ::BackupRequest& req,
                            ::BackupResponse* resp) {
  return api_->Backup(ctx, req, resp);
}
grpc::Status Client::Restore(grpc::ClientContext* ctx, const ::RestoreRequest& req, Empty* resp) {
  return api_->Restore(ctx, req, resp);
}
grpc::Status Client::ListNodes(grpc::ClientContext* ctx, const Empty& req,
                               ::ListNodesResponse* resp) {
  return api_->ListNodes(ctx, req, resp);
}
grpc::Status Client::ListACMEAccounts(grpc::ClientContext* ctx, const Empty& req,
                                      ::ListACMEAccountsResponse* resp) {
  return api_->ListACMEAccounts(ctx, req, resp);
}
grpc::Status Client::UseACMEAccount(grpc::ClientContext* ctx, const ::UseACMEAccountRequest& req,
                                    Empty* resp) {
  return api_->UseACMEAccount(ctx, req, resp);
}
grpc::Status Client::AddACMEAccount(grpc::ClientContext* ctx, const ::AddACMEAccountRequest& req,
                                    Empty* resp) {
  return api_->AddACMEAccount(ctx, req, resp);
}
grpc::Status Client::AddACMECertificate(grpc::ClientContext* ctx,
                                        const ::AddACMECertificateRequest& req, Empty* resp) {
  return api_->AddACMECertificate(ctx, req, resp);
}

base::Result<std::istringstream> Client::Backup(const base::Context&, const BackupConfig& config) {
  ::BackupRequest req;
  req.set_archive_type(config.ArchiveType);
  req.set_force(config.Force);
  ::BackupResponse resp;
  // A ClientContext serves a single call, so one is made here and not kept in the client.
  grpc::ClientContext call;
  if (grpc::Status st = api_->Backup(&call, req, &resp); !st.ok()) {
    return base::Errorf("unable to backup: %s", quorvessactl::StatusText(st));
  }
  // The response is local and not read again, so its archive is handed over to the stream instead
  // of being kept beside it.
  return std::istringstream(std::move(*resp.mutable_archive()));
}

namespace {

base::Result<std::string> readArchive(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    return base::Errorf("unable to read file %q: %v", path, data.error());
  }
  return data;
}

}  // namespace

base::Status Client::Restore(const base::Context&, const RestoreConfig& config) {
  // Only the last extension counts: "b.zip" gives ".zip" and then "zip", "b.tar.gz" gives "gz",
  // and "archive" gives an empty type, which is sent on unchanged.
  std::string ext = std::filesystem::path(config.ArchivePath).extension().string();
  if (!ext.empty()) {
    ext.erase(0, 1);
  }
  // The file is read in full before the request is built, so an unreadable path returns without
  // any call to the server.
  auto archive = readArchive(config.ArchivePath);
  if (!archive) {
    return base::Errorf("unable to read backup archive: %v", archive.error());
  }
  ::RestoreRequest req;
  req.set_archive_type(std::move(ext));
  req.set_archive(std::move(*archive));
  Empty resp;
  grpc::ClientContext call;
  if (grpc::Status st = api_->Restore(&call, req, &resp); !st.ok()) {
    return base::Errorf("unable to restore backup: %s", quorvessactl::StatusText(st));
  }
  return base::Ok();
}

base::Result<std::string> UNIXTarget(const std::string& socketPath) {
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing, which lets it be
  // returned as a Result.
  auto abs = std::filesystem::absolute(socketPath, ec);
  if (ec) {
    return base::ErrnoError(ec.value(), base::Sprintf("abs %s", socketPath));
  }
  // Normalizing works on the text alone, so the socket need not exist yet and symbolic links stay
  // unresolved. With /home/u as the working directory, "run//api.sock" becomes
  // "unix:/home/u/run/api.sock".
  return "unix:" + abs.lexically_normal().string();
}

base::Result<std::unique_ptr<Client>> NewUNIXClient(const base::Context&,
                                                    const std::string& socketPath) {
  auto target = UNIXTarget(socketPath);
  if (!target) {
    return target.error();
  }
  grpc::ChannelArguments args;
  // An archive travels in one message, and gRPC refuses to receive more than 4 MiB by default.
  quorvessactl::RaiseMessageLimits(args);
  // A server that is not up yet is tried again soon, not after minutes of back-off.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    return base::Errorf("unable to dial Quorvessa Control API server: %s", *target);
  }
  return std::make_unique<Client>(quorvessactl::NewAPIClient(std::move(channel)));
}

}  // namespace quorvessa::ctlapi
