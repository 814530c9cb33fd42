// Leader election among the managers, on etcd's election API: a candidate campaigns with a
// lease it keeps alive; the leader holds the election key until it resigns or its lease is
// gone. Lost() fires at once when that happens, so that the leader's work stops before another
// manager can win.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

inline constexpr std::string_view kLeaderKey = "/qvorch/v1/leader";

struct ElectionConfig {
  std::shared_ptr<clients::etcd::Client> Client;
  std::string Name = std::string(kLeaderKey);
  std::string Value;                             // what the leader proclaims: its node ID
  base::Duration TTL = Tuning{}.LeaderLeaseTTL;  // whole seconds
  base::Duration KeepAlive = Tuning{}.LeaderKeepAlive;
};

class Election {
 public:
  explicit Election(ElectionConfig config);
  // Stops renewing: a leadership still held lapses with its lease.
  ~Election();
  Election(const Election&) = delete;
  Election& operator=(const Election&) = delete;

  // Blocks until this candidate leads, or the context ends.
  base::Status Campaign(const base::Context& ctx);
  bool Leading() const;
  // Closed when the leadership won by the last Campaign ends: at once when its lease is gone
  // or cannot be renewed in time, or on Resign.
  base::Chan<base::Unit> Lost() const;
  // Gives the leadership up: the key is deleted and the lease revoked.
  base::Status Resign(const base::Context& ctx);
  // The election key of the leadership held; none while not leading. Writes that only the
  // leader may make are guarded by it (store.h, Fence).
  std::optional<clients::etcd::LeaderKey> Term() const;
  // Tests: stops (or resumes) renewing the lease, so that a leadership lapses as when its
  // member cannot be reached.
  void PauseRenewals(bool paused);

  // The current leader's value; none while nobody leads.
  base::Result<std::optional<std::string>> Leader(const base::Context& ctx);
  // The leaders as they change.
  base::Result<std::unique_ptr<clients::etcd::Observer>> Observe(const base::Context& ctx);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvorch
