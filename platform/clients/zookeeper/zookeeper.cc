/*
 * Implements the key-value store on ZooKeeper: a key becomes a node path, the value its data, and
 * the node's mzxid the index that atomic writes compare. Calls and watches take the shared session
 * from Core, which opens a new one once the old one has ended. ZooKeeper watches fire once, so a
 * watch is a loop: read and set the watch in one call, deliver, wait for the trigger, read again.
 * A lock opens a separate session, because its TTL is that session's time-out. Closing the store
 * stops the background routines before it lets go of the session.
 */
#include "platform/clients/zookeeper/zookeeper.h"

// The synchronous calls of the multi-threaded client library are declared only with THREADED.
#define THREADED
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/keys.h"
#include "platform/clients/kv/routines.h"
#include "platform/logging/logger.h"

namespace clients::zookeeper {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ZooKeeper wants absolute paths without a trailing slash: "a/b" gives "/a/b". An empty key gives
// "/", the root, which the tree functions below treat specially.
std::string PathOf(std::string_view key) { return "/" + std::string(kv::TrimSlashes(key)); }

// The root already ends in a slash; joining it like any other parent would give "//name", which
// ZooKeeper refuses.
std::string ChildOf(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// The client library's code stays on the error, so a caller can test it without reading the text.
base::Error ZKError(std::string_view op, const std::string& path, int rc) {
  return base::Errorf("zookeeper: %s %s: %s", op, path, zerror(rc)).WithCode(rc);
}

// The client library's own lines go to the process logger, at debug level.
void LogLine(const char* message) {
  logging::Logger& l = logging::StandardLogger();
  // Tested first so that no string is built when debug logging is off.
  if (l.IsLevelEnabled(logging::Level::kDebug)) {
    logging::Entry(l).Write(logging::Level::kDebug, std::string("zookeeper client: ") + message);
  }
}

// Decides two things together: whether a session authenticates, and which ACL new nodes get. A
// user or a password alone is enough to count as set.
struct Auth {
  std::string user, password;
  bool Set() const { return !user.empty() || !password.empty(); }
};

// One session: a handle of the C client, its state as the session watcher reports it, and the
// triggers of the watches set through it.
class Connection {
 public:
  static std::shared_ptr<Connection> Open(const std::string& hosts, base::Duration sessionTimeout,
                                          const Auth& auth) {
    // The library's log level is global to the process, so it is set once and not per session.
    static std::once_flag quiet;
    std::call_once(quiet, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
    // The object has to exist before the handle: its address is the watcher's context, and the
    // library's thread may call SessionWatcher before zookeeper_init2 has returned. For the same
    // reason that watcher must not use zh_.
    auto c = std::shared_ptr<Connection>(new Connection());
    // This is the time-out asked for; the server settles the final value within its own limits.
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sessionTimeout).count());
    // Returns without waiting for a connection, which the library makes in the background. Null
    // means only that no handle could be made, so callers go on to WaitConnected.
    c->zh_ = zookeeper_init2(hosts.c_str(), SessionWatcher, ms, nullptr, c.get(), 0, LogLine);
    if (c->zh_ == nullptr) {
      return nullptr;
    }
    if (auth.Set()) {
      std::string cred = auth.user + ":" + auth.password;
      // No completion is given, so a refused login shows up through SessionWatcher as the
      // authentication-failed state, which ends the session.
      zoo_add_auth(c->zh_, "digest", cred.data(), static_cast<int>(cred.size()), nullptr, nullptr);
    }
    return c;
  }

  ~Connection() {
    if (zh_ != nullptr) {
      // Ends the session at the server too, which removes its ephemeral nodes. A callback that
      // runs during the close still finds the mutex and the maps, since members are destroyed
      // after this body.
      zookeeper_close(zh_);
    }
  }

  zhandle_t* zh() const { return zh_; }
  int64_t SessionID() const { return zoo_client_id(zh_)->client_id; }

  // Waits for the session to be connected; false when `timeout` passes, `ctx` ends or the
  // session has ended.
  bool WaitConnected(base::Duration timeout, const base::Context& ctx) const {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // The connected state is tested before the limits, so a session that is already up succeeds
    // even with a time-out of zero.
    while (state_ != ZOO_CONNECTED_STATE) {
      if (ended_ || ctx.Ended() || Clock::now() >= deadline) {
        return false;
      }
      // The wait is cut into short pieces because the end of `ctx` does not notify cv_; it is
      // noticed within about 20 ms.
      cv_.wait_for(lock, 20ms);
    }
    return true;
  }
  bool Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Closed when the session expires or its authentication fails.
  const base::Chan<base::Unit>& EndedChan() const { return endedCh_; }

  // A trigger for watches set with (TriggerWatcher, TriggerContext(id)): each firing puts a
  // value on `ch`.
  uintptr_t NewTrigger(base::Chan<base::Unit> ch) {
    std::lock_guard lock(mutex_);
    // Ids are not reused within a connection, so a late firing for a dropped trigger cannot reach
    // a newer one. They start at 1, which leaves 0 to mean "set no watch" in the read functions.
    uintptr_t id = nextTrigger_++;
    triggers_.emplace(id, std::move(ch));
    return id;
  }
  // The watches may still fire afterwards: they find no trigger and do nothing.
  void DropTrigger(uintptr_t id) {
    std::lock_guard lock(mutex_);
    triggers_.erase(id);
  }
  // The id itself travels in the pointer; nothing is allocated, so a watch that does not fire
  // leaves nothing to free.
  static void* TriggerContext(uintptr_t id) { return reinterpret_cast<void*>(id); }

  // Runs on the client library's thread. The context slot is taken by the trigger id, so the
  // connection comes from the handle. The event's type is ignored: a session event counts as a
  // firing as well and costs one extra read.
  static void TriggerWatcher(zhandle_t* zh, int, int, const char*, void* ctx) {
    auto* c = static_cast<Connection*>(const_cast<void*>(zoo_get_context(zh)));
    std::lock_guard lock(c->mutex_);
    if (auto it = c->triggers_.find(reinterpret_cast<uintptr_t>(ctx)); it != c->triggers_.end()) {
      // Must not block, since mutex_ is held and the library's thread is waiting. The channels
      // used here have room for one value, so a burst of firings becomes a single wake-up.
      it->second.TrySend(base::Unit{});
    }
  }

 private:
  Connection() = default;

  static void SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT) {
      return;
    }
    auto* c = static_cast<Connection*>(ctx);
    std::lock_guard lock(c->mutex_);
    c->state_ = state;
    // Only these two states are final. After a mere disconnect the library reconnects by itself,
    // the session may live on, and state_ returns to connected.
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
      // Set before the channel closes, under the same lock, so that whoever the channel wakes
      // already finds Ended() true.
      c->ended_ = true;
      c->endedCh_.Close();
    }
    c->cv_.notify_all();
  }

  // Written once in Open, before the connection is handed out, and therefore read without the
  // lock.
  zhandle_t* zh_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int state_ = 0;
  bool ended_ = false;
  base::Chan<base::Unit> endedCh_;
  // Guarded by mutex_, since firings look it up on the library's thread while other threads add
  // and drop entries.
  std::map<uintptr_t, base::Chan<base::Unit>> triggers_;
  uintptr_t nextTrigger_ = 1;
};

