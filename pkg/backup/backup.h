// Backups of the cluster's deployed state. The backup action starts a one-shot service whose one
// task runs on the requesting control node; the node's executor runs that task with Controller,
// which builds the archive from the secrets the layer delivered to it and from the cluster's ACME
// accounts, and hands it through the node's Handoff to the request waiting there.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/core/cluster_client.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/orchestrator/executor.h"

namespace quorvessa::core {
struct Quorvessa;
}  // namespace quorvessa::core
namespace quorvessa::action {
class acmeAccountManager;
class backuper;
}  // namespace quorvessa::action

namespace quorvessa::backup {

namespace v1 = qvorch::v1;

inline constexpr std::string_view kServiceName = "quorvessa-backup-service";
inline constexpr std::string_view kTaskKind = "quorvessa-backup-task";
// The layout version the backup writes.
inline constexpr int kArchiveVersion = 1;
// How long a request waits for its task before "backup timed out".
inline constexpr base::Duration kCompletionTimeout = std::chrono::minutes(10);

// One backup request.
struct Config {
  std::string NodeID;       // the control node serving the request; the task is placed there
  std::string ArchiveType;  // "tar" or "zip", checked by the caller
  bool Force = false;       // replace an existing backup service
};

// What a backup needs of the cluster facade.
class backuper {
 public:
  virtual ~backuper() = default;
  virtual base::Result<std::string> CreateReplicatedService(v1::ServiceSpec spec) = 0;
  virtual base::Result<core::ServiceIDAndVersion> GetServiceIDAndVersion(
      const std::string& name) = 0;
  virtual base::Result<std::vector<v1::Secret>> ListSecrets(const std::string& annotation,
                                                            const core::Labels& labels) = 0;
  virtual base::Status RemoveServiceByID(const std::string& id) = 0;
};
std::shared_ptr<backuper> NewFacadeView(std::shared_ptr<core::Quorvessa> q);

// Where a backup task hands its archive or error to the request waiting on the same node: one
// rendezvous per backup service, so the task of a service that a forced backup replaced never
// answers the newer request. One per control node.
class Handoff {
 public:
  // Blocks until the task of `serviceID` delivers, or fails with "backup timed out".
  base::Result<std::string> Wait(const std::string& serviceID, base::Duration timeout);
  // Blocks until the request for `serviceID` takes `result`, or `ctx` ends.
  void Deliver(const base::Context& ctx, const std::string& serviceID,
               base::Result<std::string> result);

 private:
  using Delivery = base::Chan<base::Result<std::string>>;
  Delivery acquire(const std::string& serviceID);
  void release(const std::string& serviceID);

  std::mutex mutex_;  // guards slots_
  struct Slot {
    Delivery delivery;
    int users = 0;
  };
  std::map<std::string, Slot> slots_;
};

// The request side of backups on one control node.
class Backuper {
 public:
  Backuper(std::shared_ptr<backuper> client, std::shared_ptr<Handoff> handoff,
           base::Duration timeout = kCompletionTimeout);

  // Creates the backup service; its ID.
  base::Result<std::string> StartBackup(const Config& config);
  // The archive that the task of that service built.
  base::Result<std::string> WaitForBackupCompletion(const std::string& serviceID);

 private:
  base::Result<std::vector<v1::ResourceReference>> collectReferences();
  base::Result<std::string> startBackupService(const Config& config,
                                               std::vector<v1::ResourceReference> references);

  std::shared_ptr<backuper> client_;
  std::shared_ptr<Handoff> handoff_;
  base::Duration timeout_;
};

// The backuper of the backup action.
std::shared_ptr<action::backuper> NewActionView(std::shared_ptr<Backuper> b);

// The controller of one backup task. Wait builds the archive from the delivered secrets (the
// task references no configs) and delivers it, or the first error, to the node's Handoff; it
// always succeeds, so the task completes and is never restarted. The rest does nothing.
class Controller final : public qvorch::exec::Controller {
 public:
  Controller(v1::Task task, const qvorch::exec::SecretGetter& secrets,
             std::shared_ptr<Handoff> handoff,
             std::shared_ptr<action::acmeAccountManager> acmeAccounts);

  base::Status Wait(const base::Context& ctx) override;
  base::Status Close() override { return base::Ok(); }
  base::Status Prepare(const base::Context&) override { return base::Ok(); }
  base::Status Remove(const base::Context&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Terminate(const base::Context&) override { return base::Ok(); }
  base::Status Update(const base::Context&, const v1::Task&) override { return base::Ok(); }

  // The archive of the task's kind, or the error to deliver.
  base::Result<std::string> build();

 private:
  v1::Task task_;
  const qvorch::exec::SecretGetter& secrets_;
  std::shared_ptr<Handoff> handoff_;
  std::shared_ptr<action::acmeAccountManager> acmeAccounts_;
};

}  // namespace quorvessa::backup
