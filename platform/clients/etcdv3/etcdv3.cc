/*
 * Implements the key-value store interface on an etcd v3 client. `New` builds the client and one
 * `Core`, which the store, its locks and the watch routines share by `shared_ptr`, so the client
 * and the table of held leases last as long as one of them needs them. Conditional writes are
 * transactions that compare revisions. Watches read a state together with its revision, then
 * follow events from the next revision on. A lock is a key created under a renewed lease, and its
 * entry in the held table makes later writes through the same store keep that lease.
 */
#include "platform/clients/etcdv3/etcdv3.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/clients/kv/routines.h"

namespace clients::etcdv3 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// etcd leases count whole seconds, so a fraction is rounded up: 1.5 s becomes 2. The floor of 1
// covers a zero or negative duration.
int64_t TTLSeconds(base::Duration ttl) {
  return std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(ttl).count(), 1);
}

// The key prefix a directory stands for: the keys below it start with it.
std::string DirPrefix(std::string_view directory) {
  // Trailing slashes are folded into one: "a" and "a/" both give "a/", which keeps "ab" out of the
  // range of "a". "/" also trims to nothing but stays "/"; only an empty directory gives the empty
  // prefix.
  std::string dir(base::strings::TrimRight(directory, "/"));
  if (dir.empty() && !directory.starts_with('/')) {
    return dir;  // the whole key space
  }
  return dir + "/";
}

kv::KVPair PairOf(const etcd::KeyValue& kv) {
  return kv::KVPair{kv.Key, kv.Value, uint64_t(kv.ModRevision)};
}

struct Core {
  std::shared_ptr<etcd::Client> client;
  kv::Routines routines;
  // Lock keys this store holds, with their lease: a Put of such a key by its holder keeps it
  // bound to the lease, so that the lock still lapses when the holder goes away.
  std::mutex mutex;
  std::map<std::string, int64_t, std::less<>> heldLeases;

  const base::Context& Ctx() const { return routines.Closed(); }

  // Zero means no held lock. It is also etcd's value for a put without a lease, so `MakePut` can
  // use the answer as it is.
  int64_t HeldLease(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = heldLeases.find(key);
    return it == heldLeases.end() ? 0 : it->second;
  }
  void SetHeld(const std::string& key, int64_t lease) {
    std::lock_guard lock(mutex);
    if (lease == 0) {
      heldLeases.erase(key);
    } else {
      heldLeases[key] = lease;
    }
  }

  // The revision returned is the one the pairs were read at, so a watch from the next revision
  // neither misses nor repeats a change. Finding no keys is not an error here: `List` turns it
  // into ErrKeyNotFound, while `WatchTree` delivers an empty list.
  base::Result<std::pair<std::vector<kv::KVPair>, int64_t>> ListRange(const base::Context& ctx,
                                                                      std::string_view directory) {
    std::string prefix = DirPrefix(directory);
    etcd::RangeRequest req;
    // etcd refuses an empty key, so the whole key space starts at a single zero byte, the lowest
    // non-empty key.
    req.Key = prefix.empty() ? std::string(1, '\0') : prefix;
    req.RangeEnd = etcd::PrefixEnd(prefix);
    req.Order = etcd::SortOrder::kAscend;
    auto r = client->Range(ctx, req);
    if (!r) {
      return r.error();
    }
    std::vector<kv::KVPair> pairs;
    for (const etcd::KeyValue& kv : r->Kvs) {
      if (kv.Key != prefix) {  // the directory's own marker is not below it
        pairs.push_back(PairOf(kv));
      }
    }
    return std::make_pair(std::move(pairs), r->Header.Revision);
  }
};

