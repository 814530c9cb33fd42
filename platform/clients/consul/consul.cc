/*
 * Turns the key-value store interface into HTTP calls to a Consul agent. New builds one Core,
 * holding the HTTP client and the background threads, which the Store shares with its locks and
 * watches, so it lives until the last of them lets go. Watches and lock keepers loop over
 * Core::Read, handing the index of one answer to the next call, which then blocks until something
 * newer exists. Locks and keys with a time-to-live rest on sessions; a session whose key could not
 * be taken is destroyed again rather than left to lapse. Closing the store closes the shared
 * routines.
 */
#include "platform/clients/consul/consul.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/consul/catalog.h"
#include "platform/clients/kv/httpapi/httpapi.h"
#include "platform/clients/kv/keys.h"
#include "platform/clients/kv/routines.h"
#include "platform/http/core/url.h"

namespace clients::consul {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using kv::httpapi::Answer;
using kv::httpapi::Call;

// How long one blocking query may wait on the agent (the agent adds up to 1/16 of it).
constexpr base::Duration kWatchWait = 5min;

// One decoded row of a KV answer. modifyIndex becomes KVPair::LastIndex, which the atomic calls
// send back as their condition; an empty session means that no session holds the key.
struct Entry {
  std::string key;
  std::string value;
  uint64_t modifyIndex = 0;
  std::string session;
};

// Only leading slashes go: "/a/b" becomes "a/b", while the slash at the end of "a/" stays and is
// part of the key.
std::string WireKey(std::string_view key) { return std::string(base::strings::TrimLeft(key, "/")); }

// The key prefix a directory stands for: its keys start with it.
std::string DirPrefix(std::string_view directory) {
  // "/a/b/" gives "a/b/", and the closing slash keeps "a/bc" from counting as a key of "a/b". The
  // root, "" or "/", gives an empty prefix, which every key starts with.
  std::string dir(kv::TrimSlashes(directory));
  return dir.empty() ? dir : dir + "/";
}

// The agent's own text goes into the message, since a refusal such as a bad session time-to-live
// is explained only there.
base::Error Unexpected(const Call& c, const Answer& a) {
  return base::Errorf("consul: %s %s: unexpected answer %d: %s", c.Method, c.Path, a.StatusCode,
                      base::strings::TrimSpace(a.Body));
}

// Decodes the JSON array of a KV answer. One unreadable row fails the whole answer, so callers
// never work on a partial list, and on success there is exactly one entry for each row.
base::Result<std::vector<Entry>> ParseEntries(const std::string& body) {
  // With exceptions off, broken JSON comes back as a discarded value, which is not an array and so
  // ends in the error below.
  json j = json::parse(body, nullptr, false);
  if (!j.is_array()) {
    return base::Errorf("consul: cannot read the KV answer %q", body);
  }
  std::vector<Entry> out;
  for (const json& e : j) {
    if (!e.is_object() || !e.contains("Key") || !e["Key"].is_string()) {
      return base::Errorf("consul: cannot read the KV answer %q", body);
    }
    Entry entry;
    entry.key = e["Key"].get<std::string>();
    entry.modifyIndex = e.value("ModifyIndex", uint64_t{0});
    if (e.contains("Session") && e["Session"].is_string()) {
      entry.session = e["Session"].get<std::string>();
    }
    // Values travel as base64, so "aGk=" is stored as "hi". Consul sends null for an empty value;
    // the entry then keeps its empty string.
    if (e.contains("Value") && e["Value"].is_string()) {
      auto v = base::base64::StdEncoding.DecodeString(e["Value"].get<std::string>());
      if (!v) {
        return base::Errorf("consul: value of %q: %v", entry.key, v.error());
      }
      entry.value = std::move(*v);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The index to pass to the next Read so that it waits for a newer state.
uint64_t IndexOf(const Answer& a) { return ParseIndex(a.Header.Get("X-Consul-Index")); }

// What the stores share with their locks and watches: the agent and the threads.
struct Core {
  std::shared_ptr<kv::httpapi::Client> api;
  kv::Routines routines;

  base::Result<Answer> Do(const Call& c) { return api->Do(c); }

  // A call whose answer must be "true" (or "false", which is reported as such).
  base::Result<bool> DoBool(Call c) {
    auto a = Do(c);
    if (!a) {
      return a.error();
    }
    if (a->StatusCode != 200) {
      return Unexpected(c, *a);
    }
    // Only the two exact words count once the white space around them is trimmed. An empty or
    // other body is an error, so a false always comes from the agent itself.
    std::string_view body = base::strings::TrimSpace(a->Body);
    if (body != "true" && body != "false") {
      return Unexpected(c, *a);
    }
    return body == "true";
  }

  // The entries of a key (or, with recurse, below a prefix); empty when absent.
  base::Result<std::pair<std::vector<Entry>, uint64_t>> Read(const std::string& wireKey,
                                                             bool recurse, uint64_t waitIndex,
                                                             const base::Context& ctx,
                                                             base::Duration wait) {
    Call c;
    c.Path = "/v1/kv/" + wireKey;
    http::Values q;
    if (recurse) {
      q.Set("recurse", "");
    }
    // Index 0 makes a plain read that answers at once and ignores wait. From 1 on, the agent holds
    // the request until the index moves past the given one or wait runs out.
    if (waitIndex > 0) {
      q.Set("index", std::to_string(waitIndex));
      q.Set("wait", base::FormatDuration(wait));
      // The client has to outlast the agent's longest hold, or quiet watches would end in
      // timeouts: for a wait of 300 s that is 300 + 18.75 + 10, about 329 s.
      c.Timeout = wait + wait / 16 + 10s;
    }
    c.RawQuery = q.Encode();
    c.Ctx = ctx;
    auto a = Do(c);
    if (!a) {
      return a.error();
    }
    // An absent key is a normal state and not an error. Its index is passed on too, so that a
    // watch can block until the key appears.
    if (a->StatusCode == 404) {
      return std::make_pair(std::vector<Entry>{}, IndexOf(*a));
    }
    if (a->StatusCode != 200) {
      return Unexpected(c, *a);
    }
    auto entries = ParseEntries(a->Body);
    if (!entries) {
      return entries.error();
    }
    return std::make_pair(std::move(*entries), IndexOf(*a));
  }

  // Returns the id of a new session. The behaviour decides what becomes of the keys it holds when
  // it ends: "release" frees them, "delete" removes them.
  base::Result<std::string> CreateSession(std::string_view name, base::Duration ttl,
                                          std::string_view behavior) {
    Call c;
    c.Method = "PUT";
    c.Path = "/v1/session/create";
    c.ContentType = "application/json";
    // Without an explicit "0s", Consul applies a lock-delay of its own, during which a key whose
    // session was invalidated cannot be acquired by anyone.
    c.Body = json{
        {"Name", name},
        {"TTL", base::FormatDuration(ttl)},
        {"Behavior", behavior},
        {"LockDelay",
         "0s"}}.dump();
    auto a = Do(c);
    if (!a) {
      return a.error();
    }
    if (a->StatusCode != 200) {
      return Unexpected(c, *a);
    }
    json j = json::parse(a->Body, nullptr, false);
    if (!j.is_object() || !j.contains("ID") || !j["ID"].is_string()) {
      return Unexpected(c, *a);
    }
    return j["ID"].get<std::string>();
  }

  // Whether the session still exists.
  base::Result<bool> RenewSession(const std::string& id) {
    Call c;
    c.Method = "PUT";
    c.Path = "/v1/session/renew/" + id;
    auto a = Do(c);
    if (!a) {
      return a.error();
    }
    // A missing session is an answer and not a failure: Keep gives the lock up on false, but goes
    // on trying after an error.
    if (a->StatusCode == 404) {
      return false;
    }
    if (a->StatusCode != 200) {
      return Unexpected(c, *a);
    }
    return true;
  }

  // Best effort: if the call fails, the session still ends by its time-to-live, because nobody
  // renews it any more.
  void DestroySession(const std::string& id) {
    Call c;
    c.Method = "PUT";
    c.Path = "/v1/session/destroy/" + id;
    (void)Do(c);
  }

  // PUT with acquire or release of a session.
  base::Result<bool> PutSession(const std::string& wireKey, std::string_view value,
                                std::string_view op, const std::string& session) {
    // The operation is the name of the query parameter, as in "acquire=<session id>", and the body
    // becomes the key's value. A false from acquire means that the key could not be taken, which
    // callers handle as contention and not as an error.
    Call c;
    c.Method = "PUT";
    c.Path = "/v1/kv/" + wireKey;
    http::Values q;
    q.Set(op, session);
    c.RawQuery = q.Encode();
    c.Body = std::string(value);
    return DoBool(c);
  }
};

// A lock on one key, held by a session of its own. Lock creates the session and acquires the key
// with it, then keeper_ runs Keep in the background until Unlock or loss. session_ is set only
// between a successful Lock and the next Unlock, and that is how both methods know the state.
class SessionLock final : public kv::Locker {
 public:
  SessionLock(std::shared_ptr<Core> core, std::string key, kv::LockOptions options)
      : core_(std::move(core)),
        key_(WireKey(key)),
        options_(kv::WithDefaults(std::move(options))) {}
  // Dropping the object gives the lock up; an error has nowhere to go here.
  ~SessionLock() override { (void)Unlock(); }

  base::Result<base::Chan<base::Unit>> Lock(const base::Context& stop) override {
    // A lost lock leaves session_ set as well, so the holder has to call Unlock before it can lock
    // again.
    if (!session_.empty()) {
      return base::NewError("consul: the lock is held already");
    }
    auto session = core_->CreateSession("kv-lock", options_.TTL, "release");
    if (!session) {
      return session.error();
    }
    // Waiting ends when the caller's context ends or when the store is closed, whichever comes
    // first.
    kv::BoundContext bound(stop, core_->routines.Closed());
    auto lastRenew = Clock::now();
    while (true) {
      // The acquire is the only step that decides who gets the lock. The reads below merely choose
      // when to try again, so a change between them and the next attempt does no harm.
      auto got = core_->PutSession(key_, options_.Value, "acquire", *session);
      if (!got) {
        core_->DestroySession(*session);
        return got.error();
      }
      if (*got) {
        break;
      }
      // Held by another session: wait for the key to change, renewing ours meanwhile.
      auto held = core_->Read(key_, false, 0, bound.Ctx(), {});
      // The first read only fetches the current index and the holder. The second blocks on that
      // index, so a release that happens between the two is noticed at once.
      if (held && !held->first.empty() && !held->first[0].session.empty()) {
        // Half the time-to-live at most, so that the loop is back in time to renew: with 20 s it
        // waits about 10 s and renews well before the session lapses.
        held = core_->Read(key_, false, held->second, bound.Ctx(), options_.TTL / 2);
      } else if (held) {
        bound.Ctx().WaitFor(100ms);  // free, yet refused (a lock-delay): try again shortly
      }
      // Checked before the read's own error, because a cancelled read fails too and the caller
      // should learn why the waiting ended.
      if (bound.Ctx().Ended()) {
        core_->DestroySession(*session);
        return bound.Ctx().Err().value_or(kv::ErrStoreClosed);
      }
      if (!held) {
        core_->DestroySession(*session);
        return held.error();
      }
      if (Clock::now() - lastRenew >= options_.TTL / 2) {
        (void)core_->RenewSession(*session);
        lastRenew = Clock::now();
      }
    }
    // Set only now, so that each failed exit above leaves the object unlocked and ready for
    // another Lock. The keeper gets copies and a shared core, and needs nothing of this object.
    session_ = *session;
    return keeper_.Start(
        core_->routines,
        [core = core_, key = key_, id = session_, options = options_,
         lastRenew](const base::Context& held) { Keep(*core, key, id, options, held, lastRenew); });
  }

  base::Status Unlock() override {
    // Unlocking twice, or without a lock, does nothing; the destructor relies on this.
    if (session_.empty()) {
      return base::Ok();
    }
    // The keeper stops first; otherwise it would see the key lose its session and take the release
    // for a loss.
    keeper_.Stop();
    std::string id;
    // Cleared before the calls, so the object counts as unlocked even if the release fails.
    id.swap(session_);
    auto released = core_->PutSession(key_, options_.Value, "release", id);
    // Destroyed whatever the release answered: as the session has the "release" behaviour, its end
    // also frees a key that the call above could not release.
    core_->DestroySession(id);
    if (!released) {
      return released.error();
    }
    return base::Ok();
  }

 private:
  // Renews the session at half its time-to-live until released or lost; the lock is lost when
  // the key is no longer held by the session or the session is gone.
  static void Keep(Core& core, const std::string& key, const std::string& id,
                   const kv::LockOptions& options, const base::Context& held,
                   Clock::time_point lastRenew) {
    // Index 0 makes the first read answer at once, so a lock lost right after the acquire is
    // noticed without waiting.
    uint64_t index = 0;
    while (!held.Ended()) {
      auto r = core.Read(key, false, index, held, options.TTL / 2);
      // Stopping cancels the read, whose error must not be judged as an unreachable agent.
      if (held.Ended()) {
        return;
      }
      if (r) {
        // A deleted key counts as lost, just like one that another session holds or that nobody
        // holds.
        if (r->first.empty() || r->first[0].session != id) {
          return;
        }
        // Never 0, since that would turn the next read into one that does not wait, and the loop
        // would spin.
        index = std::max<uint64_t>(r->second, 1);
      } else if (Clock::now() - lastRenew >= options.TTL) {
        return;  // the agent stayed out of reach for longer than the lock lives
      } else {
        // A failing agent may answer at once, so this pause keeps the retries apart.
        held.WaitFor(1s);
      }
      // Once RenewLock has ended, renewing stops but the watching goes on: the session lapses by
      // itself, and the read above then shows the loss.
      if (!options.RenewLock.Ended() && Clock::now() - lastRenew >= options.TTL / 2) {
        auto renewed = core.RenewSession(id);
        if (renewed && !*renewed) {
          return;
        }
        // A failed renewal leaves lastRenew alone, so the next round tries again and the time out
        // of reach is counted from the last success.
        if (renewed) {
          lastRenew = Clock::now();
        }
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::string key_;
  kv::LockOptions options_;
  std::string session_;
  kv::LockKeeper keeper_;
};

// The store itself holds nothing but the shared core. Locks and watches take their own pointer to
// it and do not depend on this object's lifetime.
class Store final : public kv::Store {
 public:
  explicit Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Store() override { Close(); }

  base::Result<kv::KVPair> Get(std::string_view key) override {
    auto r = core_->Read(WireKey(key), false, 0, {}, {});
    if (!r) {
      return r.error();
    }
    if (r->first.empty()) {
      return kv::ErrKeyNotFound;
    }
    const Entry& e = r->first[0];
    // The pair carries the caller's spelling of the key: Get("/a") reads "a" on the wire and
    // answers "/a".
    return kv::KVPair{std::string(key), e.value, e.modifyIndex};
  }

  base::Result<bool> Exists(std::string_view key) override { return kv::ExistsFrom(Get(key)); }

  base::Status Put(std::string_view key, std::string_view value,
                   const kv::WriteOptions& options) override {
    // A zero or negative time-to-live means a plain write without a session.
    if (options.TTL > base::Duration::zero()) {
      return PutWithTTL(WireKey(key), value, options.TTL);
    }
    Call c;
    c.Method = "PUT";
    c.Path = "/v1/kv/" + WireKey(key);
    c.Body = std::string(value);
    auto ok = core_->DoBool(c);
    if (!ok) {
      return ok.error();
    }
    // The agent can answer 200 with false; without this check the caller would believe the value
    // was written.
    if (!*ok) {
      return base::Errorf("consul: writing %q was refused", key);
    }
    return base::Ok();
  }

  // Only a failed call is reported. Consul answers true for an absent key as well, so deleting
  // twice is no error.
  base::Status Delete(std::string_view key) override {
    Call c;
    c.Method = "DELETE";
    c.Path = "/v1/kv/" + WireKey(key);
    auto ok = core_->DoBool(c);
    if (!ok) {
      return ok.error();
    }
    return base::Ok();
  }

  base::Result<std::vector<kv::KVPair>> List(std::string_view directory) override {
    auto l = ReadTree(directory, 0, {}, {});
    if (!l) {
      return l.error();
    }
    // A directory that holds nothing but its own marker key counts as not found too, because
    // ReadTree drops the marker.
    if (l->first.empty()) {
      return kv::ErrKeyNotFound;
    }
    return std::move(l->first);
  }

  base::Status DeleteTree(std::string_view directory) override {
    std::string prefix = DirPrefix(directory);
    // Two calls: the first removes everything below "a/", the second the key "a" itself, which the
    // prefix with its slash does not cover. They are not atomic, so a failure of the second leaves
    // the tree already gone.
    for (bool recurse : {true, false}) {
      Call c;
      c.Method = "DELETE";
      c.Path = "/v1/kv/" + (recurse ? prefix : std::string(kv::TrimSlashes(directory)));
      c.RawQuery = recurse ? "recurse=" : "";
      // For the root there is no key of that name to delete, and the first call has covered all
      // keys already.
      if (!recurse && c.Path == "/v1/kv/") {
        break;
      }
      auto ok = core_->DoBool(c);
      if (!ok) {
        return ok.error();
      }
    }
    return base::Ok();
  }

  base::Result<base::Chan<kv::KVPair>> Watch(std::string_view key,
                                             const base::Context& stop) override {
    // The thread outlives this call, so it gets its own strings and core instead of the caller's
    // views or this.
    std::shared_ptr<Core> core = core_;
    std::string callerKey(key), wire = WireKey(key);
    return kv::StartWatch<kv::KVPair>(
        core_->routines, stop,
        [core, callerKey, wire](const base::Context& ctx,
                                const std::function<void(kv::KVPair)>& emit) {
          uint64_t index = 0;
          while (!ctx.Ended()) {
            auto r = core->Read(wire, false, index, ctx, kWatchWait);
            // A failed read ends the watch; there is no retry here, and a caller who wants to go
            // on has to start a new one.
            if (!r) {
              return;
            }
            // An index that went backwards, say from 50 to 12, means the agent's state was reset,
            // so the watch starts over with a read that does not wait. Otherwise at least 1 is
            // kept, as 0 would stop the next read from blocking.
            index = r->second < index ? 0 : std::max<uint64_t>(r->second, 1);
            // An absent or deleted key is emitted as an empty value with LastIndex 0, which tells
            // it apart from a key that exists with an empty value.
            kv::KVPair pair{callerKey, "", 0};
            if (!r->first.empty()) {
              pair.Value = r->first[0].value;
              pair.LastIndex = r->first[0].modifyIndex;
            }
            emit(std::move(pair));
          }
        });
  }

  base::Result<base::Chan<std::vector<kv::KVPair>>> WatchTree(std::string_view directory,
                                                              const base::Context& stop) override {
    std::string dir(directory);
    std::shared_ptr<Core> core = core_;
    return kv::StartWatch<std::vector<kv::KVPair>>(
        core_->routines, stop,
        [core, dir](const base::Context& ctx,
                    const std::function<void(std::vector<kv::KVPair>)>& emit) {
          uint64_t index = 0;
          while (!ctx.Ended()) {
            auto r = ReadTree(*core, dir, index, ctx, kWatchWait);
            if (!r) {
              return;
            }
            // The same rule as in Watch. Unlike List, an empty directory is emitted as an empty
            // list and not as an error.
            index = r->second < index ? 0 : std::max<uint64_t>(r->second, 1);
            emit(std::move(r->first));
          }
        });
  }

  base::Result<std::unique_ptr<kv::Locker>> NewLock(std::string_view key,
                                                    const kv::LockOptions& options) override {
    if (core_->routines.IsClosed()) {
      return kv::ErrStoreClosed;
    }
    return std::unique_ptr<kv::Locker>(new SessionLock(core_, std::string(key), options));
  }

  base::Result<kv::KVPair> AtomicPut(std::string_view key, std::string_view value,
                                     const kv::KVPair* previous,
                                     const kv::WriteOptions& options) override {
    if (options.TTL > base::Duration::zero()) {
      return base::Errorf("consul: an atomic put with a time-to-live: %v", kv::ErrCallNotSupported);
    }
    std::string wire = WireKey(key);
    // The write and the read run in one transaction, so the value and index returned are those of
    // this write, even if another client writes right after it.
    json ops = json::array();
    // Index 0 makes "cas" succeed only if the key does not exist yet; any other index must equal
    // the key's current one.
    ops.push_back({{"KV",
                    {{"Verb", "cas"},
                     {"Key", wire},
                     {"Value", base::base64::StdEncoding.EncodeToString(value)},
                     {"Index", previous != nullptr ? previous->LastIndex : 0}}}});
    ops.push_back({{"KV", {{"Verb", "get"}, {"Key", wire}}}});
    Call c;
    c.Method = "PUT";
    c.Path = "/v1/txn";
    c.ContentType = "application/json";
    c.Body = ops.dump();
    auto a = core_->Do(c);
    if (!a) {
      return a.error();
    }
    // Consul answers 409 when the transaction was rolled back, here because the condition did not
    // hold.
    if (a->StatusCode == 409) {
      if (previous == nullptr) {
        return kv::ErrKeyExists;
      }
      return ConditionFailed(key);
    }
    json j = json::parse(a->Body, nullptr, false);
    // A missing "Results" reads as null on this mutable object and fails the array test. Two
    // results are needed, since the second one, from the "get", is used below.
    if (a->StatusCode != 200 || !j.is_object() || !j["Results"].is_array() ||
        j["Results"].size() < 2) {
      return Unexpected(c, *a);
    }
    // Wrapped in an array of one, so that the KV decoder can be reused; if it succeeds, there is
    // exactly one entry, which makes the [0] below valid.
    auto entries = ParseEntries(json::array({j["Results"][1]["KV"]}).dump());
    if (!entries) {
      return entries.error();
    }
    return kv::KVPair{std::string(key), (*entries)[0].value, (*entries)[0].modifyIndex};
  }

  base::Status AtomicDelete(std::string_view key, const kv::KVPair& previous) override {
    Call c;
    c.Method = "DELETE";
    c.Path = "/v1/kv/" + WireKey(key);
    c.RawQuery = "cas=" + std::to_string(previous.LastIndex);
    auto ok = core_->DoBool(c);
    if (!ok) {
      return ok.error();
    }
    // False means the key's index is no longer the one in previous, so nothing was deleted.
    if (!*ok) {
      return ConditionFailed(key);
    }
    return base::Ok();
  }

  void Close() override { core_->routines.Close(); }

 private:
  // A failed condition: the key is gone, or it changed.
  base::Error ConditionFailed(std::string_view key) {
    // This read comes after the refusal and sees the key as it is now, which may differ from the
    // moment of the check. If it fails for a reason other than a missing key, the answer is still
    // ErrKeyModified.
    auto now = Get(key);
    if (!now && now.error().Is(&kv::kKeyNotFound)) {
      return kv::ErrKeyNotFound;
    }
    return kv::ErrKeyModified;
  }

  base::Result<std::pair<std::vector<kv::KVPair>, uint64_t>> ReadTree(std::string_view directory,
                                                                      uint64_t index,
                                                                      const base::Context& ctx,
                                                                      base::Duration wait) {
    return ReadTree(*core_, directory, index, ctx, wait);
  }

  // Static, so that a watch thread can call it with the core alone.
  static base::Result<std::pair<std::vector<kv::KVPair>, uint64_t>> ReadTree(
      Core& core, std::string_view directory, uint64_t index, const base::Context& ctx,
      base::Duration wait) {
    std::string prefix = DirPrefix(directory);
    auto r = core.Read(prefix, true, index, ctx, wait);
    if (!r) {
      return r.error();
    }
    std::vector<kv::KVPair> pairs;
    for (Entry& e : r->first) {
      if (e.key == prefix || !e.key.starts_with(prefix)) {
        continue;  // the directory's own marker
      }
      // Below directory "a" the key "a/b/c" leaves "b/c", which KeyBelow joins to the caller's
      // spelling of the directory.
      pairs.push_back(kv::KVPair{kv::KeyBelow(directory, e.key.substr(prefix.size())),
                                 std::move(e.value), e.modifyIndex});
    }
    return std::make_pair(std::move(pairs), r->second);
  }

  // Consul keys have no time-to-live of their own: a session with one, which removes the key
  // when it lapses, holds the key instead.
  base::Status PutWithTTL(const std::string& wire, std::string_view value, base::Duration ttl) {
    auto session = core_->CreateSession("kv-ttl", ttl, "delete");
    if (!session) {
      return session.error();
    }
    // Several rounds, because another client can take the key between the release below and the
    // next acquire.
    for (int attempt = 0; attempt < 3; attempt++) {
      auto got = core_->PutSession(wire, value, "acquire", *session);
      if (!got) {
        core_->DestroySession(*session);
        return got.error();
      }
      if (*got) {
        // The session is left alive on purpose: nobody renews it, and when it lapses it takes the
        // key along.
        return base::Ok();
      }
      // Another session holds the key (an earlier put with a time-to-live, or a lock): take
      // the key from it.
      auto held = core_->Read(wire, false, 0, {}, {});
      // Consul releases a key only for the session that holds it, so the holder's id is sent and
      // not ours. An earlier time-to-live session then lapses without deleting the key, which it
      // no longer holds.
      if (held && !held->first.empty() && !held->first[0].session.empty()) {
        (void)core_->PutSession(wire, value, "release", held->first[0].session);
      }
    }
    core_->DestroySession(*session);
    return base::Errorf("consul: %q stays held by another session", wire);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints,
                               const kv::Config& config) {
  // The core comes first because the client needs its closed context. Its api stays null until the
  // assignment below, and no store sees the core before that.
  auto core = std::make_shared<Core>();
  auto api = kv::httpapi::Client::New(endpoints, config, core->routines.Closed());
  if (!api) {
    return base::Errorf("consul: %v", api.error());
  }
  core->api = *api;
  return kv::StorePtr(std::make_shared<Store>(core));
}

void Register() { kv::AddStore(kv::CONSUL, New); }

}  // namespace clients::consul
