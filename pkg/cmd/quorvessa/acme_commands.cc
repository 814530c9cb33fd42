#include "pkg/cmd/quorvessa/acme_commands.h"

#include <grpcpp/client_context.h>

#include <iostream>
#include <memory>
#include <string>

#include "korvane/cmd/configuration.h"
#include "korvane/log/log.h"
#include "pkg/acme/acme.h"
#include "pkg/api/quorvessactl/service.h"
#include "pkg/archive/archive.h"
#include "pkg/cmd/quorvessa/logs/logs.h"
#include "pkg/cmd/quorvessa/private_key.h"
#include "pkg/ctl/console/console.h"
#include "pkg/ctl/ctlapi/ctlapi.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"

namespace quorvessa::cmd::quorvessa {

namespace log = korvane::log;
namespace qvctl = quorvessactl;

namespace {

base::Result<std::unique_ptr<ctlapi::Client>> connect(const base::Context& ctx,
                                                      const std::string& socket,
                                                      std::string_view apiName) {
  auto client = ctlapi::NewUNIXClient(ctx, socket);
  if (!client) {
    return base::Errorf("unable to connect to %s: %v", apiName, client.error());
  }
  return client;
}

constexpr std::string_view kShortAPIName = "quorvessactl API";
constexpr std::string_view kLongAPIName = "Quorvessa Control API";

// A call that ends when `ctx` does: the first SIGINT or SIGTERM cancels it.
class cancellableCall {
 public:
  explicit cancellableCall(const base::Context& ctx)
      : call_(std::make_shared<grpc::ClientContext>()),
        cancel_(ctx.OnDone([call = call_] { call->TryCancel(); })) {}
  grpc::ClientContext* get() { return call_.get(); }

 private:
  std::shared_ptr<grpc::ClientContext> call_;
  base::ContextRegistration cancel_;
};

base::Error callError(std::string_view format, const grpc::Status& st) {
  return base::Errorf(format, qvctl::StatusText(st));
}

std::string toString(const reflect::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

base::Status runAddACMEAccount(AddACMEAccountConfig& config) {
  base::Context ctx = korvane::cmd::ContextWithSignal(base::Background());
  auto client = connect(ctx, config.ControlAPISocket, kShortAPIName);
  if (!client) {
    return client.error();
  }
  std::string privateKey;
  if (!config.PrivateKey.empty()) {
    auto key = readPrivateKey(config.PrivateKey);
    if (!key) {
      return key.error();
    }
    privateKey = std::move(*key);
  }
  ::AddACMEAccountRequest req;
  req.set_name(config.Name);
  req.set_email(config.Email);
  req.set_ca_server(config.CAServer);
  req.set_key_type(config.KeyType);
  req.set_uri(config.URI);
  req.set_private_key(std::move(privateKey));
  req.set_use(config.Use);
  cancellableCall call(ctx);
  qvctl::Empty out;
  if (grpc::Status st = (*client)->AddACMEAccount(call.get(), req, &out); !st.ok()) {
    return callError("unable to add ACME account: %s", st);
  }
  log::Infof("Account %q has been successfully added to the cluster", config.Name);
  return base::Ok();
}

base::Status runAddACMECertificate(AddACMECertificateConfig& config) {
  base::Context ctx = korvane::cmd::ContextWithSignal(base::Background());
  auto client = connect(ctx, config.ControlAPISocket, kShortAPIName);
  if (!client) {
    return client.error();
  }
  if (!config.BackupCert.empty() && (!config.CertFile.empty() || !config.KeyFile.empty())) {
    return base::Errorf("option %q and options %q/%q are mutually exclusive", "--backupcert",
                        "--keyfile", "--certfile");
  }
  bool fromBackup = !config.BackupCert.empty();
  auto cert = fromBackup ? acme::LoadCertificateFromBackupFile(config.BackupCert)
                         : acme::LoadCertificate(config.CertFile, config.KeyFile);
  if (!cert && fromBackup) {
    return base::Errorf("unable to read certificate and key from backup file %q: %v",
                        config.BackupCert, cert.error());
  }
  if (!cert) {
    return base::Errorf("unable to read certificate and key from files %q and %q: %v",
                        config.CertFile, config.KeyFile, cert.error());
  }
  ::AddACMECertificateRequest req;
  req.set_account_name(config.AccountName);
  req.set_certificate(toString(acme::ChainOf(*cert)));
  req.set_key(toString(cert->Key));
  cancellableCall call(ctx);
  qvctl::Empty out;
  if (grpc::Status st = (*client)->AddACMECertificate(call.get(), req, &out); !st.ok()) {
    return callError("unable to add ACME certificate: %s", st);
  }
  log::Infof("Certificate successfully linked to the %q ACME account", config.AccountName);
  return base::Ok();
}

base::Status runUseACMEAccount(UseACMEAccountConfig& config) {
  base::Context ctx = korvane::cmd::ContextWithSignal(base::Background());
  auto client = connect(ctx, config.ControlAPISocket, kShortAPIName);
  if (!client) {
    return client.error();
  }
  ::UseACMEAccountRequest req;
  req.set_name(config.Name);
  cancellableCall call(ctx);
  qvctl::Empty out;
  if (grpc::Status st = (*client)->UseACMEAccount(call.get(), req, &out); !st.ok()) {
    return base::Errorf("unable to use ACME account %q: %s", config.Name, qvctl::StatusText(st));
  }
  std::cout << base::Sprintf("Account %q is now used for ACME in this cluster\n", config.Name);
  return base::Ok();
}

base::Status acmeListAccounts(acmeListAccountsCmd& config) {
  auto client = connect(base::Background(), config.ControlAPISocket, kLongAPIName);
  if (!client) {
    return client.error();
  }
  grpc::ClientContext call;
  ::ListACMEAccountsResponse out;
  if (grpc::Status st = (*client)->ListACMEAccounts(&call, qvctl::Empty(), &out); !st.ok()) {
    return callError("unable to list acme accounts: %s", st);
  }
  return console::ACMEAccountRenderer(std::cout).Render(out.accounts());
}

base::Status runBackupCommand(backupCmd& config) {
  if (config.Debug) {
    logs::configureLogs(nullptr, true);
  }
  auto client = connect(base::Background(), config.ControlAPISocket, kLongAPIName);
  if (!client) {
    return client.error();
  }
  auto archive = (*client)->Backup(base::Background(), {config.ArchiveType, config.Force});
  if (!archive) {
    return base::Errorf("unable to download backup: %v", archive.error());
  }
  std::string name =
      archive::GenerateName(*base::RealClock(), config.ArchivePath, config.ArchiveType);
  if (auto saved = archive::Save(name, archive->view()); !saved) {
    return base::Errorf("unable to save the generated archive: %v", saved.error());
  }
  std::cout << base::Sprintf("Successfully generated backup archive at: %s\n", name);
  return base::Ok();
}

}  // namespace quorvessa::cmd::quorvessa