// Both fields come from the same read, so stat.mzxid is the index of exactly this data.
struct Node {
  std::string data;
  Stat stat{};
};

// Reads a node, setting a data watch with `trigger` when it is not 0.
int ReadNode(zhandle_t* zh, const std::string& path, Node& out, uintptr_t trigger = 0) {
  // A first guess that the loop corrects: for a node of 3000 bytes the first read fills 1024,
  // stat.dataLength says 3000, and the second read gets it all. It is a loop because the node can
  // grow between two reads.
  int size = 1024;
  while (true) {
    out.data.resize(size);
    int got = size;
    int rc = trigger != 0
                 ? zoo_wget(zh, path.c_str(), Connection::TriggerWatcher,
                            Connection::TriggerContext(trigger), out.data.data(), &got, &out.stat)
                 : zoo_get(zh, path.c_str(), 0, out.data.data(), &got, &out.stat);
    if (rc != ZOK) {
      return rc;
    }
    // The library cuts data that is too long and still returns ZOK, so this comparison is the only
    // sign of it.
    if (out.stat.dataLength > size) {
      size = out.stat.dataLength;
      continue;
    }
    // The length is -1 for a node without data, such as the parents EnsureParents makes; it reads
    // as an empty value.
    out.data.resize(got < 0 ? 0 : got);
    return ZOK;
  }
}

// The names of a node's children, sorted; sets a child watch with `trigger` when it is not 0.
int ReadChildren(zhandle_t* zh, const std::string& path, std::vector<std::string>& out,
                 uintptr_t trigger = 0) {
  String_vector names{};
  Stat stat{};
  int rc = trigger != 0 ? zoo_wget_children2(zh, path.c_str(), Connection::TriggerWatcher,
                                             Connection::TriggerContext(trigger), &names, &stat)
                        : zoo_get_children2(zh, path.c_str(), 0, &names, &stat);
  if (rc != ZOK) {
    return rc;
  }
  for (int i = 0; i < names.count; i++) {
    // Appends to `out`, so callers pass an empty vector.
    out.emplace_back(names.data[i]);
  }
  // The library allocated the names, so they are freed here once copied; after a failed call there
  // are none to free.
  deallocate_String_vector(&names);
  std::sort(out.begin(), out.end());
  return ZOK;
}