// Hands every answer with events of a watch to `onEvents` until the context ends or the watch
// fails; true when it failed because its history was compacted (read again, then watch anew).
bool Follow(Core& core, const base::Context& ctx, const etcd::WatchRequest& w,
            const std::function<void(const etcd::WatchResponse&)>& onEvents) {
  // An ended context gives false even when the last error was a compaction, so the read-and-watch
  // loops of the callers stop.
  auto watcher = core.client->Watch(ctx, w);
  if (!watcher) {
    return false;
  }
  while (true) {
    auto resp = (*watcher)->Next(ctx);
    if (!resp) {
      return resp.error().Is(&etcd::kCompacted) && !ctx.Ended();
    }
    if (!resp->Events.empty()) {
      onEvents(*resp);
    }
  }
}

// A lock on one key, with a new lease for each `Lock`. `lease_` stays nonzero from taking the key
// until `Unlock`, even after `Keep` has ended because the lock was lost, so a lost lock must be
// unlocked before it can be taken again.
class LeaseLock final : public kv::Locker {
 public:
  LeaseLock(std::shared_ptr<Core> core, std::string key, kv::LockOptions options)
      : core_(std::move(core)),
        key_(std::move(key)),
        options_(kv::WithDefaults(std::move(options))) {}
  ~LeaseLock() override { (void)Unlock(); }

  base::Result<base::Chan<base::Unit>> Lock(const base::Context& stop) override {
    if (lease_ != 0) {
      return base::NewError("etcd: the lock is held already");
    }
    kv::BoundContext bound(stop, core_->Ctx());
    const base::Context& ctx = bound.Ctx();
    // The lease comes first because the key is created with it, and its renewal starts before the
    // wait for another holder, which may last longer than the TTL. A failure while waiting revokes
    // the lease instead of leaving it to run out.
    auto grant = core_->client->LeaseGrant(ctx, TTLSeconds(options_.TTL));
    if (!grant) {
      return grant.error();
    }
    const int64_t lease = grant->ID;
    auto keeper = core_->client->KeepAlive(ctx, lease, options_.TTL / 3);
    if (!keeper) {
      Revoke(lease);
      return keeper.error();
    }
    std::shared_ptr<etcd::LeaseKeeper> renewal(std::move(*keeper));
    int64_t revision = 0;
    while (true) {
      etcd::TxnRequest txn;
      // A create revision of 0 means the key does not exist. Check and put are one atomic step, so
      // of several waiters only one can create the key.
      txn.Compares.push_back(etcd::Compare::CreateRevision(key_, etcd::CompareResult::kEqual, 0));
      etcd::PutRequest put;
      put.Key = key_;
      put.Value = options_.Value;
      put.Lease = lease;
      txn.Success.push_back(put);
      etcd::RangeRequest get;
      get.Key = key_;
      txn.Failure.push_back(get);
      auto r = core_->client->Txn(ctx, txn);
      if (!r) {
        renewal->Stop();
        Revoke(lease);
        return ctx.Ended() ? ctx.Err().value_or(r.error()) : r.error();
      }
      // Watching from the revision after this transaction closes the gap between the two calls: if
      // the key was seen at revision 40, a deletion at 41 still reaches a watch opened later.
      revision = r->Header.Revision;
      if (r->Succeeded) {
        break;
      }
      // Held by another: wait for the key to go.
      if (auto st = WaitForRemoval(ctx, revision + 1, *renewal); !st) {
        renewal->Stop();
        Revoke(lease);
        return st.error();
      }
    }
    lease_ = lease;
    renewal_ = renewal;
    core_->SetHeld(key_, lease);
    // The routine captures copies and shared pointers, not `this`, so it does not rely on the lock
    // object's fields. When `Keep` returns, the held entry goes too, and later puts of the key no
    // longer name this lease.
    return keeper_.Start(core_->routines, [core = core_, key = key_, options = options_, lease,
                                           renewal, revision](const base::Context& held) {
      Keep(*core, key, options, held, lease, *renewal, revision);
      core->SetHeld(key, 0);
    });
  }

