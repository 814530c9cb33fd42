/*
 * Keeps a local snapshot of one object in step with a key-value store and changes it under a lock
 * held there. The watch routine answers a change of the lock key with a reload, then calls the
 * listener. Begin takes the lock under a fresh id and waits until the local record shows that id,
 * so a change starts from what the store now holds; Commit writes object and id, swaps the
 * snapshot and unlocks. Routine, readers and transactions meet at meta_ and object_, guarded by
 * localLock_.
 */
#include "korvane/cluster/datastore.h"

#include <atomic>

#include "korvane/job/backoff.h"
#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "platform/base/backoff.h"
#include "platform/base/timer.h"
#include "platform/base/uuid.h"

namespace korvane::cluster {

namespace {

std::atomic<int> liveWatches{0};

// 0.5 s growing by 1.5 with ±50 %, at most 60 s apart.
base::ExponentialBackOff standardBackOff(base::Duration maxElapsed) {
  // With those figures the first wait falls between 0.25 s and 0.75 s, and the second, around 0.75
  // s, between 0.375 s and 1.125 s.
  base::ExponentialBackOff b = base::NewExponentialBackOff();
  b.MaxElapsedTime = maxElapsed;
  return b;
}

class heldLock final : public datastoreCore::Held {
 public:
  explicit heldLock(std::unique_ptr<clients::kv::Locker> locker) : locker(std::move(locker)) {}
  // A transaction dropped without a commit gives its lock back.
  ~heldLock() override {
    if (!dirty) {
      (void)locker->Unlock();
    }
  }
  std::unique_ptr<clients::kv::Locker> locker;
};

}  // namespace

// kv_ is declared before lockKey_, so its Prefix is in place when the key is built: prefix "demo"
// gives "demo/lock".
datastoreCore::datastoreCore(base::Context ctx, molven::KvSource kv,
                             std::shared_ptr<const void> object, Decode decode, Encode encode,
                             Listener listener, DatastoreTimings timings)
    : ctx_(std::move(ctx)),
      kv_(std::move(kv)),
      decode_(std::move(decode)),
      encode_(std::move(encode)),
      listener_(std::move(listener)),
      timings_(timings),
      lockKey_(kv_.Prefix + "/lock"),
      object_(std::move(object)) {}

datastoreCore::~datastoreCore() {
  if (stopWatch_) {
    stopWatch_();
  }
  if (watcher_.joinable()) {
    // The routine owns a reference to the core; when that is the last one, this destructor runs on
    // the watcher's own thread, which cannot join itself.
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
}

base::Status datastoreCore::StartWatch() {
  auto [wctx, cancel] = base::WithCancel(ctx_);
  stopWatch_ = cancel;
  auto changes = kv_.Store->Watch(lockKey_, wctx);
  if (!changes) {
    return base::Errorf("error while watching key %s: %v", lockKey_, changes.error());
  }
  // Held by the routine: a listener may drop the last other owner, and the core must not go
  // while its routine still runs.
  liveWatches++;
  watcher_ =
      std::thread([this, owner = shared_from_this(), watchCtx = wctx, feed = *changes]() mutable {
        // Counted out after the routine has let go of what it holds, in this order: the core's
        // destructor may run here, when the routine holds its last owner, and a program that
        // sees no live watch must find none of it still running.
        struct Done {
          ~Done() { liveWatches--; }
        } done;
        // Captures live in the thread's closure, which outlasts this body; moved into locals
        // declared after done, they are destroyed before the count drops.
        auto self = std::move(owner);
        auto wctx = std::move(watchCtx);
        auto changes = std::move(feed);
        base::BlockDispatchedSignals();
        safe::RunProtected(
            [&] {
              job::BackOff backOff = job::NewBackOff(standardBackOff(base::Duration::zero()));
              auto operation = safe::OperationWithRecover([&]() -> base::Status {
                if (changes.Closed()) {
                  // The store ended the last watch: a new attempt watches again.
                  auto again = kv_.Store->Watch(lockKey_, wctx);
                  if (!again) {
                    return again.error();
                  }
                  changes = *again;
                }
                return watchOnce(wctx, changes);
              });
              auto st = base::RetryNotify(
                  operation, backOff,
                  [](const base::Error& err, base::Duration wait) {
                    log::Errorf("Error in watch datastore: %+v, retrying in %s", err, wait);
                  },
                  wctx);
              if (!st && !wctx.Ended()) {
                log::Errorf("Error in watch datastore: %v", st.error());
              }
            },
            safe::defaultRecoverRoutine);
      });
  return base::Ok();
}

int datastoreCore::LiveWatches() { return liveWatches.load(); }

base::Status datastoreCore::watchOnce(const base::Context& ctx,
                                      const base::Chan<clients::kv::KVPair>& changes) {
  std::optional<base::Error> lastErr;
  while (true) {
    bool ended = false;
    bool closed = false;
    base::Select()
        .Recv(ctx.Done(), [&](std::optional<base::Unit>) { ended = true; })
        .Recv(changes, [&](std::optional<clients::kv::KVPair> pair) { closed = !pair; })
        .Wait();
    // Both channels may be ready at once and the change may be the one picked, so the context is
    // asked again before a reload.
    if (ended || ctx.Ended()) {
      return base::Ok();
    }
    if (closed) {
      if (lastErr) {
        return *lastErr;
      }
      return base::Errorf("the watch of %s ended", lockKey_);
    }
    // The received pair only signals a change: its value is dropped and the whole record is read
    // again. An error goes to the caller's back-off, which calls in again on the same channel
    // while it is open.
    if (auto st = reload(); !st) {
      return st;
    }
    if (listener_) {
      // reload has released localLock_ by now, so Get can take it and the listener runs without
      // it. A listener's error does not end the watch.
      if (auto st = listener_(Get()); !st) {
        log::Errorf("Error calling datastore listener: %s", st.error());
      }
    }
  }
}

base::Status datastoreCore::reload() {
  log::Debug("Datastore reload");
  auto loaded = Load();
  if (!loaded) {
    return loaded.error();
  }
  return base::Ok();
}

std::shared_ptr<const void> datastoreCore::Get() const {
  std::shared_lock lock(localLock_);
  return object_;
}

base::Result<std::shared_ptr<const void>> datastoreCore::Load() {
  // Held exclusively over the store read and the decoding, so Get waits for both and sees either
  // the old object or the new one whole.
  std::unique_lock lock(localLock_);
  // Emptied first so that bytes from an earlier load are not taken for the store's content. If it
  // is still empty after the read, object_ stays as it was.
  meta_.Object.clear();
  if (auto st = kv_.LoadConfig(reflect::ValueOf(meta_)); !st) {
    return st.error();
  }
  if (!meta_.Object.empty()) {
    auto fresh = decode_(
        std::string_view(reinterpret_cast<const char*>(meta_.Object.data()), meta_.Object.size()));
    if (!fresh) {
      return fresh.error();
    }
    object_ = std::move(*fresh);
  }
  return object_;
}

base::Status datastoreCore::syncCheck(const std::string& id) const {
  std::shared_lock lock(localLock_);
  if (meta_.Lock != id) {
    return base::Errorf("object lock value: expected %s, got %s", id, meta_.Lock);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<datastoreCore::Held>> datastoreCore::Begin() {
  std::string id = base::NewUUID();
  log::Debugf("Transaction %s begins", id);
  auto locker =
      kv_.Store->NewLock(lockKey_, clients::kv::LockOptions{.Value = id, .TTL = timings_.LockTTL});
  if (!locker) {
    return locker.error();
  }
  if (ctx_.Ended()) {
    return *ctx_.Err();
  }
  auto lost = (*locker)->Lock(ctx_);
  if (!lost) {
    if (ctx_.Ended()) {
      return *ctx_.Err();
    }
    return lost.error();
  }
  auto held = std::make_unique<heldLock>(std::move(*locker));
  held->id = id;

  base::ExponentialBackOff backOff = standardBackOff(timings_.SyncTimeout);
  // The check passes once meta_.Lock equals id, the value the lock was taken with. Each failed
  // check that will be retried reloads here, so progress does not hang on the watch alone; the
  // default SyncTimeout limits this to 60 s.
  auto st = base::RetryNotify([&] { return syncCheck(id); }, backOff,
                              [this](const base::Error& err, base::Duration wait) {
                                log::Errorf("Datastore sync error: %v, retrying in %s", err, wait);
                                if (auto r = reload(); !r) {
                                  log::Errorf("Error reloading: %+v", r.error());
                                }
                              },
                              ctx_);
  if (!st) {
    (void)held->locker->Unlock();
    held->dirty = true;  // nothing left to give back
    return base::Errorf("datastore cannot sync: %v", st.error());
  }
  return std::unique_ptr<Held>(std::move(held));
}

base::Status datastoreCore::Commit(Held& held, std::shared_ptr<const void> object) {
  auto& h = static_cast<heldLock&>(held);
  std::unique_lock lock(localLock_);
  // Tested under localLock_, so of two commits racing on one transaction the second sees what the
  // first left.
  if (h.dirty) {
    return base::NewError("transaction already used, please begin a new one");
  }
  auto json = encode_(object.get());
  if (!json) {
    return base::Errorf("marshall error: %s", json.error());
  }
  Metadata meta;
  meta.Object = reflect::Bytes(std::vector<uint8_t>(json->begin(), json->end()));
  meta.Lock = h.id;
  if (auto st = kv_.StoreConfig(reflect::ValueOf(meta)); !st) {
    return base::Errorf("StoreConfig error: %s", st.error());
  }
  meta_ = std::move(meta);
  object_ = std::move(object);
  if (auto st = h.locker->Unlock(); !st) {
    return base::Errorf("unlock error: %s", st.error());
  }
  // Set only after the unlock succeeded. When it fails, the object is already stored and live, yet
  // the transaction stays open: another Commit writes again and retries the unlock, and dropping
  // the transaction makes the destructor try.
  h.dirty = true;
  log::Debugf("Transaction committed %s", h.id);
  return base::Ok();
}

}  // namespace korvane::cluster