// Appends the pairs below `path`: the nodes that hold a value or have no children. A node that
// goes while it is read is left out. ZNONODE when `path` itself does not exist.
int Walk(zhandle_t* zh, const std::string& path, const std::string& relative,
         std::string_view callerDir, std::vector<kv::KVPair>& out, uintptr_t trigger) {
  std::vector<std::string> children;
  // The watch is set by the same call that lists the children, so a child added right afterwards
  // still fires it.
  if (int rc = ReadChildren(zh, path, children, trigger); rc != ZOK) {
    return rc;
  }
  for (const std::string& name : children) {
    if (path == "/" && name == "zookeeper") {
      continue;  // the server's own tree
    }
    std::string child = ChildOf(path, name);
    // `path` is the place on the server, `rel` the same place seen from the starting directory.
    // From "/app", the node "/app/x/y" has rel "x/y", and KeyBelow puts that under the directory
    // as the caller wrote it.
    std::string rel = relative.empty() ? name : relative + "/" + name;
    Node n;
    int rc = ReadNode(zh, child, n, trigger);
    // The child was deleted between the listing and this read; that is no reason to fail the whole
    // walk.
    if (rc == ZNONODE) {
      continue;
    }
    if (rc != ZOK) {
      return rc;
    }
    // An empty node with children is just a directory and gives no pair. An empty node without
    // children is kept as a key with an empty value, and a node with both data and children gives
    // a pair and is descended into.
    if (n.stat.numChildren == 0 || !n.data.empty()) {
      out.push_back(kv::KVPair{kv::KeyBelow(callerDir, rel), n.data, uint64_t(n.stat.mzxid)});
    }
    if (n.stat.numChildren > 0) {
      rc = Walk(zh, child, rel, callerDir, out, trigger);
      // ZNONODE here means that the child went before its own children were listed; the walk
      // carries on with the next one.
      if (rc != ZOK && rc != ZNONODE) {
        return rc;
      }
    }
  }
  return ZOK;
}

// Creates the missing parents of `path`, without values.
int EnsureParents(zhandle_t* zh, const std::string& path, const ACL_vector* acl) {
  // The search starts at 1 to skip the leading slash. For "/a/b/c" it creates "/a", then "/a/b",
  // and leaves the last part to the caller; for "/a" it does nothing. The order matters, as
  // ZooKeeper refuses a node whose parent is missing.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    // A length of -1 stores no data at all, so Walk does not report these nodes as keys while they
    // have children.
    int rc = zoo_create(zh, parent.c_str(), nullptr, -1, acl, ZOO_PERSISTENT, nullptr, 0);
    // A parent that exists already, or that another client creates at the same moment, is as good
    // as one made here.
    if (rc != ZOK && rc != ZNODEEXISTS) {
      return rc;
    }
  }
  return ZOK;
}

// Walk goes depth first, which is not key order: with nodes "a", "a/b" and "a-b" it visits "a/b"
// before "a-b", yet "-" sorts before "/".
std::vector<kv::KVPair> Sorted(std::vector<kv::KVPair> pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const kv::KVPair& a, const kv::KVPair& b) { return a.Key < b.Key; });
  return pairs;
}

// Shared by the store, its watch routines and its locks, so it outlives the Store object for as
// long as one of them needs it. `mutex` guards `conn` alone; the settings do not change after New.
struct Core {
  std::string hosts;
  base::Duration timeout;
  Auth auth;
  kv::Routines routines;
  std::mutex mutex;
  std::shared_ptr<Connection> conn;

  // With credentials a node is open only to the identity that created it. That ACL needs an
  // authenticated session, so it is chosen by the same test that makes Open log in.
  const ACL_vector* Acl() const { return auth.Set() ? &ZOO_CREATOR_ALL_ACL : &ZOO_OPEN_ACL_UNSAFE; }

  // The store's session, connected; a new one once the old one has expired.
  base::Result<std::shared_ptr<Connection>> Current(const base::Context& ctx = {}) {
    if (routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex);
      // A session that is only disconnected is kept, since the library reconnects it. Opening
      // happens under the lock so that callers arriving together share one new session.
      if (!conn || conn->Ended()) {
        conn = Connection::Open(hosts, timeout, auth);
      }
      // The copy keeps the session open for this caller even if Close or a later call replaces
      // `conn`. The wait below runs outside the lock, so a slow server does not hold up others
      // there.
      c = conn;
    }
    if (!c) {
      return base::Errorf("zookeeper: cannot make a client for %s", hosts);
    }
    // Tied to the store's closing as well, so that Close also cuts short a call that is waiting
    // for a connection.
    kv::BoundContext bound(ctx, routines.Closed());
    if (!c->WaitConnected(timeout, bound.Ctx())) {
      // A failed wait does not say why it failed, so closing and a final end of the session are
      // looked at before it is called a time-out.
      if (routines.IsClosed()) {
        return kv::ErrStoreClosed;
      }
      if (c->Ended()) {
        return base::Errorf("zookeeper: the session with %s ended", hosts);
      }
      return base::Errorf("zookeeper: no connection to %s within %v", hosts, timeout).WithTimeout();
    }
    return c;
  }
};

// A lock is an ephemeral node of a session of its own, whose time-out is the lock's TTL.
class EphemeralLock final : public kv::Locker {
 public:
  EphemeralLock(std::shared_ptr<Core> core, std::string key, kv::LockOptions options)
      : core_(std::move(core)),
        path_(PathOf(key)),
        options_(kv::WithDefaults(std::move(options))) {}
  // Releases a lock that is still held; after an explicit Unlock this does nothing. A destructor
  // cannot report the result.
  ~EphemeralLock() override { (void)Unlock(); }

