/*
 * Takes a backup by running a one-shot swarm service and passing its archive back to the request
 * that started it. Backuper collects references to the secrets and creates the service; the task's
 * Controller builds the archive in memory from those references and the ACME accounts. The two
 * meet in a Handoff, keyed by service ID, so both must hold the same one. Either side may arrive
 * first, and each waits for the other within its own limit: a timeout for the request, the context
 * for the task.
 */
#include "pkg/backup/backup.h"

#include "korvane/log/log.h"
#include "pkg/acme/acme.h"
#include "pkg/action/action.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/archive/archiver/archiver.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/reflect/json.h"

namespace quorvessa::backup {

namespace log = korvane::log;

namespace {

// Narrows the cluster facade to the calls Backuper makes, forwarding each unchanged. It shares
// ownership, so the facade lives at least as long as the view.
class facadeView final : public backuper {
 public:
  explicit facadeView(std::shared_ptr<core::Quorvessa> q) : q_(std::move(q)) {}
  base::Result<std::string> CreateReplicatedService(v1::ServiceSpec spec) override {
    return q_->CreateReplicatedService(std::move(spec));
  }
  base::Result<core::ServiceIDAndVersion> GetServiceIDAndVersion(const std::string& name) override {
    return q_->GetServiceIDAndVersion(name);
  }
  base::Result<std::vector<v1::Secret>> ListSecrets(const std::string& annotation,
                                                    const core::Labels& labels) override {
    return q_->ListSecrets(annotation, labels);
  }
  base::Status RemoveServiceByID(const std::string& id) override {
    return q_->RemoveServiceByID(id);
  }

 private:
  std::shared_ptr<core::Quorvessa> q_;
};

class actionView final : public action::backuper {
 public:
  explicit actionView(std::shared_ptr<Backuper> b) : b_(std::move(b)) {}
  base::Result<std::string> StartBackup(const Settings& s) override {
    // The settings are passed by position, so this list must follow the field order of Config.
    return b_->StartBackup({s.NodeID, s.ArchiveType, s.Force});
  }
  base::Result<std::string> WaitForBackupCompletion(const std::string& serviceID) override {
    return b_->WaitForBackupCompletion(serviceID);
  }

 private:
  std::shared_ptr<Backuper> b_;
};

// Carries only the ID and the type. The secret's contents are fetched later, when the controller
// builds the archive.
v1::ResourceReference secretReference(const v1::Secret& s) {
  v1::ResourceReference r;
  r.set_id(s.meta().id());
  r.set_type(v1::ResourceReference::SECRET);
  return r;
}

// The elements joined with "/", empty ones left out.
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string out;
  for (std::string_view e : elements) {
    if (e.empty()) {
      continue;
    }
    // The separator goes in only after something has been written, so a skipped element leaves no
    // double or leading slash: "acme", an empty account, "certificates" and "x.json" give
    // "acme/certificates/x.json".
    if (!out.empty()) {
      out += '/';
    }
    out += e;
  }
  return out;
}

// The secret's name prefix decides where it goes in the archive. A failed lookup or write stops
// the backup, while a null secret or an unknown name is logged and passed over.
base::Status addConfigsAndSecretsToArchive(
    archive::archiver::Archiver& a, const qvorch::exec::SecretGetter& secrets,
    const google::protobuf::RepeatedPtrField<v1::ResourceReference>& references) {
  for (const v1::ResourceReference& ref : references) {
    if (ref.type() != v1::ResourceReference::SECRET) {
      continue;
    }
    auto secret = secrets.Get(ref.id());
    if (!secret) {
      return base::Errorf("unable to get secret: %v", secret.error());
    }
    // A lookup can succeed and still yield no secret; this must be checked before the dereferences
    // below.
    if (*secret == nullptr) {
      log::Debugf("Backup: skipping secret resource %q", ref.id());
      continue;
    }
    const auto& annotations = (*secret)->spec().annotations();
    const std::string& name = annotations.name();
    const std::string& data = (*secret)->spec().data();
    if (name.starts_with(core::kConfigurationSecretName)) {
      // The path is fixed, which fits because collectReferences adds at most one configuration
      // secret.
      if (auto st = a.AddFile("config.json", data); !st) {
        return base::Errorf("unable to add static configuration file to archive: %v", st.error());
      }
    } else if (name.starts_with(acme::kCertificateSecretName)) {
      auto label = annotations.labels().find(std::string(acme::kAccountNameLabel));
      // Both arms views: with "" on one side the operator made a temporary string, and the view
      // outlived it.
      std::string_view account = label == annotations.labels().end()
                                     ? std::string_view()
                                     : std::string_view(label->second);
      // Naming the file by secret ID keeps several certificates of one account apart. Secret "s1"
      // labelled with account "me" becomes acme/me/certificates/s1.json; without the label it is
      // acme/certificates/s1.json.
      std::string file = ref.id() + ".json";
      if (auto st = a.AddFile(joinPath({"acme", account, "certificates", file}), data); !st) {
        return base::Errorf("unable to add ACME certificate %q file to archive: %v", ref.id(),
                            st.error());
      }
    } else {
      log::Warnf("Backup: trying to back up unknown secret resource %q", name);
    }
  }
  return base::Ok();
}

// Writes the selected account's name to acme/default and each listed account as JSON to
// acme/<name>/account.json, in the same directory that holds that account's certificates.
base::Status addACMEConfigToArchive(archive::archiver::Archiver& a,
                                    action::acmeAccountManager& accounts) {
  auto current = accounts.Current();
  if (current) {
    if (auto st = a.AddFile("acme/default", current->Name); !st) {
      return base::Errorf("unable to add ACME default account to archive: %v", st.error());
    }
  } else if (!current.error().Is(acme::ErrNoAccountSelected)) {
    return current.error();
  }
  auto list = accounts.List(acme::NonInternalAccountsFilter);
  if (!list) {
    return list.error();
  }
  for (const acme::Account& account : *list) {
    auto json = reflect::MarshalJSON(account);
    if (!json) {
      return json.error();
    }
    if (auto st = a.AddFile(joinPath({"acme", account.Name, "account.json"}), *json); !st) {
      return base::Errorf("unable to add ACME account file to archive: %v", st.error());
    }
  }
  return base::Ok();
}

}  // namespace

