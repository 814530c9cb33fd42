/*
 * Stores key-value pairs in etcd by turning each store call into HTTP requests under /v2/keys and
 * each JSON answer into a Reply. Store and TTLLock share one Core, and their requests all go
 * through Core::Keys, which separates a failed call (an error result) from an answer in which etcd
 * itself reports an error (Reply::errorCode). Watches and lock waits build on Core::WaitEvent:
 * they remember the index after the last event seen and poll from there, so changes made between
 * two polls are still found. Closing the store closes the shared routines, which also ends a Lock
 * call that is still waiting.
 */
#include "platform/clients/etcdv2/etcdv2.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"
#include "platform/clients/kv/httpapi/httpapi.h"
#include "platform/clients/kv/keys.h"
#include "platform/clients/kv/routines.h"
#include "platform/http/core/url.h"

namespace clients::etcdv2 {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long one long poll may wait before it is sent again (from the same index, so nothing is
// missed).
constexpr base::Duration kWatchWait = 5min;

// etcd's error codes that callers tell apart.
constexpr int kKeyNotFound = 100;
constexpr int kCompareFailed = 101;
constexpr int kNotFile = 102;
constexpr int kNodeExist = 105;
constexpr int kEventIndexCleared = 401;

// A key or directory as etcd describes it. Keys in here are absolute, with a leading slash,
// whatever spelling the caller used; nodes holds the children of a directory.
struct Node {
  std::string key;
  std::string value;
  bool dir = false;
  uint64_t modifiedIndex = 0;
  std::vector<Node> nodes;
};

// What etcd answered. On an error node stays empty, errorCode and error are set, and errorIndex
// holds the index from the body; etcdIndex is read from the header in both cases.
struct Reply {
  uint64_t etcdIndex = 0;  // X-Etcd-Index: the store's index when the answer was made
  std::string action;
  Node node;
  int errorCode = 0;  // 0: success
  base::Error error;
  uint64_t errorIndex = 0;
};

// Copies a JSON node and, by recursion, its children. Absent fields take the defaults given here.
// The reference from emplace_back stays valid during the recursive call, because that call appends
// only to the child's own list.
void ParseNode(const json& j, Node& n) {
  n.key = j.value("key", "");
  n.value = j.value("value", "");
  n.dir = j.value("dir", false);
  n.modifiedIndex = j.value("modifiedIndex", uint64_t{0});
  if (j.contains("nodes") && j["nodes"].is_array()) {
    for (const json& c : j["nodes"]) {
      if (c.is_object()) {
        ParseNode(c, n.nodes.emplace_back());
      }
    }
  }
}

// Surrounding slashes are trimmed so that "/a/b", "a/b" and "a/b/" all give "/v2/keys/a/b".
std::string KeyPath(std::string_view key) {
  return "/v2/keys/" + std::string(kv::TrimSlashes(key));
}

// Rounds up to whole seconds and never below one: 1500ms gives "2" and 0 gives "1". Rounding down
// would let a key lapse earlier than asked.
std::string TTLSeconds(base::Duration ttl) {
  auto s = std::chrono::ceil<std::chrono::seconds>(ttl).count();
  return std::to_string(std::max<int64_t>(s, 1));
}

// The state shared by the store, its locks and its watches. They hold it through a shared_ptr, so
// a lock or a running watch can keep using it after the Store object is gone.
struct Core {
  std::shared_ptr<kv::httpapi::Client> api;
  kv::Routines routines;
  // Lock keys this store holds, with their TTL: a Put of such a key by its holder keeps the
  // TTL, so that the lock still lapses when the holder goes away.
  std::mutex mutex;
  std::map<std::string, base::Duration, std::less<>> heldTTLs;

  // Looks the key up in its trimmed form, the same form SetHeld stores, so a Put of "/a/b/" finds
  // a lock taken on "a/b".
  std::optional<base::Duration> HeldTTL(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = heldTTLs.find(kv::TrimSlashes(key));
    return it == heldTTLs.end() ? std::nullopt : std::make_optional(it->second);
  }
  // Records the TTL of a held lock, or forgets the key when ttl is nullopt. Erasing an absent key
  // does nothing, so both Unlock and the end of the keeper may clear the same entry.
  void SetHeld(std::string_view key, std::optional<base::Duration> ttl) {
    std::lock_guard lock(mutex);
    if (ttl) {
      heldTTLs[std::string(kv::TrimSlashes(key))] = *ttl;
    } else {
      heldTTLs.erase(std::string(kv::TrimSlashes(key)));
    }
  }

  // One call of the keys API; an answer of etcd's own (success or error) is a Reply.
  base::Result<Reply> Keys(std::string_view method, std::string_view key, const http::Values& query,
                           const http::Values* form = nullptr, base::Context ctx = {},
                           base::Duration timeout = {}) {
    kv::httpapi::Call c;
    c.Method = std::string(method);
    c.Path = KeyPath(key);
    c.RawQuery = query.Encode();
    if (form != nullptr) {
      c.Body = form->Encode();
      c.ContentType = "application/x-www-form-urlencoded";
    }
    c.Ctx = std::move(ctx);
    c.Timeout = timeout;
    auto a = api->Do(c);
    if (!a) {
      return a.error();
    }
    // Parsing without exceptions yields a discarded value for malformed text. That is no object,
    // so an answer such as a proxy's HTML page ends in the error below.
    json j = json::parse(a->Body, nullptr, false);
    if (!j.is_object()) {
      return base::Errorf("etcd: %s %s: unexpected answer %d: %s", method, c.Path, a->StatusCode,
                          base::strings::TrimSpace(a->Body));
    }
    Reply r;
    r.etcdIndex = 0;
    // Builds the number digit by digit, "41" giving 4 and then 41. A missing header leaves 0, and
    // characters other than digits are skipped.
    for (char ch : a->Header.Get("X-Etcd-Index")) {
      r.etcdIndex = ch >= '0' && ch <= '9' ? r.etcdIndex * 10 + uint64_t(ch - '0') : r.etcdIndex;
    }
    if (j.contains("errorCode")) {
      r.errorCode = j.value("errorCode", -1);
      r.errorIndex = j.value("index", uint64_t{0});
      // A missing key becomes the error value shared by the key-value back-ends, so callers can
      // hand r->error on as it is. Other codes keep etcd's message, cause and number in the text.
      r.error = r.errorCode == kKeyNotFound
                    ? kv::ErrKeyNotFound
                    : base::Errorf("etcd: %s (%s) [%d]", j.value("message", ""),
                                   j.value("cause", ""), r.errorCode);
      return r;
    }
    r.action = j.value("action", "");
    if (j.contains("node") && j["node"].is_object()) {
      ParseNode(j["node"], r.node);
    }
    return r;
  }

  // The pairs below a directory, sorted, and the store's index of the answer.
  base::Result<std::pair<std::vector<kv::KVPair>, uint64_t>> ListTree(std::string_view directory) {
    http::Values q;
    q.Set("recursive", "true");
    q.Set("sorted", "true");
    auto r = Keys("GET", directory, q);
    if (!r) {
      return r.error();
    }
    std::vector<kv::KVPair> pairs;
    // A missing directory is an empty list here, not an error, so that WatchTree can start before
    // the directory exists. The index then comes from the error body.
    if (r->errorCode == kKeyNotFound) {
      return std::make_pair(std::move(pairs), r->errorIndex);
    }
    if (r->errorCode != 0) {
      return r->error;
    }
    std::string trimmed(kv::TrimSlashes(directory));
    // The trailing slash keeps siblings out: "a/b" gives "/a/b/", which "/a/bc" does not start
    // with. The root is just "/".
    std::string prefix = trimmed.empty() ? "/" : "/" + trimmed + "/";
    // Walks the tree depth first and keeps only the leaves; directories themselves yield no pair.
    // KeyBelow puts the rest of the key below the directory as the caller spelled it.
    std::function<void(const Node&)> flatten = [&](const Node& n) {
      for (const Node& c : n.nodes) {
        if (c.dir) {
          flatten(c);
        } else if (c.key.starts_with(prefix)) {
          pairs.push_back(kv::KVPair{kv::KeyBelow(directory, c.key.substr(prefix.size())), c.value,
                                     c.modifiedIndex});
        }
      }
    };
    if (r->node.dir) {
      flatten(r->node);
    }
    // Sorting again is needed because etcd orders the nodes within each directory, not the full
    // paths. Directory "a" comes before key "a-b" there, which would put "a/x" first, yet "a-b"
    // sorts before "a/x" as a string.
    std::sort(pairs.begin(), pairs.end(),
              [](const kv::KVPair& a, const kv::KVPair& b) { return a.Key < b.Key; });
    return std::make_pair(std::move(pairs), r->etcdIndex);
  }

  // Waits for the first event at or after `index` on the key (or below it); nullopt when the
  // poll ran its time without one. Reply::errorCode kEventIndexCleared when etcd no longer
  // holds that index.
  base::Result<std::optional<Reply>> WaitEvent(std::string_view key, bool recursive, uint64_t index,
                                               const base::Context& ctx, base::Duration wait) {
    http::Values q;
    q.Set("wait", "true");
    q.Set("waitIndex", std::to_string(index));
    if (recursive) {
      q.Set("recursive", "true");
    }
    auto r = Keys("GET", key, q, nullptr, ctx, wait);
    if (!r) {
      // Running out of time counts as "no event yet" only while the caller's context is alive.
      // Once that has ended the error goes back, so that loops stop instead of polling again.
      if (!ctx.Ended() && r.error().Is(&base::kDeadlineExceeded)) {
        return std::nullopt;
      }
      return r.error();
    }
    // A cleared index is passed on as a Reply, because callers recover from it by reading the
    // current state again; other etcd errors end the wait.
    if (r->errorCode != 0 && r->errorCode != kEventIndexCleared) {
      return r->error;
    }
    return std::make_optional(std::move(*r));
  }
};

// The v2 API carries values in JSON strings, where bytes that are not UTF-8 would come back
// replaced: refuse them rather than store something else.
base::Status CheckText(std::string_view key, std::string_view value) {
  if (!base::utf8::Valid(value)) {
    return base::Errorf("etcd: the value of %q is not UTF-8 text, which the v2 API cannot carry",
                        key);
  }
  return base::Ok();
}

// These actions mean that the key is gone: deleted, run out of its TTL, or deleted under a
// condition. Watches report them as an empty pair and locks treat them as the key being free or
// lost.
bool IsRemoval(std::string_view action) {
  return action == "delete" || action == "expire" || action == "compareAndDelete";
}

// A lock held by whoever creates the key. Creation with prevExist=false lets one contender win,
// and a keeper routine then renews the TTL and watches for loss. locked_ stays set when the lock
// is lost, so Unlock has to be called before Lock can be used again.
class TTLLock final : public kv::Locker {
 public:
  TTLLock(std::shared_ptr<Core> core, std::string key, kv::LockOptions options)
      : core_(std::move(core)),
        key_(std::move(key)),
        options_(kv::WithDefaults(std::move(options))) {}
  ~TTLLock() override { (void)Unlock(); }

  base::Result<base::Chan<base::Unit>> Lock(const base::Context& stop) override {
    if (locked_) {
      return base::NewError("etcd: the lock is held already");
    }
    if (auto st = CheckText(key_, options_.Value); !st) {
      return st.error();
    }
    // Joins the caller's stop with the closing of the store, so that either one ends the wait for
    // the lock.
    kv::BoundContext bound(stop, core_->routines.Closed());
    uint64_t index = 0;
    while (true) {
      http::Values q;
      q.Set("prevExist", "false");
      http::Values form;
      form.Set("value", options_.Value);
      form.Set("ttl", TTLSeconds(options_.TTL));
      auto r = core_->Keys("PUT", key_, q, &form, bound.Ctx());
      if (!r) {
        // When the wait was ended on purpose, the context's reason is returned rather than the
        // transport error that the interrupted request produced.
        return bound.Ctx().Ended() ? bound.Ctx().Err().value_or(r.error()) : r.error();
      }
      if (r->errorCode == 0) {
        // The index of the creation. Keep waits from the one after it, so it does not take the
        // lock's own creation for a change.
        index = r->node.modifiedIndex;
        break;
      }
      if (r->errorCode != kNodeExist) {
        return r->error;
      }
      // Held by another: wait until the key goes (its holder unlocks or stops renewing).
      uint64_t from = r->errorIndex + 1;
      // Waiting starts just after the index of the refused PUT. If that was 41, the poll asks for
      // 42 onwards, and a removal that happens before the poll arrives is still delivered. Events
      // that leave the key in place, such as a new value, only move the index on.
      while (true) {
        auto e = core_->WaitEvent(key_, false, from, bound.Ctx(), options_.TTL);
        if (bound.Ctx().Ended()) {
          return bound.Ctx().Err().value_or(kv::ErrStoreClosed);
        }
        if (!e) {
          return e.error();
        }
        // A poll that ran out of time and a cleared index also lead to a new PUT: both leave it
        // open whether the key still exists, and the PUT settles that.
        if (!*e || (*e)->errorCode == kEventIndexCleared || IsRemoval((*e)->action)) {
          break;  // try again
        }
        from = (*e)->node.modifiedIndex + 1;
      }
    }
    locked_ = true;
    core_->SetHeld(key_, options_.TTL);
    return keeper_.Start(core_->routines, [core = core_, key = key_, options = options_,
                                           index](const base::Context& held) {
      Keep(*core, key, options, held, index);
      core->SetHeld(key, std::nullopt);
    });
  }

  base::Status Unlock() override {
    if (!locked_) {
      return base::Ok();
    }
    // Cleared before the request, so a second Unlock does nothing. If the DELETE below fails, the
    // key is no longer renewed and lapses with its TTL.
    locked_ = false;
    keeper_.Stop();
    core_->SetHeld(key_, std::nullopt);
    http::Values q;
    // Deletes only while the key still holds this lock's value, so a key since taken by a holder
    // with another value is left alone.
    q.Set("prevValue", options_.Value);
    auto r = core_->Keys("DELETE", key_, q);
    if (!r) {
      return r.error();
    }
    return base::Ok();  // a lock already lost is no failure to release
  }

 private:
  // Refreshes the key's TTL at half of it until released; lost when the key goes or holds
  // another value.
  static void Keep(Core& core, const std::string& key, const kv::LockOptions& options,
                   const base::Context& held, uint64_t index) {
    auto lastRefresh = Clock::now();
    while (!held.Ended()) {
      // Waiting at most half the TTL leaves time to refresh before the key lapses. With a TTL of
      // 20s, a quiet poll returns after 10s and the refresh below follows at once.
      auto e = core.WaitEvent(key, false, index + 1, held, options.TTL / 2);
      if (held.Ended()) {
        return;
      }
      if (e && *e && (*e)->errorCode == 0) {
        if (IsRemoval((*e)->action) || (*e)->node.value != options.Value) {
          return;
        }
        index = (*e)->node.modifiedIndex;
      } else if (e && *e) {
        index = (*e)->etcdIndex;  // the index was cleared: go on from now
      } else if (!e && Clock::now() - lastRefresh >= options.TTL) {
        return;  // etcd stayed out of reach for longer than the lock lives
      } else if (!e) {
        // A failed poll may return immediately; the pause keeps the loop from spinning while etcd
        // cannot be reached.
        held.WaitFor(1s);
      }
      // Once RenewLock has ended, refreshes stop but the watching goes on, so the routine still
      // notices when the key expires and ends then.
      if (!options.RenewLock.Ended() && Clock::now() - lastRefresh >= options.TTL / 2) {
        http::Values q;
        // A refresh extends the TTL without changing the value or waking watchers, so contenders
        // polling this key are not disturbed. prevValue makes it fail if another value was put
        // there, even when the event for that was missed.
        q.Set("refresh", "true");
        q.Set("prevExist", "true");
        q.Set("prevValue", options.Value);
        http::Values form;
        form.Set("ttl", TTLSeconds(options.TTL));
        auto r = core.Keys("PUT", key, q, &form, held);
        if (r && r->errorCode != 0) {
          return;  // gone, or taken over
        }
        // After a transport failure lastRefresh keeps its old time, so the next round tries again
        // and the time out of reach keeps counting towards the TTL.
        if (r) {
          lastRefresh = Clock::now();
        }
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::string key_;
  kv::LockOptions options_;
  bool locked_ = false;
  kv::LockKeeper keeper_;
};

// Maps the store interface onto the keys API. Values that are written pass CheckText first, and
// the LastIndex of a returned pair is the node's modifiedIndex, which AtomicPut and AtomicDelete
// send back as prevIndex.
class Store final : public kv::Store {
 public:
  explicit Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Store() override { Close(); }

  base::Result<kv::KVPair> Get(std::string_view key) override {
    auto r = core_->Keys("GET", key, {});
    if (!r) {
      return r.error();
    }
    if (r->errorCode != 0) {
      return r->error;
    }
    return kv::KVPair{std::string(key), r->node.value, r->node.modifiedIndex};
  }

  base::Result<bool> Exists(std::string_view key) override {
    auto r = core_->Keys("GET", key, {});
    if (!r) {
      return r.error();
    }
    if (r->errorCode == kKeyNotFound) {
      return false;
    }
    if (r->errorCode != 0) {
      return r->error;
    }
    return true;
  }

  base::Status Put(std::string_view key, std::string_view value,
                   const kv::WriteOptions& options) override {
    if (auto st = CheckText(key, value); !st) {
      return st;
    }
    http::Values q, form;
    if (options.IsDir) {
      q.Set("dir", "true");
      // Without this condition a PUT could replace an existing key by a directory. The price is a
      // kNodeExist answer for a directory that is already there, which is sorted out below.
      q.Set("prevExist", "false");
    } else {
      form.Set("value", value);
    }
    // A PUT without ttl would make the key permanent, so a held lock key gets its lock's TTL
    // again. A TTL given by the caller takes precedence.
    std::optional<base::Duration> ttl = core_->HeldTTL(key);
    if (options.TTL > base::Duration::zero()) {
      ttl = options.TTL;
    }
    if (ttl) {
      form.Set("ttl", TTLSeconds(*ttl));
    }
    auto r = core_->Keys("PUT", key, q, &form);
    if (!r) {
      return r.error();
    }
    if (options.IsDir && r->errorCode == kNodeExist) {
      auto existing = core_->Keys("GET", key, {});
      if (existing && existing->errorCode == 0 && existing->node.dir) {
        return base::Ok();  // the directory is there already
      }
    }
    if (r->errorCode != 0) {
      return r->error;
    }
    return base::Ok();
  }

  base::Status Delete(std::string_view key) override {
    auto r = core_->Keys("DELETE", key, {});
    // etcd refuses a plain DELETE of a directory. The second attempt with dir=true removes an
    // empty one; a directory with children stays and its error is returned. A key that is already
    // missing counts as deleted.
    if (r && r->errorCode == kNotFile) {
      http::Values q;
      q.Set("dir", "true");
      r = core_->Keys("DELETE", key, q);
    }
    if (!r) {
      return r.error();
    }
    if (r->errorCode != 0 && r->errorCode != kKeyNotFound) {
      return r->error;
    }
    return base::Ok();
  }

  base::Result<std::vector<kv::KVPair>> List(std::string_view directory) override {
    auto l = core_->ListTree(directory);
    if (!l) {
      return l.error();
    }
    // A missing directory, an empty one and a path that names a plain key all end up here, since
    // ListTree gives no pairs for any of them.
    if (l->first.empty()) {
      return kv::ErrKeyNotFound;
    }
    return std::move(l->first);
  }

  base::Status DeleteTree(std::string_view directory) override {
    http::Values q;
    q.Set("recursive", "true");
    auto r = core_->Keys("DELETE", directory, q);
    if (!r) {
      return r.error();
    }
    if (r->errorCode != 0 && r->errorCode != kKeyNotFound) {
      return r->error;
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
          uint64_t index = 0;  // the next event wanted; 0: read the key first
          while (!ctx.Ended()) {
            // The pair sent when the key does not exist or was removed: empty value and index 0.
            kv::KVPair pair{k, "", 0};
            if (index == 0) {
              auto r = core->Keys("GET", k, {}, nullptr, ctx);
              if (!r || (r->errorCode != 0 && r->errorCode != kKeyNotFound)) {
                return;
              }
              if (r->errorCode == 0) {
                pair = kv::KVPair{k, r->node.value, r->node.modifiedIndex};
              }
              // Continues right after the state just read: an answer made at index 41 leads to a
              // wait from 42. For a missing key the index comes from the error body.
              index = (r->errorCode == 0 ? r->etcdIndex : r->errorIndex) + 1;
            } else {
              auto e = core->WaitEvent(k, false, index, ctx, kWatchWait);
              if (!e) {
                return;
              }
              if (!*e) {
                continue;
              }
              if ((*e)->errorCode == kEventIndexCleared) {
                // etcd has dropped the events from this index on, so the loop reads the key afresh
                // and emits its current state; changes in between are not replayed.
                index = 0;
                continue;
              }
              index = (*e)->node.modifiedIndex + 1;
              if (!IsRemoval((*e)->action)) {
                pair = kv::KVPair{k, (*e)->node.value, (*e)->node.modifiedIndex};
              }
            }
            emit(std::move(pair));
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
          // Starts as true so that the first round sends the present content before any waiting.
          bool changed = true;
          uint64_t index = 0;
          while (!ctx.Ended()) {
            if (changed) {
              auto l = core->ListTree(dir);
              if (!l) {
                return;
              }
              // The list may already include events later than the one that caused it. With an
              // event at 42 and a list made at 45, the next wait starts at 46 instead of listing
              // again for 43 to 45.
              index = std::max(index, l->second + 1);
              emit(std::move(l->first));
            }
            auto e = core->WaitEvent(dir, true, index, ctx, kWatchWait);
            if (!e) {
              return;
            }
            // A poll without an event skips the listing. A cleared index counts as a change: it
            // leaves index alone here and the new listing moves it forward.
            changed = e->has_value();
            if (changed && (*e)->errorCode == 0) {
              index = (*e)->node.modifiedIndex + 1;
            }
          }
        });
  }

  base::Result<std::unique_ptr<kv::Locker>> NewLock(std::string_view key,
                                                    const kv::LockOptions& options) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    return std::unique_ptr<kv::Locker>(new TTLLock(core_, std::string(key), options));
  }

  base::Result<kv::KVPair> AtomicPut(std::string_view key, std::string_view value,
                                     const kv::KVPair* previous,
                                     const kv::WriteOptions& options) override {
    if (auto st = CheckText(key, value); !st) {
      return st.error();
    }
    http::Values q, form;
    // No previous pair means that the key must not exist yet; otherwise it must still be at the
    // index the caller read. A key that has vanished meanwhile gives ErrKeyNotFound through the
    // default case.
    if (previous == nullptr) {
      q.Set("prevExist", "false");
    } else {
      q.Set("prevIndex", std::to_string(previous->LastIndex));
    }
    form.Set("value", value);
    if (options.TTL > base::Duration::zero()) {
      form.Set("ttl", TTLSeconds(options.TTL));
    }
    auto r = core_->Keys("PUT", key, q, &form);
    if (!r) {
      return r.error();
    }
    switch (r->errorCode) {
      case 0:
        return kv::KVPair{std::string(key), r->node.value, r->node.modifiedIndex};
      case kNodeExist:
        return kv::ErrKeyExists;
      case kCompareFailed:
        return kv::ErrKeyModified;
      default:
        return r->error;
    }
  }

  base::Status AtomicDelete(std::string_view key, const kv::KVPair& previous) override {
    http::Values q;
    q.Set("prevIndex", std::to_string(previous.LastIndex));
    auto r = core_->Keys("DELETE", key, q);
    if (!r) {
      return r.error();
    }
    if (r->errorCode == kCompareFailed) {
      return kv::ErrKeyModified;
    }
    // Unlike Delete, a missing key is an error here, because the pair the caller expected is not
    // there.
    if (r->errorCode != 0) {
      return r->error;
    }
    return base::Ok();
  }

  void Close() override { core_->routines.Close(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints,
                               const kv::Config& config) {
  // The core comes first because the HTTP client is given the closing context of its routines.
  auto core = std::make_shared<Core>();
  auto api = kv::httpapi::Client::New(endpoints, config, core->routines.Closed());
  if (!api) {
    return base::Errorf("etcd: %v", api.error());
  }
  core->api = *api;
  return kv::StorePtr(std::make_shared<Store>(core));
}

void Register() { kv::AddStore(kv::ETCD, New); }

}  // namespace clients::etcdv2
