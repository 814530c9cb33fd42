// korvane/cluster: what the engines of the key-value cluster mode share through one key-value
// store. The datastore keeps one JSON object under a prefix, changed only inside transactions
// that hold a lock in the store, with a local copy reloaded at every change of the lock key; the
// leadership (leadership.h) elects the one engine that runs the cluster's background work. The
// older ACME manager (korvane/acme) keeps its account document in a datastore.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "molven/kv_source.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/reflect/json.h"
#include "platform/reflect/reflect.h"

namespace korvane::cluster {

// The record kept under the prefix P: "P/lock" holds the id of the transaction that holds, or
// last held, the lock; "P/object" the object's compact JSON, gzip-compressed (base64 text is
// accepted on reading).
struct Metadata {
  reflect::Bytes Object;
  std::string Lock;
  bool operator==(const Metadata&) const = default;
};
REFLECT(Metadata, "cluster.Metadata", REFLECT_FIELD(Object), REFLECT_FIELD(Lock));

// How long the datastore waits; tests shorten them.
struct DatastoreTimings {
  base::Duration LockTTL = std::chrono::seconds(20);
  // How long Begin waits, once the lock is held, for the local copy to show its id.
  base::Duration SyncTimeout = std::chrono::seconds(60);
};

// The part of a datastore that does not depend on the object's type. The object is held as a
// snapshot: a reload decodes into a fresh object and swaps it in whole, so readers keep what
// they took and an entry removed on another node is not written back by this one.
class datastoreCore : public std::enable_shared_from_this<datastoreCore> {
 public:
  using Decode = std::function<base::Result<std::shared_ptr<void>>(std::string_view json)>;
  using Encode = std::function<base::Result<std::string>(const void* object)>;
  using Listener = std::function<base::Status(std::shared_ptr<const void> object)>;

  datastoreCore(base::Context ctx, molven::KvSource kv, std::shared_ptr<const void> object,
                Decode decode, Encode encode, Listener listener, DatastoreTimings timings);
  ~datastoreCore();
  datastoreCore(const datastoreCore&) = delete;
  datastoreCore& operator=(const datastoreCore&) = delete;

  // Starts the watch of the lock key: "error while watching key %s: %v". The watch holds the
  // core until the context ends: the datastore lives as long as its context.
  base::Status StartWatch();

  // How many watch routines of the process still run. A watch ends soon after its context;
  // a program (or a test) that ends its contexts waits for none to be left before it exits.
  static int LiveWatches();

  std::shared_ptr<const void> Get() const;
  base::Result<std::shared_ptr<const void>> Load();

  // A lock held in the store for one transaction.
  class Held;
  base::Result<std::unique_ptr<Held>> Begin();
  // Writes the object under the transaction's lock, then releases the lock.
  base::Status Commit(Held& held, std::shared_ptr<const void> object);

  const std::string& LockKey() const { return lockKey_; }

 private:
  base::Status reload();
  base::Status watchOnce(const base::Context& ctx, const base::Chan<clients::kv::KVPair>& changes);
  base::Status syncCheck(const std::string& id) const;

  base::Context ctx_;
  molven::KvSource kv_;
  Decode decode_;
  Encode encode_;
  Listener listener_;
  DatastoreTimings timings_;
  std::string lockKey_;

  mutable std::shared_mutex localLock_;  // over meta_ and object_
  Metadata meta_;
  std::shared_ptr<const void> object_;

  base::CancelFunc stopWatch_;
  std::thread watcher_;
};

// A transaction: open from a successful Begin until its first successful Commit. Dropping one
// that was never committed releases its lock.
template <class T>
class Transaction {
 public:
  virtual ~Transaction() = default;
  // "transaction already used, please begin a new one" after a successful one; "marshall error:
  // %s", "StoreConfig error: %s", "unlock error: %s". A failed commit keeps the lock, so the
  // commit may be tried again.
  virtual base::Status Commit(std::shared_ptr<const T> object) = 0;
};

// What Begin hands out: the transaction and the object to change, a copy of the live one that
// no other reader sees.
template <class T>
struct Begun {
  std::unique_ptr<Transaction<T>> Tx;
  std::shared_ptr<T> Object;
};

// The store of one shared object.
template <class T>
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Begun<T>> Begin() = 0;
  // The live object as last loaded or committed.
  virtual std::shared_ptr<const T> Get() const = 0;
  // Reads the store and makes what it holds the live object.
  virtual base::Result<std::shared_ptr<const T>> Load() = 0;
};