std::shared_ptr<backuper> NewFacadeView(std::shared_ptr<core::Quorvessa> q) {
  return std::make_shared<facadeView>(std::move(q));
}

std::shared_ptr<action::backuper> NewActionView(std::shared_ptr<Backuper> b) {
  return std::make_shared<actionView>(std::move(b));
}

// The first side to arrive creates the slot and the second finds it. The delivery is returned by
// value so that the caller can block on it without the mutex; blocking under the lock would keep
// the other side from ever getting here.
Handoff::Delivery Handoff::acquire(const std::string& serviceID) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[serviceID];
  ++slot.users;
  return slot.delivery;
}

// Must be called once for each acquire. With both sides present the count goes 2, 1, 0, and the
// last one out erases the slot, so finished or abandoned backups leave no entries behind.
void Handoff::release(const std::string& serviceID) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(serviceID);
  if (it != slots_.end() && --it->second.users == 0) {
    slots_.erase(it);
  }
}

base::Result<std::string> Handoff::Wait(const std::string& serviceID, base::Duration timeout) {
  Delivery delivery = acquire(serviceID);
  auto got = delivery.RecvFor(timeout);
  // Released before the result is examined, so a timeout gives up its use of the slot too.
  release(serviceID);
  if (!got) {
    return base::NewError("backup timed out");
  }
  // An empty `got` means the time ran out; a present one holds the task's own result, which may be
  // an error. A failed build therefore reaches the caller as that error and not as a timeout.
  return std::move(*got);
}

// Blocks until the send goes through or the context ends. Without the second arm a task whose
// request had already timed out could wait forever; with it the result is dropped and a debug line
// is logged.
void Handoff::Deliver(const base::Context& ctx, const std::string& serviceID,
                      base::Result<std::string> result) {
  Delivery delivery = acquire(serviceID);
  base::Select()
      .Send(delivery, std::move(result), [](bool) {})
      .Recv(ctx.Done(),
            [&](std::optional<base::Unit>) {
              log::Debugf("Backup: no request took the result of service %q", serviceID);
            })
      .Wait();
  release(serviceID);
}

Backuper::Backuper(std::shared_ptr<backuper> client, std::shared_ptr<Handoff> handoff,
                   base::Duration timeout)
    : client_(std::move(client)), handoff_(std::move(handoff)), timeout_(timeout) {}

// References are collected before the service is touched, so a failed listing leaves a running
// backup alone even when Force is set. The returned service ID is the key to pass to
// WaitForBackupCompletion.
base::Result<std::string> Backuper::StartBackup(const Config& config) {
  auto references = collectReferences();
  if (!references) {
    return base::Errorf("unable to collect references to backup: %v", references.error());
  }
  auto id = startBackupService(config, std::move(*references));
  if (!id) {
    return base::Errorf("unable to start backup service: %v", id.error());
  }
  return id;
}