  base::Result<base::Chan<base::Unit>> Lock(const base::Context& stop) override {
    // The session marks the lock as held until Unlock, even when the node has been lost meanwhile.
    // After a loss, call Unlock before locking again.
    if (session_) {
      return base::NewError("zookeeper: the lock is held already");
    }
    kv::BoundContext bound(stop, core_->routines.Closed());
    const base::Context& ctx = bound.Ctx();
    // If this process dies, the server ends the session after its time-out and removes the node,
    // which frees the lock without help. Until the lock is taken only this local variable owns the
    // session, so every early return closes it.
    auto session = Connection::Open(core_->hosts, options_.TTL, core_->auth);
    if (!session) {
      return base::Errorf("zookeeper: cannot make a client for %s", core_->hosts);
    }
    if (!session->WaitConnected(core_->timeout, ctx)) {
      // The context also ends when the store closes, and may then carry no error of its own.
      return ctx.Ended() ? ctx.Err().value_or(kv::ErrStoreClosed)
                         : base::Errorf("zookeeper: no connection to %s within %v", core_->hosts,
                                        core_->timeout)
                               .WithTimeout();
    }
    base::Chan<base::Unit> fired = base::RingChan<base::Unit>(1);
    uintptr_t trigger = session->NewTrigger(fired);
    zhandle_t* zh = session->zh();
    while (true) {
      // Creation is what decides: the server lets one client succeed and tells the others
      // ZNODEEXISTS. There is no queue; when the node goes, whichever waiter creates it first gets
      // the lock.
      int rc = zoo_create(zh, path_.c_str(), options_.Value.data(),
                          static_cast<int>(options_.Value.size()), core_->Acl(), ZOO_EPHEMERAL,
                          nullptr, 0);
      if (rc == ZOK) {
        break;
      }
      if (rc == ZNONODE) {
        // The parents are made only when they turn out to be missing, and then the creation is
        // tried again.
        rc = EnsureParents(zh, path_, core_->Acl());
        if (rc != ZOK) {
          return ZKError("create", path_, rc);
        }
        continue;
      }
      if (rc != ZNODEEXISTS) {
        return ZKError("create", path_, rc);
      }
      // Held by another: wait until the node goes.
      Stat st{};
      rc = zoo_wexists(zh, path_.c_str(), Connection::TriggerWatcher,
                       Connection::TriggerContext(trigger), &st);
      // The holder left between the failed creation and this call, so try at once. As the check
      // and the watch are one request, no departure can slip in between them.
      if (rc == ZNONODE) {
        continue;
      }
      if (rc != ZOK) {
        return ZKError("exists", path_, rc);
      }
      // Any wake-up will do, even a spurious one: the checks below rule out an ended wait or
      // session, and the next creation attempt finds out whether the lock is free.
      base::Select()
          .Recv(fired, [](std::optional<base::Unit>) {})
          .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
          .Recv(session->EndedChan(), [](std::optional<base::Unit>) {})
          .Wait();
      if (ctx.Ended()) {
        return ctx.Err().value_or(kv::ErrStoreClosed);
      }
      if (session->Ended()) {
        return base::Errorf("zookeeper: the lock's session with %s ended", core_->hosts);
      }
    }
    session_ = session;
    // The routine gets copies and its own share of the session, not `this`. Its trigger and
    // channel are the ones used while waiting.
    return keeper_.Start(core_->routines, [session, path = path_, options = options_, fired,
                                           trigger](const base::Context& held) {
      Keep(*session, path, options, held, fired, trigger);
    });
  }

  base::Status Unlock() override {
    if (!session_) {
      return base::Ok();
    }
    // Comes before the deletion, which Keep would otherwise take for the loss of the lock.
    keeper_.Stop();
    // Moved out so that the lock counts as released even if the deletion fails. The session closes
    // when the last owner lets go of it.
    std::shared_ptr<Connection> session = std::move(session_);
    Stat st{};
    zhandle_t* zh = session->zh();
    // ephemeralOwner is the id of the session that made the node. If this lock was lost and
    // someone else holds it now, the ids differ and the node is left alone.
    if (zoo_exists(zh, path_.c_str(), 0, &st) == ZOK && st.ephemeralOwner == session->SessionID()) {
      int rc = zoo_delete(zh, path_.c_str(), st.version);
      if (rc != ZOK && rc != ZNONODE) {
        return ZKError("delete", path_, rc);
      }
    }
    return base::Ok();  // closing the session (as it is released) removes what is left
  }

