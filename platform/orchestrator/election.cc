/*
 * Wins and holds a leadership through an etcd election key bound to a lease. Campaign gets a
 * lease, keeps it renewed, waits for the key, then installs the term in Impl and starts a watcher
 * thread that marks the term over once the lease is gone. Resign, a later Campaign and the
 * destructor finish a term through EndTerm. One mutex guards the term and is not held across
 * client requests.
 */
#include "platform/orchestrator/election.h"

#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace etcd = clients::etcd;

struct Election::Impl {
  ElectionConfig cfg;

  mutable std::mutex mutex;  // guards the term below
  bool leading = false;
  etcd::LeaderKey key;
  std::unique_ptr<etcd::LeaseKeeper> keeper;
  base::Chan<base::Unit> lost;
  base::Chan<base::Unit> endTerm;  // closed to stop the term's watcher
  std::thread watcher;

  // Ends the current term (if any): Lost fires, the keeper stops. Returns the term's lease.
  int64_t EndTerm() {
    std::unique_lock lock(mutex);
    int64_t lease = key.Lease;
    // The keeper outlives a lost lease, so this also holds after the watcher has closed the
    // channel itself.
    if (keeper || leading) {
      lost.Close();
    }
    leading = false;
    endTerm.Close();
    std::unique_ptr<etcd::LeaseKeeper> k = std::move(keeper);
    std::thread w = std::move(watcher);
    // Unlocked before the join: the watcher may be waiting for this mutex, and joining it under
    // the lock would deadlock.
    lock.unlock();
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) {
      w.join();
    } else if (w.joinable()) {
      w.detach();
    }
    if (k) {
      k->Stop();
    }
    return lease;
  }
};

Election::Election(ElectionConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
}

// Joins the watcher, which uses a raw pointer to Impl, before Impl is freed.
Election::~Election() { impl_->EndTerm(); }

base::Status Election::Campaign(const base::Context& ctx) {
  Impl& im = *impl_;
  // Rounded up to whole seconds, at least one: 2500ms gives 3, zero gives 1.
  auto ttl = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(im.cfg.TTL).count());
  auto lease = im.cfg.Client->LeaseGrant(ctx, ttl);
  if (!lease) {
    return base::Errorf("unable to campaign: %v", lease.error());
  }
  auto keeper = im.cfg.Client->KeepAlive(ctx, lease->ID, im.cfg.KeepAlive);
  if (!keeper) {
    return base::Errorf("unable to campaign: %v", keeper.error());
  }
  // The wait ends early when the lease is lost while it lasts.
  auto [campaignCtx, cancel] = base::WithCancel(ctx);
  base::Chan<base::Unit> lostWhileWaiting = (*keeper)->Lost();
  std::thread guard([&, cancel = cancel] {
    base::Select()
        .Recv(lostWhileWaiting, [](std::optional<base::Unit>) {})
        .Recv(campaignCtx.Done(), [](std::optional<base::Unit>) {})
        .Wait();
    cancel();
  });
  auto won = im.cfg.Client->Campaign(campaignCtx, im.cfg.Name, lease->ID, im.cfg.Value);
  // Wakes the guard when the campaign returned first; without it the join would wait until the
  // lease is lost or the caller's context ends.
  cancel();
  guard.join();
  if (!won) {
    std::optional<base::Error> lostErr = (*keeper)->Err();
    (*keeper)->Stop();
    // A fresh context, because the caller's may be what ended the campaign. Revoking the lease
    // also removes the candidacy attached to it.
    auto [revokeCtx, revokeCancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    (void)im.cfg.Client->LeaseRevoke(revokeCtx, lease->ID);
    revokeCancel();
    if (lostErr) {
      return StatusError(Code::kUnavailable,
                         base::Sprintf("lease lost while campaigning: %v", *lostErr));
    }
    return won.error();
  }

  // Clears what an earlier term left: assigning over a joinable thread would terminate the
  // process. It takes the mutex itself, so it comes before the lock.
  im.EndTerm();
  std::lock_guard lock(im.mutex);
  im.leading = true;
  im.key = *won;
  // New channels for each term, since closed ones stay closed.
  im.lost = base::Chan<base::Unit>();
  im.endTerm = base::Chan<base::Unit>();
  im.keeper = std::move(*keeper);
  base::Chan<base::Unit> leaseLost = im.keeper->Lost();
  base::Chan<base::Unit> end = im.endTerm;
  base::Chan<base::Unit> lost = im.lost;
  Impl* raw = &im;
  im.watcher = std::thread([raw, leaseLost, end, lost] {
    bool gone = false;
    base::Select()
        .Recv(leaseLost, [&](std::optional<base::Unit>) { gone = true; })
        .Recv(end, [](std::optional<base::Unit>) {})
        .Wait();
    if (gone) {
      {
        // Cleared before the channel closes, so whoever wakes on Lost already sees Leading()
        // false.
        std::lock_guard lock(raw->mutex);
        raw->leading = false;
      }
      lost.Close();
      Logf(LogLevel::kWarning, "leadership of %s lost: its lease is gone", raw->cfg.Name);
    }
  });
  Logf(LogLevel::kInfo, "%s leads %s", im.cfg.Value, im.cfg.Name);
  return base::Ok();
}

bool Election::Leading() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->leading;
}

base::Chan<base::Unit> Election::Lost() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lost;
}

base::Status Election::Resign(const base::Context& ctx) {
  etcd::LeaderKey key;
  bool leading;
  {
    std::lock_guard lock(impl_->mutex);
    key = impl_->key;
    leading = impl_->leading;
  }
  // After a lost lease there is nothing to give up at etcd; only the keeper and watcher are
  // cleaned up.
  if (!leading) {
    impl_->EndTerm();
    return base::Ok();
  }
  auto resigned = impl_->cfg.Client->Resign(ctx, key);
  // The term ends here and the lease is revoked even if the resign request failed; that error is
  // reported afterwards.
  int64_t lease = impl_->EndTerm();
  auto revoked = impl_->cfg.Client->LeaseRevoke(ctx, lease);
  if (!resigned) {
    return base::Errorf("unable to resign: %v", resigned.error());
  }
  // A lease already gone counts as revoked.
  if (!revoked && !revoked.error().Is(&etcd::kLeaseNotFound)) {
    return base::Errorf("unable to resign: %v", revoked.error());
  }
  return base::Ok();
}

std::optional<etcd::LeaderKey> Election::Term() const {
  std::lock_guard lock(impl_->mutex);
  // EndTerm leaves the old key in place, so the flag decides whether it is valid.
  if (!impl_->leading) {
    return std::nullopt;
  }
  return impl_->key;
}

void Election::PauseRenewals(bool paused) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->keeper) {
    impl_->keeper->PauseRenewals(paused);
  }
}

base::Result<std::optional<std::string>> Election::Leader(const base::Context& ctx) {
  auto r = impl_->cfg.Client->Leader(ctx, impl_->cfg.Name);
  if (!r) {
    return r.error();
  }
  if (!r->has_value()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>((*r)->Value);
}

base::Result<std::unique_ptr<etcd::Observer>> Election::Observe(const base::Context& ctx) {
  return impl_->cfg.Client->Observe(ctx, impl_->cfg.Name);
}

}  // namespace qvorch