// Called with the live object after every reload by the watch; its error is logged.
template <class T>
using Listener = std::function<base::Status(std::shared_ptr<const T> object)>;

// The datastore of a T that encodes to JSON (a reflected record).
template <class T>
class Datastore final : public Store<T> {
 public:
  // The datastore on `kv`'s store under its prefix, starting from `object` without reading the
  // store; the first reload comes from the watch, which runs until `ctx` ends. Fails with
  // "error while watching key %s: %v" when the watch cannot start.
  static base::Result<std::shared_ptr<Datastore>> New(base::Context ctx, molven::KvSource kv,
                                                      T object, Listener<T> listener = nullptr,
                                                      DatastoreTimings timings = {});

  base::Result<Begun<T>> Begin() override;
  std::shared_ptr<const T> Get() const override {
    return std::static_pointer_cast<const T>(core_->Get());
  }
  base::Result<std::shared_ptr<const T>> Load() override;

  const std::string& LockKey() const { return core_->LockKey(); }

 private:
  class tx;
  explicit Datastore(std::shared_ptr<datastoreCore> core) : core_(std::move(core)) {}
  std::shared_ptr<datastoreCore> core_;
};

// Implementation.

class datastoreCore::Held {
 public:
  virtual ~Held() = default;
  bool dirty = false;
  std::string id;
};

template <class T>
class Datastore<T>::tx final : public Transaction<T> {
 public:
  tx(std::shared_ptr<datastoreCore> core, std::unique_ptr<datastoreCore::Held> held)
      : core_(std::move(core)), held_(std::move(held)) {}
  base::Status Commit(std::shared_ptr<const T> object) override {
    return core_->Commit(*held_, std::move(object));
  }

 private:
  std::shared_ptr<datastoreCore> core_;
  std::unique_ptr<datastoreCore::Held> held_;
};

template <class T>
base::Result<std::shared_ptr<Datastore<T>>> Datastore<T>::New(base::Context ctx,
                                                              molven::KvSource kv, T object,
                                                              Listener<T> listener,
                                                              DatastoreTimings timings) {
  auto decode = [](std::string_view json) -> base::Result<std::shared_ptr<void>> {
    auto fresh = std::make_shared<T>();
    if (auto st = reflect::UnmarshalJSON(json, *fresh); !st) {
      return st.error();
    }
    return std::shared_ptr<void>(std::move(fresh));
  };
  auto encode = [](const void* o) { return reflect::MarshalJSON(*static_cast<const T*>(o)); };
  datastoreCore::Listener typed;
  if (listener) {
    typed = [listener = std::move(listener)](std::shared_ptr<const void> o) {
      return listener(std::static_pointer_cast<const T>(std::move(o)));
    };
  }
  auto core = std::make_shared<datastoreCore>(
      std::move(ctx), std::move(kv), std::make_shared<const T>(std::move(object)),
      std::move(decode), std::move(encode), std::move(typed), timings);
  if (auto st = core->StartWatch(); !st) {
    return st.error();
  }
  return std::shared_ptr<Datastore>(new Datastore(std::move(core)));
}

template <class T>
base::Result<Begun<T>> Datastore<T>::Begin() {
  auto held = core_->Begin();
  if (!held) {
    return held.error();
  }
  Begun<T> begun;
  begun.Object = std::make_shared<T>(*Get());
  begun.Tx = std::make_unique<tx>(core_, std::move(*held));
  return begun;
}

template <class T>
base::Result<std::shared_ptr<const T>> Datastore<T>::Load() {
  auto loaded = core_->Load();
  if (!loaded) {
    return loaded.error();
  }
  return std::static_pointer_cast<const T>(std::move(*loaded));
}

}  // namespace korvane::cluster