  base::Status Unlock() override {
    if (lease_ == 0) {
      return base::Ok();
    }
    // The keeper stops before the lease is revoked; otherwise `Keep` could take the deletion made
    // by the revoke for a loss.
    keeper_.Stop();
    renewal_->Stop();
    core_->SetHeld(key_, 0);
    // Cleared before the call, so the lock counts as released even if the revoke fails, and a
    // second `Unlock`, such as the destructor's, does nothing.
    int64_t lease = std::exchange(lease_, 0);
    // Revoking the lease removes the key bound to it.
    auto st = core_->client->LeaseRevoke(core_->Ctx(), lease);
    // A lease etcd no longer knows took its key with it, so the lock is already released.
    if (!st && !st.error().Is(&etcd::kLeaseNotFound)) {
      return st;
    }
    return base::Ok();
  }

 private:
  // Uses the store's context, because the one `Lock` works under may be what has just ended.
  void Revoke(int64_t lease) { (void)core_->client->LeaseRevoke(core_->Ctx(), lease); }

  // Ok means that another attempt is worth making, not that the key is free: `Lock` runs its
  // transaction again and waits anew if another waiter was faster. A compacted start revision
  // gives Ok as well, because the deletion may lie in the dropped history.
  base::Status WaitForRemoval(const base::Context& ctx, int64_t from,
                              const etcd::LeaseKeeper& renewal) {
    etcd::WatchRequest w;
    w.Key = key_;
    w.StartRevision = from;
    // Only deletions matter here, so writes by the holder do not wake the waiter.
    w.NoPut = true;
    auto watcher = core_->client->Watch(ctx, w);
    if (!watcher) {
      return watcher.error();
    }
    while (true) {
      auto resp = (*watcher)->Next(ctx);
      if (!resp) {
        if (resp.error().Is(&etcd::kCompacted)) {
          return base::Ok();  // look again
        }
        return ctx.Ended() ? ctx.Err().value_or(resp.error()) : resp.error();
      }
      bool closed = false;
      renewal.Lost().TryRecv(&closed);
      if (closed) {
        return renewal.Err().value_or(base::NewError("etcd: the lock's lease is gone"));
      }
      if (!resp->Events.empty()) {
        return base::Ok();
      }
    }
  }

