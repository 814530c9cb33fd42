// One client interface over the key-value stores that hold configuration and cluster state:
// Consul, etcd (API versions 2 and 3), ZooKeeper and BoltDB files. The key-value providers, the
// command line's key-value configuration source and the engine's key-value cluster mode open a
// back-end by name (NewStore) and use only this interface; each back-end lives in its own room
// (platform/clients/consul, etcdv2, etcd, zookeeper, boltdb) and registers itself with AddStore.
//
// Calls block the calling thread: this is control-path code. A Store allows concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/client/tls_client.h"

namespace clients::kv {

// Back-end names under which the back-ends register by default.
inline constexpr std::string_view CONSUL = "consul";
inline constexpr std::string_view ETCD = "etcd";  // API version 2
inline constexpr std::string_view ETCDV3 = "etcdv3";
inline constexpr std::string_view ZK = "zk";
inline constexpr std::string_view BOLTDB = "boltdb";

// Identities callers test with Is(); each Err* value carries its own.
extern const base::ErrorIdentity kKeyNotFound;
extern const base::ErrorIdentity kCallNotSupported;
extern const base::ErrorIdentity kKeyModified;
extern const base::ErrorIdentity kKeyExists;
extern const base::ErrorIdentity kStoreClosed;

// "Key not found in store": the key (or, for List, anything below the directory) is absent.
extern const base::Error ErrKeyNotFound;
// "call not supported with this backend": the back-end cannot do this at all.
extern const base::Error ErrCallNotSupported;
// An atomic operation found another version of the key than the one it was given.
extern const base::Error ErrKeyModified;
// An atomic create found the key already there.
extern const base::Error ErrKeyExists;
// The store was closed.
extern const base::Error ErrStoreClosed;

// Locks without a time-to-live of their own get this one.
inline constexpr base::Duration kDefaultLockTTL = std::chrono::seconds(20);
// Used when Config::ConnectionTimeout is zero.
inline constexpr base::Duration kDefaultConnectionTimeout = std::chrono::seconds(30);

// Settings given when a store is opened. What a back-end does with each is said at its
// constructor.
struct Config {
  // Client TLS towards the store; absent: plain connections.
  std::optional<http::TLSClientConfig> TLS;
  // Bounds connecting (dial and TLS handshake, a ZooKeeper session, the BoltDB file lock) and
  // each ordinary request; zero: kDefaultConnectionTimeout.
  base::Duration ConnectionTimeout{0};
  // BoltDB: the bucket that holds the keys (required there).
  std::string Bucket;
  // BoltDB: keep the file open between operations instead of opening it for each.
  bool PersistConnection = false;
  std::string Username;
  std::string Password;

  base::Duration Timeout() const {
    return ConnectionTimeout > base::Duration::zero() ? ConnectionTimeout
                                                      : kDefaultConnectionTimeout;
  }
};

// A key and its value. LastIndex is the store's version of the key (modification index,
// revision, zxid); an atomic operation compares it. A pair with LastIndex 0 and an empty value
// stands for an absent key (watches deliver one when the key does not exist or was removed).
struct KVPair {
  std::string Key;
  std::string Value;  // bytes
  uint64_t LastIndex = 0;

  bool operator==(const KVPair&) const = default;
};

struct WriteOptions {
  // The key is a directory marker (its value is empty); back-ends with real directories
  // (etcd v2) make one.
  bool IsDir = false;
  // The key lapses this long after the write unless written again; zero: never.
  base::Duration TTL{0};
};

struct LockOptions {
  // Held as the lock key's value while the lock is held.
  std::string Value;
  // The lock lapses this long after its holder stops renewing it; zero: kDefaultLockTTL.
  base::Duration TTL{0};
  // The holder renews the lock until Unlock, or until this context ends: then the lock lapses
  // after its time-to-live. The default never ends.
  base::Context RenewLock;
};

// A lock on one key, made by Store::NewLock. One Locker is one holder: Lock it once, Unlock
// it once.
class Locker {
 public:
  virtual ~Locker() = default;
  // Blocks until the lock is taken, or until `stop` ends (then stop's error). Returns a
  // channel that is closed when the lock is lost (lapsed, removed, the session gone) or
  // released.
  virtual base::Result<base::Chan<base::Unit>> Lock(const base::Context& stop) = 0;
  // Releases the lock and stops renewing it.
  virtual base::Status Unlock() = 0;
};

// Keys are texts with "/" between levels. Keys passed to a call and keys handed back keep the
// caller's spelling: List("/a") returns "/a/b" and List("a") returns "a/b" on every back-end
// whose keys are paths (Consul, etcd v2, ZooKeeper); etcd v3 and BoltDB take keys as the exact
// bytes given.
class Store {
 public:
  virtual ~Store() = default;