 private:
  // Watches the node until released; lost when it goes, belongs to another session, or the
  // session ends. Once renewal stops, the node is removed one TTL later: the lock lapses.
  static void Keep(Connection& session, const std::string& path, const kv::LockOptions& options,
                   const base::Context& held, const base::Chan<base::Unit>& fired,
                   uintptr_t trigger) {
    // Empty while the lock is being renewed; once set, it is not moved again.
    std::optional<Clock::time_point> lapse;
    while (!held.Ended()) {
      Stat st{};
      // A watch fires once, so each round sets it anew while checking the owner.
      int rc = zoo_wexists(session.zh(), path.c_str(), Connection::TriggerWatcher,
                           Connection::TriggerContext(trigger), &st);
      // Other failures, such as a lost connection, do not count as a loss: the node stands as long
      // as the session does, and the next round asks again.
      if (rc == ZNONODE || (rc == ZOK && st.ephemeralOwner != session.SessionID()) ||
          session.Ended()) {
        return;
      }
      // RenewLock is not among the channels waited on below, so its end is noticed at the next
      // round. With a TTL of 20 s rounds are at most about 5 s apart, so the node goes some 20 to
      // 25 s after renewal stops.
      if (!lapse && options.RenewLock.Ended()) {
        lapse = Clock::now() + options.TTL;
      }
      if (lapse && Clock::now() >= *lapse) {
        if (rc == ZOK) {
          // The session is still alive and would keep the node for good, so the lapse has to
          // delete it.
          zoo_delete(session.zh(), path.c_str(), st.version);
        }
        return;
      }
      base::Duration wait = options.TTL / 4;
      if (lapse) {
        // Shortens the last wait so that the lapse is not overslept by up to a quarter of the TTL.
        wait = std::min<base::Duration>(wait, *lapse - Clock::now());
      }
      base::Select()
          .Recv(fired, [](std::optional<base::Unit>) {})
          .Recv(held.Done(), [](std::optional<base::Unit>) {})
          .Recv(session.EndedChan(), [](std::optional<base::Unit>) {})
          .Timeout(wait, [] {})
          .Wait();
    }
  }

  std::shared_ptr<Core> core_;
  std::string path_;
  kv::LockOptions options_;
  // Non-null from a successful Lock until Unlock.
  std::shared_ptr<Connection> session_;
  kv::LockKeeper keeper_;
};

class Store final : public kv::Store {
 public:
  explicit Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Store() override { Close(); }