  // Renews until released; lost when the key goes or another lease writes it.
  static void Keep(Core& core, const std::string& key, const kv::LockOptions& options,
                   const base::Context& held, int64_t lease, etcd::LeaseKeeper& renewal,
                   int64_t revision) {
    etcd::WatchRequest w;
    w.Key = key;
    // Starts just after the transaction that created the key, so the lock's own put is not among
    // the events.
    w.StartRevision = revision + 1;
    auto watcher = core.client->Watch(held, w);
    if (!watcher) {
      return;
    }
    bool renewing = true;
    while (!held.Ended()) {
      // The wait is cut into slices of a third of the TTL, 5 s for a TTL of 15 s, so that a lost
      // lease or an ended `RenewLock` is noticed even while the key has no events. A slice that
      // runs into its deadline just leads to the next round.
      auto [tick, cancel] = base::WithTimeout(held, options.TTL / 3);
      auto resp = (*watcher)->Next(tick);
      cancel();
      if (held.Ended()) {
        return;
      }
      if (resp) {
        for (const etcd::Event& e : resp->Events) {
          // Plain puts by the holder through this store carry the same lease and pass. A put with
          // another lease, including one made with its own TTL, ends the lock.
          if (e.Type == etcd::EventType::kDelete || e.Kv.Lease != lease) {
            return;
          }
        }
      } else if (!resp.error().Is(&base::kDeadlineExceeded)) {
        return;
      }
      bool closed = false;
      renewal.Lost().TryRecv(&closed);
      if (closed) {
        return;
      }
      // The loop goes on watching after renewal stops, since the lock is held until the lease runs
      // out and the deletion arrives. `renewing` keeps the stop from being repeated.
      if (renewing && options.RenewLock.Ended()) {
        renewal.Stop();  // the lease lapses on the server, which removes the key
        renewing = false;
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::string key_;
  kv::LockOptions options_;
  int64_t lease_ = 0;
  std::shared_ptr<etcd::LeaseKeeper> renewal_;
  kv::LockKeeper keeper_;
};

class Store final : public kv::Store {
 public:
  explicit Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Store() override { Close(); }

  base::Result<kv::KVPair> Get(std::string_view key) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    auto r = core_->client->Get(core_->Ctx(), std::string(key));
    if (!r) {
      return r.error();
    }
    if (r->Kvs.empty()) {
      return kv::ErrKeyNotFound;
    }
    return PairOf(r->Kvs[0]);
  }

  base::Result<bool> Exists(std::string_view key) override { return kv::ExistsFrom(Get(key)); }

  base::Status Put(std::string_view key, std::string_view value,
                   const kv::WriteOptions& options) override {
    auto put = MakePut(key, value, options);
    if (!put) {
      return put.error();
    }
    auto r = core_->client->Put(core_->Ctx(), *put);
    if (!r) {
      return r.error();
    }
    return base::Ok();
  }

  base::Status Delete(std::string_view key) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    etcd::DeleteRangeRequest del;
    del.Key = std::string(key);
    auto r = core_->client->DeleteRange(core_->Ctx(), del);
    if (!r) {
      return r.error();
    }
    return base::Ok();
  }

  base::Result<std::vector<kv::KVPair>> List(std::string_view directory) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    auto l = core_->ListRange(core_->Ctx(), directory);
    if (!l) {
      return l.error();
    }
    if (l->first.empty()) {
      return kv::ErrKeyNotFound;
    }
    return std::move(l->first);
  }