  // Writes the value, creating the key (and on ZooKeeper its parents).
  virtual base::Status Put(std::string_view key, std::string_view value,
                           const WriteOptions& options = {}) = 0;
  // The key's pair, or ErrKeyNotFound.
  virtual base::Result<KVPair> Get(std::string_view key) = 0;
  // Removes the key; removing an absent key succeeds.
  virtual base::Status Delete(std::string_view key) = 0;
  // Whether the key exists.
  virtual base::Result<bool> Exists(std::string_view key) = 0;
  // Every pair stored below the directory (keys starting with the directory and "/", at any
  // depth; not the directory itself), sorted by key. ErrKeyNotFound when there is none.
  virtual base::Result<std::vector<KVPair>> List(std::string_view directory) = 0;
  // Removes the directory and everything below it; an absent directory succeeds.
  virtual base::Status DeleteTree(std::string_view directory) = 0;

  // Delivers the key's pair at once and then after every change of it (an absent key as a
  // pair with LastIndex 0), until `stop` ends, the store fails or it is closed; the channel is
  // then closed. A reader that falls behind gets the latest state: intermediate ones are
  // dropped.
  virtual base::Result<base::Chan<KVPair>> Watch(std::string_view key,
                                                 const base::Context& stop) = 0;
  // Delivers List(directory) at once (empty when nothing is below) and then after every change
  // below the directory, under the same rules as Watch.
  virtual base::Result<base::Chan<std::vector<KVPair>>> WatchTree(std::string_view directory,
                                                                  const base::Context& stop) = 0;

  // A lock on `key`, not yet taken.
  virtual base::Result<std::unique_ptr<Locker>> NewLock(std::string_view key,
                                                        const LockOptions& options) = 0;

  // Writes the value if the key is still at `previous` (compared by LastIndex), or, with no
  // previous pair, only if the key does not exist. Returns the new pair; ErrKeyModified,
  // ErrKeyExists or ErrKeyNotFound when the condition fails.
  virtual base::Result<KVPair> AtomicPut(std::string_view key, std::string_view value,
                                         const KVPair* previous,
                                         const WriteOptions& options = {}) = 0;
  // Removes the key if it is still at `previous`; ErrKeyModified or ErrKeyNotFound otherwise.
  virtual base::Status AtomicDelete(std::string_view key, const KVPair& previous) = 0;

  // Ends every watch and lock renewal of this store and releases its connections. Calls made
  // afterwards fail with ErrStoreClosed.
  virtual void Close() = 0;
};

using StorePtr = std::shared_ptr<Store>;

// Makes a store of one back-end from its endpoints ("host:port", or a file path for BoltDB).
using Constructor = std::function<base::Result<StorePtr>(const std::vector<std::string>& endpoints,
                                                         const Config& config)>;

// Registers (or replaces) the constructor of a back-end under `backend`.
void AddStore(std::string_view backend, Constructor constructor);
// For back-ends: Exists answered from a Get (absent: false).
base::Result<bool> ExistsFrom(const base::Result<KVPair>& got);

// Opens a store of the back-end registered under `backend`.
base::Result<StorePtr> NewStore(std::string_view backend, const std::vector<std::string>& endpoints,
                                const Config& config);

}  // namespace clients::kv
