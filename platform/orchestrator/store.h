// The cluster store: nodes, services, tasks, configs, secrets and the cluster record, kept in
// the local etcd member. Writes are batches applied all or nothing in one transaction, guarded
// by the versions the caller read; reads are linearizable; a change feed delivers every
// committed change. The control API, the reconciler and the dispatcher stand on it.
//
// Error codes (status.h): NOT_FOUND for an absent object, ALREADY_EXISTS for a taken ID or
// name, FAILED_PRECONDITION "update out of sequence" for a stale version, INVALID_ARGUMENT for
// a malformed batch, UNAVAILABLE when the cluster has no quorum or the member cannot be reached
// within the time-out, INTERNAL for a stored object that cannot be read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/orchestrator/records.h"

namespace qvorch {

struct StoreOptions {
  std::shared_ptr<clients::etcd::Client> Client;
  // The data-encryption key (32 bytes) that seals secrets and the cluster record.
  std::string DEK;
  std::shared_ptr<base::Clock> Clock;  // timestamps; the real clock when null
  // A call's own limit: past it without an answer, the call fails UNAVAILABLE.
  base::Duration Timeout = std::chrono::seconds(10);
  // The member's --max-txn-ops: a batch needing more is refused before it is sent.
  size_t MaxTxnOps = 1024;
};

// What a committed batch wrote.
struct Committed {
  int64_t Revision = 0;  // the version of every object the batch wrote
  // Per operation: the object as stored (ID, times and version filled in); empty for deletes.
  std::vector<v1::Object> Objects;
};

// The whole store at one revision.
struct Snapshot {
  int64_t Revision = 0;
  std::vector<v1::Object> Objects;  // by table, then by ID
};

// One committed change of one object.
struct Change {
  enum class Kind { kCreate, kUpdate, kDelete };
  Kind kind = Kind::kCreate;
  v1::Table table = v1::TABLE_UNSPECIFIED;
  std::string id;
  int64_t revision = 0;  // the changes of one batch share it
  std::optional<v1::Object> before;
  std::optional<v1::Object> after;
};

// An item of the change feed: a snapshot to start (or start again) from, or a change.
struct FeedItem {
  std::shared_ptr<const Snapshot> snapshot;  // set for a snapshot
  Change change;
};

// One subscriber's change feed. It starts with a snapshot (unless it resumes after a known
// revision), then delivers every committed change in revision order, each once. When history
// it needs was compacted away, it delivers a fresh snapshot and goes on from there.
class Feed {
 public:
  virtual ~Feed() = default;
  virtual base::Result<FeedItem> Next(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

// Guards the writes that only the leader may make: a batch with a fence applies only while
// the election key of the leadership (Election::Term) still exists as it was created. Once the
// leadership has lapsed, the batch fails UNAVAILABLE "leadership lost", even when sent by a
// leader that has not noticed yet.
struct Fence {
  std::string Key;
  int64_t Revision = 0;  // the key's create revision
};
Fence FenceOf(const clients::etcd::LeaderKey& term);

class Store {
 public:
  static base::Result<std::unique_ptr<Store>> New(StoreOptions options);
  ~Store();

  // Applies the batch in one transaction: all operations or none. On failure the error is
  // the first failing operation's, and `opErrors`, when given, gets one entry per operation
  // (none for those that would have passed).
  base::Result<Committed> Commit(const base::Context& ctx, v1::StoreBatch batch,
                                 std::vector<std::optional<base::Error>>* opErrors = nullptr,
                                 const Fence* fence = nullptr);
  // How many operations of any kind surely fit in one fenced batch.
  int MaxBatchOps() const;

  // One-operation batches.
  template <class T>
  base::Result<T> Create(const base::Context& ctx, T obj);
  // Guarded by obj.meta().version.
  template <class T>
  base::Result<T> Update(const base::Context& ctx, T obj);
  // `version` 0 deletes whatever version is stored.
  base::Status Delete(const base::Context& ctx, v1::Table table, std::string id,
                      int64_t version = 0);

  template <class T>
  base::Result<T> Get(const base::Context& ctx, const std::string& id);

  base::Result<std::vector<v1::Node>> ListNodes(const base::Context& ctx,
                                                const v1::NodeFilter& f = {});
  base::Result<std::vector<v1::Service>> ListServices(const base::Context& ctx,
                                                      const v1::ServiceFilter& f = {});
  base::Result<std::vector<v1::Task>> ListTasks(const base::Context& ctx,
                                                const v1::TaskFilter& f = {});
  base::Result<std::vector<v1::Config>> ListConfigs(const base::Context& ctx,
                                                    const v1::ConfigFilter& f = {});
  base::Result<std::vector<v1::Secret>> ListSecrets(const base::Context& ctx,
                                                    const v1::SecretFilter& f = {});
  base::Result<std::vector<v1::Cluster>> ListClusters(const base::Context& ctx);

  base::Result<Snapshot> ReadAll(const base::Context& ctx);
  // The objects of some tables, at one revision; by table in the order given, then by ID.
  base::Result<Snapshot> ReadTables(const base::Context& ctx, std::span<const v1::Table> tables);

  // A change feed; `afterRevision` > 0 resumes after that revision instead of starting with a
  // snapshot. A feed must not outlive its store.
  base::Result<std::unique_ptr<Feed>> Subscribe(const base::Context& ctx,
                                                int64_t afterRevision = 0);

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  base::Result<v1::Object> GetObject(const base::Context& ctx, v1::Table table,
                                     const std::string& id);
  base::Result<v1::Object> CommitOne(const base::Context& ctx, v1::StoreOp op);
  std::unique_ptr<Impl> impl_;
};

template <class T>
base::Result<T> Store::Create(const base::Context& ctx, T obj) {
  v1::StoreOp op;
  op.set_action(v1::StoreOp::CREATE);
  *op.mutable_object() = Wrap(std::move(obj));
  auto r = CommitOne(ctx, std::move(op));
  if (!r) {
    return r.error();
  }
  return std::move(*RecordTraits<T>::Mutable(*r));
}

template <class T>
base::Result<T> Store::Update(const base::Context& ctx, T obj) {
  v1::StoreOp op;
  op.set_action(v1::StoreOp::UPDATE);
  *op.mutable_object() = Wrap(std::move(obj));
  auto r = CommitOne(ctx, std::move(op));
  if (!r) {
    return r.error();
  }
  return std::move(*RecordTraits<T>::Mutable(*r));
}

template <class T>
base::Result<T> Store::Get(const base::Context& ctx, const std::string& id) {
  auto r = GetObject(ctx, RecordTraits<T>::kTable, id);
  if (!r) {
    return r.error();
  }
  return std::move(*RecordTraits<T>::Mutable(*r));
}

}  // namespace qvorch