  // One transaction deletes the keys below the directory and the key of its bare name. Without
  // compares the success branch always runs. The bare key needs its own request because it lies
  // outside the range: "a" sorts before "a/". Unlike in `List`, finding nothing is not an error.
  base::Status DeleteTree(std::string_view directory) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    std::string prefix = DirPrefix(directory);
    etcd::TxnRequest txn;
    etcd::DeleteRangeRequest below;
    below.Key = prefix.empty() ? std::string(1, '\0') : prefix;
    below.RangeEnd = etcd::PrefixEnd(prefix);
    txn.Success.push_back(below);
    if (!prefix.empty()) {
      etcd::DeleteRangeRequest self;
      self.Key = prefix.substr(0, prefix.size() - 1);
      txn.Success.push_back(self);
    }
    auto r = core_->client->Txn(core_->Ctx(), txn);
    if (!r) {
      return r.error();
    }
    return base::Ok();
  }

  base::Result<base::Chan<kv::KVPair>> Watch(std::string_view key,
                                             const base::Context& stop) override {
    std::shared_ptr<Core> core = core_;
    std::string k(key);
    return kv::StartWatch<kv::KVPair>(
        core_->routines, stop,
        [core, k](const base::Context& ctx, const std::function<void(kv::KVPair)>& emit) {
          // Each round delivers the current state and follows from the revision after it: a read
          // at 40 is followed from 41. After a compaction the next round reads again, so a
          // receiver can get the same value twice. An absent key is sent as a pair with an empty
          // value and index 0.
          while (!ctx.Ended()) {
            auto r = core->client->Get(ctx, k);
            if (!r) {
              return;
            }
            emit(r->Kvs.empty() ? kv::KVPair{k, "", 0} : PairOf(r->Kvs[0]));
            etcd::WatchRequest w;
            w.Key = k;
            w.StartRevision = r->Header.Revision + 1;
            // Every event in turn: an answer may carry a put and the delete after it, and the
            // delete alone would look like the absent key already delivered.
            bool again = Follow(*core, ctx, w, [&](const etcd::WatchResponse& resp) {
              for (const etcd::Event& e : resp.Events) {
                emit(e.Type == etcd::EventType::kPut ? PairOf(e.Kv) : kv::KVPair{k, "", 0});
              }
            });
            if (!again) {
              return;
            }
          }
        });
  }

  base::Result<base::Chan<std::vector<kv::KVPair>>> WatchTree(std::string_view directory,
                                                              const base::Context& stop) override {
    std::shared_ptr<Core> core = core_;
    std::string dir(directory);
    return kv::StartWatch<std::vector<kv::KVPair>>(
        core_->routines, stop,
        [core, dir](const base::Context& ctx,
                    const std::function<void(std::vector<kv::KVPair>)>& emit) {
          const std::string prefix = DirPrefix(dir);
          while (!ctx.Ended()) {
            auto l = core->ListRange(ctx, dir);
            if (!l) {
              return;
            }
            // The tree as the events change it.
            std::map<std::string, kv::KVPair> tree;
            for (kv::KVPair& p : l->first) {
              std::string key = p.Key;
              tree.emplace(std::move(key), std::move(p));
            }
            // Receivers get the whole tree in key order, once per answer and not per event, so
            // changes that arrive together show as one step.
            auto deliver = [&] {
              std::vector<kv::KVPair> now;
              for (const auto& [_, p] : tree) {
                now.push_back(p);
              }
              emit(std::move(now));
            };
            deliver();
            etcd::WatchRequest w;
            w.Key = prefix.empty() ? std::string(1, '\0') : prefix;
            w.RangeEnd = etcd::PrefixEnd(prefix);
            w.StartRevision = l->second + 1;
            bool again = Follow(*core, ctx, w, [&](const etcd::WatchResponse& resp) {
              for (const etcd::Event& e : resp.Events) {
                // `ListRange` leaves the marker out of the first tree, so its events must not
                // bring it in.
                if (e.Kv.Key == prefix) {
                  continue;
                }
                if (e.Type == etcd::EventType::kPut) {
                  tree[e.Kv.Key] = PairOf(e.Kv);
                } else {
                  tree.erase(e.Kv.Key);
                }
              }
              deliver();
            });
            if (!again) {
              return;
            }
          }
        });
  }

  base::Result<std::unique_ptr<kv::Locker>> NewLock(std::string_view key,
                                                    const kv::LockOptions& options) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    return std::unique_ptr<kv::Locker>(new LeaseLock(core_, std::string(key), options));
  }

  base::Result<kv::KVPair> AtomicPut(std::string_view key, std::string_view value,
                                     const kv::KVPair* previous,
                                     const kv::WriteOptions& options) override {
    auto made = MakePut(key, value, options);
    if (!made) {
      return made.error();
    }
    const etcd::PutRequest& put = *made;
    etcd::TxnRequest txn;
    // Without `previous` the key must not exist. With it, the key must still be at the revision
    // the caller read; a later write fails the compare even if it restored the same value.
    txn.Compares.push_back(
        previous == nullptr ? etcd::Compare::CreateRevision(put.Key, etcd::CompareResult::kEqual, 0)
                            : etcd::Compare::ModRevision(put.Key, etcd::CompareResult::kEqual,
                                                         int64_t(previous->LastIndex)));
    txn.Success.push_back(put);
    etcd::RangeRequest get;
    get.Key = put.Key;
    txn.Failure.push_back(get);
    auto r = core_->client->Txn(core_->Ctx(), txn);
    if (!r) {
      return r.error();
    }
    if (r->Succeeded) {
      // The transaction's revision is the one the put was made at, so this pair can serve as
      // `previous` next time: a pair with index 12 replaced at revision 15 comes back with 15.
      return kv::KVPair{put.Key, put.Value, uint64_t(r->Header.Revision)};
    }
    return ConditionFailed(*r, previous == nullptr);
  }

  base::Status AtomicDelete(std::string_view key, const kv::KVPair& previous) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    etcd::TxnRequest txn;
    txn.Compares.push_back(etcd::Compare::ModRevision(std::string(key), etcd::CompareResult::kEqual,
                                                      int64_t(previous.LastIndex)));
    etcd::DeleteRangeRequest del;
    del.Key = std::string(key);
    txn.Success.push_back(del);
    etcd::RangeRequest get;
    get.Key = std::string(key);
    txn.Failure.push_back(get);
    auto r = core_->client->Txn(core_->Ctx(), txn);
    if (!r) {
      return r.error();
    }
    if (r->Succeeded) {
      return base::Ok();
    }
    return ConditionFailed(*r, false);
  }

  void Close() override { core_->routines.Close(); }

 private:
  // The write of a value: with a lease of its own for a TTL, else bound to the lease of a lock
  // this store holds on the key.
  base::Result<etcd::PutRequest> MakePut(std::string_view key, std::string_view value,
                                         const kv::WriteOptions& options) {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    etcd::PutRequest put;
    put.Key = std::string(key);
    put.Value = std::string(value);
    put.Lease = core_->HeldLease(key);
    // A TTL takes the place of a held lock's lease. Nothing here renews the new lease, so the key
    // goes when it lapses.
    if (options.TTL > base::Duration::zero()) {
      auto grant = core_->client->LeaseGrant(core_->Ctx(), TTLSeconds(options.TTL));
      if (!grant) {
        return grant.error();
      }
      put.Lease = grant->ID;
    }
    return put;
  }

  // Why a transaction's compare failed, from the read in its failure branch.
  static base::Error ConditionFailed(const etcd::TxnResponse& r, bool create) {
    // A create fails only on an existing key, so its read is not consulted. Otherwise an empty
    // read means the key is gone, and a found key, or an answer without a read, counts as
    // modified.
    if (create) {
      return kv::ErrKeyExists;
    }
    const auto* read =
        r.Responses.empty() ? nullptr : std::get_if<etcd::RangeResponse>(&r.Responses[0]);
    if (read != nullptr && read->Kvs.empty()) {
      return kv::ErrKeyNotFound;
    }
    return kv::ErrKeyModified;
  }

  std::shared_ptr<Core> core_;
};