  base::Result<kv::KVPair> Get(std::string_view key) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    std::string path = PathOf(key);
    Node n;
    int rc = ReadNode((*c)->zh(), path, n);
    if (rc == ZNONODE) {
      return kv::ErrKeyNotFound;
    }
    if (rc != ZOK) {
      return ZKError("get", path, rc);
    }
    // The key is returned as the caller wrote it, not as a path. mzxid changes with each write of
    // the data, and AtomicPut and AtomicDelete later compare it as LastIndex.
    return kv::KVPair{std::string(key), std::move(n.data), uint64_t(n.stat.mzxid)};
  }

  base::Result<bool> Exists(std::string_view key) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    std::string path = PathOf(key);
    Stat st{};
    int rc = zoo_exists((*c)->zh(), path.c_str(), 0, &st);
    // A missing node is an answer here, not a failure.
    if (rc != ZOK && rc != ZNONODE) {
      return ZKError("exists", path, rc);
    }
    return rc == ZOK;
  }

  base::Status Put(std::string_view key, std::string_view value,
                   const kv::WriteOptions& options) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    zhandle_t* zh = (*c)->zh();
    std::string path = PathOf(key);
    // Tested first, so a TTL takes precedence over IsDir.
    if (options.TTL > base::Duration::zero()) {
      return PutWithTTL(zh, path, value, options.TTL);
    }
    if (options.IsDir) {
      int rc = EnsureParents(zh, path, core_->Acl());
      if (rc == ZOK) {
        rc = zoo_create(zh, path.c_str(), nullptr, -1, core_->Acl(), ZOO_PERSISTENT, nullptr, 0);
      }
      // A node that exists already will do, and it keeps its value.
      if (rc != ZOK && rc != ZNODEEXISTS) {
        return ZKError("create", path, rc);
      }
      return base::Ok();
    }
    // ZooKeeper has no "set or create", so each attempt sets, then creates if the node is missing.
    // Another client can delete or create it between the two steps, which leads to the next
    // attempt, up to three in all.
    for (int attempt = 0; attempt < 3; attempt++) {
      Stat st{};
      int rc = zoo_set2(zh, path.c_str(), value.data(), static_cast<int>(value.size()), -1, &st);
      if (rc == ZOK) {
        return base::Ok();
      }
      if (rc != ZNONODE) {
        return ZKError("set", path, rc);
      }
      if ((rc = EnsureParents(zh, path, core_->Acl())) != ZOK) {
        return ZKError("create", path, rc);
      }
      rc = zoo_create(zh, path.c_str(), value.data(), static_cast<int>(value.size()), core_->Acl(),
                      ZOO_PERSISTENT, nullptr, 0);
      if (rc == ZOK) {
        return base::Ok();
      }
      // Someone else created the node first; the next round writes this value over theirs.
      if (rc != ZNODEEXISTS) {
        return ZKError("create", path, rc);
      }
    }
    return base::Errorf("zookeeper: %s keeps changing under the write", path);
  }

  base::Status Delete(std::string_view key) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    std::string path = PathOf(key);
    // The version -1 matches any version. ZooKeeper deletes only nodes without children, so a key
    // with others below it gives an error; DeleteTree is for those.
    int rc = zoo_delete((*c)->zh(), path.c_str(), -1);
    if (rc != ZOK && rc != ZNONODE) {
      return ZKError("delete", path, rc);
    }
    return base::Ok();
  }

  base::Result<std::vector<kv::KVPair>> List(std::string_view directory) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    std::string path = PathOf(directory);
    std::vector<kv::KVPair> pairs;
    // Only nodes below the directory are listed; a value on the directory node itself is not among
    // them.
    int rc = Walk((*c)->zh(), path, "", directory, pairs, 0);
    if (rc == ZNONODE) {
      return kv::ErrKeyNotFound;
    }
    if (rc != ZOK) {
      return ZKError("list", path, rc);
    }
    // A directory that exists but holds no pairs is answered like one that does not exist.
    if (pairs.empty()) {
      return kv::ErrKeyNotFound;
    }
    return Sorted(std::move(pairs));
  }

  base::Status DeleteTree(std::string_view directory) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    std::string path = PathOf(directory);
    // A tree that is missing, or that another client finishes deleting first, counts as deleted.
    int rc = RemoveTree((*c)->zh(), path);
    if (rc != ZOK && rc != ZNONODE) {
      return ZKError("delete", path, rc);
    }
    return base::Ok();
  }

  base::Result<base::Chan<kv::KVPair>> Watch(std::string_view key,
                                             const base::Context& stop) override {
    // The routine runs on after this call returns, so it captures copies: `key` is only a view of
    // the caller's string.
    std::shared_ptr<Core> core = core_;
    std::string k(key);
    return kv::StartWatch<kv::KVPair>(
        core_->routines, stop,
        [core, k](const base::Context& ctx, const std::function<void(kv::KVPair)>& emit) {
          const std::string path = PathOf(k);
          Follow(*core, ctx, [&](Connection& c, uintptr_t trigger) {
            Node n;
            // Reading and watching are one request, so a write after this read fires the trigger.
            // Writes that follow each other faster than the reads are not delivered one by one;
            // the newest value is.
            int rc = ReadNode(c.zh(), path, n, trigger);
            if (rc == ZOK) {
              emit(kv::KVPair{k, std::move(n.data), uint64_t(n.stat.mzxid)});
              return true;
            }
            return rc == ZNONODE && WatchForCreation(c, path, trigger, [&] {
                     // A missing key is delivered as an empty value with index 0.
                     emit(kv::KVPair{k, "", 0});
                   });
          });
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
          const std::string path = PathOf(dir);
          Follow(*core, ctx, [&](Connection& c, uintptr_t trigger) {
            std::vector<kv::KVPair> pairs;
            // Each node in the tree gets a watch on its children and each one below `path` a watch
            // on its data, all with the same trigger. Any change therefore rereads the whole tree
            // and delivers a full list, not a difference.
            int rc = Walk(c.zh(), path, "", dir, pairs, trigger);
            if (rc == ZOK) {
              emit(Sorted(std::move(pairs)));
              return true;
            }
            // A missing directory is delivered as an empty list, where List would return
            // ErrKeyNotFound.
            return rc == ZNONODE && WatchForCreation(c, path, trigger, [&] { emit({}); });
          });
        });
  }

  base::Result<std::unique_ptr<kv::Locker>> NewLock(std::string_view key,
                                                    const kv::LockOptions& options) override {
    // Nothing is sent to the server yet; an unreachable server shows only when Lock is called.
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    return std::unique_ptr<kv::Locker>(new EphemeralLock(core_, std::string(key), options));
  }

  base::Result<kv::KVPair> AtomicPut(std::string_view key, std::string_view value,
                                     const kv::KVPair* previous,
                                     const kv::WriteOptions& options) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    zhandle_t* zh = (*c)->zh();
    std::string path = PathOf(key);
    const int size = static_cast<int>(value.size());
    // No previous pair means that the key must not exist. Creation checks that and writes in one
    // step, so no version is needed.
    if (previous == nullptr) {
      const bool ttl = options.TTL > base::Duration::zero();
      // The second attempt is for the case that the first one only lacked its parents.
      for (int attempt = 0; attempt < 2; attempt++) {
        Stat st{};
        // A node without a TTL must be given -1 here. The stat returned belongs to this very
        // write, so its index can serve as the next `previous`.
        int rc = zoo_create2_ttl(zh, path.c_str(), value.data(), size, core_->Acl(),
                                 ttl ? ZOO_PERSISTENT_WITH_TTL : ZOO_PERSISTENT,
                                 ttl ? TTLMillis(options.TTL) : -1, nullptr, 0, &st);
        if (rc == ZOK) {
          return kv::KVPair{std::string(key), std::string(value), uint64_t(st.mzxid)};
        }
        if (rc == ZNODEEXISTS) {
          return kv::ErrKeyExists;
        }
        // Parents are made only after ZNONODE. `rc` then holds either the creation's own failure
        // or that of EnsureParents, and is reported below in both cases.
        if (rc != ZNONODE || (rc = EnsureParents(zh, path, core_->Acl())) != ZOK) {
          return TTLError(path, rc);
        }
      }
      return base::Errorf("zookeeper: the parents of %s keep going", path);
    }
    // Setting data cannot give an existing node a TTL, so the request is refused rather than its
    // TTL dropped.
    if (options.TTL > base::Duration::zero()) {
      return base::Errorf("zookeeper: a time-to-live on an atomic update: %v",
                          kv::ErrCallNotSupported);
    }
    // Callers know the mzxid, but ZooKeeper makes writes conditional on the version, so one is
    // exchanged for the other. Say the index still matches at version 3: the write then demands
    // version 3, and if another client has written meanwhile the node is at 4 and the write is
    // refused.
    auto version = VersionAt(zh, path, *previous);
    if (!version) {
      return version.error();
    }
    Stat st{};
    int rc = zoo_set2(zh, path.c_str(), value.data(), size, *version, &st);
    if (auto done = Conditioned(rc, "set", path); !done) {
      return done.error();
    }
    return kv::KVPair{std::string(key), std::string(value), uint64_t(st.mzxid)};
  }

  base::Status AtomicDelete(std::string_view key, const kv::KVPair& previous) override {
    auto c = core_->Current();
    if (!c) {
      return c.error();
    }
    zhandle_t* zh = (*c)->zh();
    std::string path = PathOf(key);
    // The same exchange as in AtomicPut: a write between this check and the deletion changes the
    // version, and the deletion is refused.
    auto version = VersionAt(zh, path, previous);
    if (!version) {
      return version.error();
    }
    return Conditioned(zoo_delete(zh, path.c_str(), *version), "delete", path);
  }

  void Close() override {
    // Comes first: once the routines are closed, Current refuses to open another session, and
    // waiting watches and locks are told to stop. A call still under way keeps the old session
    // open through its own share.
    core_->routines.Close();
    std::lock_guard lock(core_->mutex);
    core_->conn.reset();
  }

 private:
  // The node's version when it is still at `previous`; ErrKeyNotFound or ErrKeyModified
  // otherwise.
  static base::Result<int32_t> VersionAt(zhandle_t* zh, const std::string& path,
                                         const kv::KVPair& previous) {
    Stat st{};
    int rc = zoo_exists(zh, path.c_str(), 0, &st);
    if (rc == ZNONODE) {
      return kv::ErrKeyNotFound;
    }
    if (rc != ZOK) {
      return ZKError("exists", path, rc);
    }
    // The index is compared, not the version: a node that was deleted and created again starts
    // over at version 0 but has a new mzxid.
    if (uint64_t(st.mzxid) != previous.LastIndex) {
      return kv::ErrKeyModified;
    }
    return st.version;
  }

  // The outcome of a write made on the condition of a version.
  static base::Status Conditioned(int rc, std::string_view op, const std::string& path) {
    // The node changed after VersionAt looked at it, which is the same outcome for the caller as
    // an index that did not match.
    if (rc == ZBADVERSION) {
      return kv::ErrKeyModified;
    }
    if (rc == ZNONODE) {
      return kv::ErrKeyNotFound;
    }
    if (rc != ZOK) {
      return ZKError(op, path, rc);
    }
    return base::Ok();
  }

  static int64_t TTLMillis(base::Duration ttl) {
    // Rounded up so that a node does not expire early, and at least 1 because a TTL must be
    // positive: 1.5 ms becomes 2, and 0.2 ms becomes 1.
    return std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(ttl).count(), 1);
  }

  // A server without TTL nodes answers "unimplemented": say what it lacks.
  static base::Error TTLError(const std::string& path, int rc) {
    if (rc == ZUNIMPLEMENTED) {
      return base::Errorf(
          "zookeeper: create %s: the server does not accept nodes with a time-to-live "
          "(it needs zookeeper.extendedTypesEnabled=true): %s",
          path, zerror(rc));
    }
    return ZKError("create", path, rc);
  }

  // A TTL node: written again from scratch, since an existing node cannot take a TTL.
  base::Status PutWithTTL(zhandle_t* zh, const std::string& path, std::string_view value,
                          base::Duration ttl) {
    // Each round tries to create the node; if one is in the way, it is deleted and the next round
    // creates again. Other clients can interfere at each step, hence the limit of five.
    for (int attempt = 0; attempt < 5; attempt++) {
      Stat st{};
      int rc =
          zoo_create2_ttl(zh, path.c_str(), value.data(), static_cast<int>(value.size()),
                          core_->Acl(), ZOO_PERSISTENT_WITH_TTL, TTLMillis(ttl), nullptr, 0, &st);
      if (rc == ZOK) {
        return base::Ok();
      }
      if (rc == ZNONODE) {
        if ((rc = EnsureParents(zh, path, core_->Acl())) != ZOK) {
          return ZKError("create", path, rc);
        }
        continue;
      }
      if (rc != ZNODEEXISTS) {
        return TTLError(path, rc);
      }
      rc = zoo_exists(zh, path.c_str(), 0, &st);
      if (rc == ZOK) {
        // Deletes only the version just seen, so a value written in between is not removed
        // unnoticed.
        rc = zoo_delete(zh, path.c_str(), st.version);
      }
      // ZNONODE and ZBADVERSION mean that another client deleted or wrote the node first, and the
      // next round deals with it. A node with children cannot be deleted and ends the call with an
      // error.
      if (rc != ZOK && rc != ZNONODE && rc != ZBADVERSION) {
        return ZKError("delete", path, rc);
      }
    }
    return base::Errorf("zookeeper: %s keeps changing under the write", path);
  }

  static int RemoveTree(zhandle_t* zh, const std::string& path) {
    std::vector<std::string> children;
    // Children go before their parent, since ZooKeeper deletes only nodes without children.
    int rc = ReadChildren(zh, path, children);
    if (rc != ZOK) {
      return rc;
    }
    for (const std::string& name : children) {
      // The server's own tree, which Walk leaves out as well.
      if (path == "/" && name == "zookeeper") {
        continue;
      }
      rc = RemoveTree(zh, ChildOf(path, name));
      if (rc != ZOK && rc != ZNONODE) {
        return rc;
      }
    }
    // The root cannot be deleted; emptying it is all there is to do.
    if (path == "/") {
      return ZOK;
    }
    // If another client adds a child after the listing, the server refuses this deletion and the
    // error goes back to the caller.
    return zoo_delete(zh, path.c_str(), -1);
  }

  // For a node found absent: watches for its creation. True when the watch goes on: `absent`
  // ran, or the node has come meanwhile (then the trigger fires and it is read again).
  static bool WatchForCreation(Connection& c, const std::string& path, uintptr_t trigger,
                               const std::function<void()>& absent) {
    Stat st{};
    // An exists call is used because a get or a listing that fails with ZNONODE leaves no watch
    // behind.
    int rc = zoo_wexists(c.zh(), path.c_str(), Connection::TriggerWatcher,
                         Connection::TriggerContext(trigger), &st);
    if (rc == ZNONODE) {
      absent();
    }
    return rc == ZNONODE || rc == ZOK;
  }

  // Runs `read` (which sets its watches with the trigger it is given and delivers what it read)
  // again after every trigger, on the store's current session, until `ctx` ends or a read
  // fails. A new session (after the old one expired) gets its watches set anew.
  static void Follow(Core& core, const base::Context& ctx,
                     const std::function<bool(Connection&, uintptr_t)>& read) {
    // One channel serves all the sessions that this watch goes through, so the wait below does not
    // depend on which trigger fired.
    base::Chan<base::Unit> fired = base::RingChan<base::Unit>(1);
    std::shared_ptr<Connection> conn;
    uintptr_t trigger = 0;
    while (!ctx.Ended()) {
      // Can wait as long as the store's time-out. If no session comes up in that time, the watch
      // ends here.
      auto c = core.Current(ctx);
      if (!c) {
        break;
      }
      // Triggers and watches belong to one connection, so a new session needs its own trigger.
      // Holding `conn` also keeps the session open while this loop waits on it.
      if (conn != *c) {
        if (conn) {
          conn->DropTrigger(trigger);
        }
        conn = *c;
        trigger = conn->NewTrigger(fired);
      }
      if (!read(*conn, trigger)) {
        break;
      }
      // An ended session wakes the loop as well; Current then supplies a new one and `read`
      // delivers the state anew, even if nothing has changed.
      base::Select()
          .Recv(fired, [](std::optional<base::Unit>) {})
          .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
          .Recv(conn->EndedChan(), [](std::optional<base::Unit>) {})
          .Wait();
    }
    if (conn) {
      // The session lives on for other calls, and watches still set there may fire; without the
      // trigger they do nothing.
      conn->DropTrigger(trigger);
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints,
                               const kv::Config& config) {
  if (endpoints.empty()) {
    return base::NewError("zookeeper: no endpoint given");
  }
  // Refused outright, so that a caller who asked for encryption does not get a plain connection.
  if (config.TLS) {
    return base::Errorf("zookeeper: TLS towards the servers: %v (the client is built without it)",
                        kv::ErrCallNotSupported);
  }
  auto core = std::make_shared<Core>();
  // The client library takes all servers in one string, as in "a:2181,b:2181", and picks among
  // them itself.
  core->hosts = base::strings::Join(endpoints, ",");
  core->timeout = config.Timeout();
  core->auth = Auth{config.Username, config.Password};
  // No session is opened here; the first call does that, so unreachable servers do not make New
  // fail.
  return kv::StorePtr(std::make_shared<Store>(core));
}

void Register() { kv::AddStore(kv::ZK, New); }

}  // namespace clients::zookeeper