// The ID has to be the one StartBackup returned, because the controller delivers under its task's
// service ID. With another ID the wait lasts the full timeout and fails.
base::Result<std::string> Backuper::WaitForBackupCompletion(const std::string& serviceID) {
  return handoff_->Wait(serviceID, timeout_);
}

// Finding no configuration or no certificates is not an error, so the list may be empty and the
// backup still runs. A failed listing is an error, since going on would silently leave secrets
// out.
base::Result<std::vector<v1::ResourceReference>> Backuper::collectReferences() {
  std::vector<v1::ResourceReference> references;
  auto configuration = client_->ListSecrets(std::string(core::kConfigurationSecretName), {});
  if (!configuration) {
    return base::Errorf("unable to find secret for static configuration: %v",
                        configuration.error());
  }
  if (configuration->empty()) {
    log::Debug("no static configuration to backup");
  } else {
    // Only the first match is taken, because the archive has a single place for the configuration.
    references.push_back(secretReference(configuration->front()));
  }
  auto certificates = client_->ListSecrets(std::string(acme::kCertificateSecretName), {});
  if (!certificates) {
    return base::Errorf("unable to find ACME certificate secrets: %v", certificates.error());
  }
  for (const v1::Secret& s : *certificates) {
    references.push_back(secretReference(s));
  }
  return references;
}

base::Result<std::string> Backuper::startBackupService(
    const Config& config, std::vector<v1::ResourceReference> references) {
  auto existing = client_->GetServiceIDAndVersion(std::string(kServiceName));
  if (!existing) {
    return existing.error();
  }
  // An empty ID with no error means that no service has this name. The check looks only at whether
  // the service exists, not at the state of its task.
  if (!existing->ID.empty()) {
    if (!config.Force) {
      return base::NewError("backup already in progress");
    }
    // Removal has to come before creation because swarm service names are unique.
    if (auto st = client_->RemoveServiceByID(existing->ID); !st) {
      return base::Errorf("unable to remove already running backup service: %v", st.error());
    }
  }
  // The archive type travels as the task payload and the references as its resources, which is
  // where Controller::build reads them. Restart condition NONE keeps a finished or failed task
  // from running the backup again.
  return client_->CreateReplicatedService(
      service::NewSpec(service::WithAnnotationLabels({{"service-name", "Backup"}}),
                       service::WithAnnotationName(std::string(kServiceName)),
                       service::WithKindAndPayload(std::string(kTaskKind), config.ArchiveType),
                       service::WithNodePlacement(config.NodeID),
                       service::WithRestartCondition(v1::RestartPolicy::NONE),
                       service::WithResourceReferences(std::move(references))));
}

// The handoff must be the same object the Backuper waits on, otherwise the result never reaches
// the request.
Controller::Controller(v1::Task task, const qvorch::exec::SecretGetter& secrets,
                       std::shared_ptr<Handoff> handoff,
                       std::shared_ptr<action::acmeAccountManager> acmeAccounts)
    : task_(std::move(task)),
      secrets_(secrets),
      handoff_(std::move(handoff)),
      acmeAccounts_(std::move(acmeAccounts)) {}

// Adds the version, then the referenced secrets, then the ACME accounts, which come from the
// account manager and not from the task's references. The first failure abandons the archive, so a
// partial one is never returned as a success.
base::Result<std::string> Controller::build() {
  std::string out;
  auto a = archive::archiver::New(out, task_.spec().runtime().payload().value());
  if (!a) {
    return base::Errorf("unable to create archiver: %v", a.error());
  }
  if (auto st = (*a)->AddFile("version", std::to_string(kArchiveVersion)); !st) {
    return base::Errorf("unable to add version to backup archive: %v", st.error());
  }
  if (auto st = addConfigsAndSecretsToArchive(**a, secrets_, task_.spec().resources()); !st) {
    return base::Errorf("unable to generate backup archive: %v", st.error());
  }
  if (auto st = addACMEConfigToArchive(**a, *acmeAccounts_); !st) {
    return base::Errorf("unable to add ACME accounts to archive: %v", st.error());
  }
  // The archive must be closed before `out` is returned, as closing completes it, and a failure
  // here counts as a failed backup.
  if (auto st = (*a)->Close(); !st) {
    return base::Errorf("unable to close archive: %v", st.error());
  }
  return out;
}

base::Status Controller::Wait(const base::Context& ctx) {
  // The archive is built in full before Deliver starts waiting, so the context limits only the
  // delivery. A build error is sent to the request as the result, and the task itself still ends
  // successfully.
  handoff_->Deliver(ctx, task_.service_id(), build());
  return base::Ok();
}

}  // namespace quorvessa::backup