// The etcd client takes PEM texts; the TLS settings hold the roots parsed.
std::string PEM(const std::string& der) {
  std::string b64 = base::base64::StdEncoding.EncodeToString(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Cuts the base64 into lines of 64 characters: 100 bytes of DER give 136 characters, hence lines
  // of 64, 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  return out + "-----END CERTIFICATE-----\n";
}

}  // namespace

base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints,
                               const kv::Config& config) {
  etcd::Config c;
  c.Endpoints = endpoints;
  c.Username = config.Username;
  c.Password = config.Password;
  c.RequestTimeout = config.Timeout();
  // The roots are joined into one PEM text, and of the client certificates only the first is used.
  if (config.TLS) {
    etcd::TLSConfig tls;
    if (config.TLS->RootCAs) {
      for (const std::string& der : config.TLS->RootCAs->DER()) {
        tls.CA += PEM(der);
      }
    }
    if (!config.TLS->Certificates.empty()) {
      tls.Cert = config.TLS->Certificates[0].CertPEM;
      tls.Key = config.TLS->Certificates[0].KeyPEM;
    }
    tls.ServerName = config.TLS->ServerName;
    tls.InsecureSkipVerify = config.TLS->InsecureSkipVerify;
    c.TLS = tls;
  }
  auto client = etcd::Client::New(c);
  if (!client) {
    return client.error();
  }
  auto core = std::make_shared<Core>();
  core->client = *client;
  return kv::StorePtr(std::make_shared<Store>(core));
}

void Register() { kv::AddStore(kv::ETCDV3, New); }

}  // namespace clients::etcdv3
