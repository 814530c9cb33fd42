/*
 * Answers a subset of Consul's HTTP API from maps in memory. Serve reads requests from a
 * connection in a loop, picks a branch by path and method, works on State under its mutex and
 * writes the resulting Reply at the end of the pass. Keys change through Set, Remove and
 * Invalidate, which advance one shared index; QueryIndex derives from it the number that blocking
 * queries wait on. Transactions run ApplyTxnOp on a scratch State first. Sessions lapse lazily,
 * when a request calls Expire, and not by a timer.
 */
#include "test/fakeconsul/fake_consul.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/base/uuid.h"
#include "platform/http/core/request.h"
#include "platform/http/core/url.h"

namespace test::fakeconsul {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

// One key. A check-and-set compares against modifyIndex, which moves with each change, while
// createIndex stays as it was when the key was made.
struct Entry {
  std::string value;
  uint64_t createIndex = 0;
  uint64_t modifyIndex = 0;
  // Goes up when a session takes the key, not when the holder acquires it again.
  uint64_t lockIndex = 0;
  uint64_t flags = 0;
  // The id of the session that holds the key; empty when it is not locked.
  std::string session;
};

struct Session {
  std::string id;
  std::string name;
  std::string behavior = "release";
  // Zero means no time limit: Expire passes over such a session.
  base::Duration ttl{0};
  // How long the keys it held refuse a new acquire after the session has ended.
  base::Duration lockDelay = std::chrono::seconds(15);
  Clock::time_point expires;
  uint64_t createIndex = 0;
  uint64_t modifyIndex = 0;
};

struct Reply {
  int status = 200;
  std::string body;
  uint64_t index = 0;  // X-Consul-Index, when not 0
};

}  // namespace

// Shared by the server object and its connections. mu guards the rest except options, which is set
// before the server starts and then read without the lock. The methods below don't lock: the
// caller holds mu, and since the mutex isn't recursive, locking again inside would deadlock.
struct FakeConsul::State {
  Options options;
  mutable std::mutex mu;
  // Starts at 1 because 0 has a meaning of its own: Serve leaves out the index header for it and
  // doesn't wait on a query that gives it.
  uint64_t index = 1;
  uint64_t kvIndex = 1;  // the last change of any key, as the KV table's index
  std::map<std::string, Entry> kv;
  std::map<std::string, uint64_t> tombstones;  // removed keys and the index of the removal
  std::map<std::string, Session> sessions;
  // Until when acquire is refused, by key. A time that has passed has no effect.
  std::map<std::string, Clock::time_point> lockDelays;
  std::vector<std::string> requests;

  // Under mu: ends sessions whose time-to-live has passed.
  void Expire() {
    auto now = Clock::now();
    // Collected first, as Invalidate erases from the map this loop walks.
    std::vector<std::string> expired;
    for (const auto& [id, s] : sessions) {
      if (s.ttl > base::Duration::zero() && now >= s.expires) {
        expired.push_back(id);
      }
    }
    for (const auto& id : expired) {
      Invalidate(id);
    }
  }

  // Under mu: a session ends; the keys it holds are released or removed.
  void Invalidate(const std::string& id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) {
      return;
    }
    // A copy, since the erase destroys the stored session and its behaviour and lock-delay are
    // still needed below.
    Session s = it->second;
    sessions.erase(it);
    // Also collected first: Remove would erase entries under the iterator.
    std::vector<std::string> held;
    for (const auto& [key, e] : kv) {
      if (e.session == id) {
        held.push_back(key);
      }
    }
    for (const auto& key : held) {
      // Set for both behaviours, so a key that is deleted and created again still refuses acquire
      // until the delay has passed.
      if (s.lockDelay > base::Duration::zero()) {
        lockDelays[key] = Clock::now() + s.lockDelay;
      }
      if (s.behavior == "delete") {
        Remove(key);
      } else {
        Entry& e = kv[key];
        e.session.clear();
        // Losing the lock counts as a change of the key: with the index at 7 the key moves to 8,
        // and queries waiting on 7 wake up.
        e.modifyIndex = ++index;
        kvIndex = index;
      }
    }
  }

  // Removing a key that doesn't exist leaves the index alone, so nothing that waits is woken for
  // it.
  void Remove(const std::string& key) {
    if (kv.erase(key) > 0) {
      tombstones[key] = ++index;
      kvIndex = index;
    }
  }

  // Creates or overwrites a key. The session and lockIndex stay as they are, so a write doesn't
  // drop a lock, and flags without a value keep the old ones.
  void Set(const std::string& key, std::string value, std::optional<uint64_t> flags) {
    auto [it, created] = kv.try_emplace(key);
    Entry& e = it->second;
    e.value = std::move(value);
    e.modifyIndex = ++index;
    if (created) {
      e.createIndex = e.modifyIndex;
    }
    if (flags) {
      e.flags = *flags;
    }
    // The key exists again, so its own modifyIndex, which is higher, stands in for the removal.
    tombstones.erase(key);
    kvIndex = index;
  }

  // The index a blocking query on `key` (a prefix with recurse) waits on.
  uint64_t QueryIndex(const std::string& key, bool recurse) const {
    uint64_t max = 0;
    if (!recurse) {
      auto it = kv.find(key);
      // A present key waits on its own changes alone. An absent one falls back to the table's
      // index, which a removal has just raised, so a query waiting on the key notices that it is
      // gone.
      return it != kv.end() ? it->second.modifyIndex : kvIndex;
    }
    // The map is sorted, so the keys with the prefix lie side by side from lower_bound on.
    for (auto it = kv.lower_bound(key); it != kv.end() && it->first.starts_with(key); ++it) {
      max = std::max(max, it->second.modifyIndex);
    }
    // Without the removals the maximum could fall: with a/1 at 5 and a/2 at 7, removing a/2 as
    // change 8 would leave 5, and a query waiting on 7 would sleep on. With them it gets 8.
    for (auto it = tombstones.lower_bound(key);
         it != tombstones.end() && it->first.starts_with(key); ++it) {
      max = std::max(max, it->second);
    }
    return max == 0 ? kvIndex : max;
  }
};

namespace {

// Value is null both for an empty value and when the caller asks for none; Session is present just
// while the key is locked.
json EntryJSON(const std::string& key, const Entry& e, bool withValue = true) {
  json j;
  j["LockIndex"] = e.lockIndex;
  j["Key"] = key;
  j["Flags"] = e.flags;
  if (withValue && !e.value.empty()) {
    j["Value"] = base::base64::StdEncoding.EncodeToString(e.value);
  } else {
    j["Value"] = nullptr;
  }
  if (!e.session.empty()) {
    j["Session"] = e.session;
  }
  j["CreateIndex"] = e.createIndex;
  j["ModifyIndex"] = e.modifyIndex;
  return j;
}

json SessionJSON(const Session& s) {
  json j;
  j["ID"] = s.id;
  j["Name"] = s.name;
  j["Node"] = "fake-consul";
  // The plain count of base::Duration, the same unit in which DurationField reads an integer.
  j["LockDelay"] = s.lockDelay.count();
  j["Behavior"] = s.behavior;
  j["TTL"] = s.ttl > base::Duration::zero() ? base::FormatDuration(s.ttl) : "";
  j["NodeChecks"] = json::array({"serfHealth"});
  j["ServiceChecks"] = nullptr;
  j["CreateIndex"] = s.createIndex;
  j["ModifyIndex"] = s.modifyIndex;
  return j;
}

// Gives nothing both when the parameter is absent and when stoull throws, for want of digits or on
// overflow; callers choose the default.
std::optional<uint64_t> Uint(const http::Values& q, std::string_view name) {
  if (!q.Has(name)) {
    return std::nullopt;
  }
  try {
    return std::stoull(q.Get(name));
  } catch (...) {
    return std::nullopt;
  }
}

// Takes a text such as "15s" or an integer count of base::Duration. Other JSON types, fractions
// included, give nothing, which session creation turns into a 400.
std::optional<base::Duration> DurationField(const json& j) {
  if (j.is_string()) {
    auto d = base::ParseDuration(j.get<std::string>());
    if (d) {
      return *d;
    }
    return std::nullopt;
  }
  if (j.is_number_integer()) {
    return base::Duration(j.get<int64_t>());
  }
  return std::nullopt;
}

Reply Text(int status, std::string body) { return Reply{status, std::move(body), 0}; }
Reply Bool(bool v) { return Reply{200, v ? "true" : "false", 0}; }

// An empty Username turns the check off. Otherwise the header is put into an http::Request so that
// its BasicAuth does the decoding.
bool Authorized(const Options& o, const httptest::ParsedRequest& r) {
  if (o.Username.empty()) {
    return true;
  }
  http::Request req;
  req.Header.Set("Authorization", r.Get("Authorization"));
  auto creds = req.BasicAuth();
  return creds && creds->first == o.Username && creds->second == o.Password;
}

// One transaction operation, applied to `s`; an error text when it fails.
std::optional<std::string> ApplyTxnOp(FakeConsul::State& s, const json& op, json& result) {
  if (!op.contains("KV")) {
    return "only KV operations are supported";
  }
  const json& kv = op["KV"];
  std::string verb = kv.value("Verb", "");
  std::string key = kv.value("Key", "");
  std::string value;
  if (kv.contains("Value") && kv["Value"].is_string()) {
    auto v = base::base64::StdEncoding.DecodeString(kv["Value"].get<std::string>());
    if (!v) {
      return "invalid value";
    }
    value = *v;
  }
  uint64_t index = kv.value("Index", uint64_t{0});
  auto it = s.kv.find(key);
  if (verb == "get") {
    if (it == s.kv.end()) {
      return base::Sprintf("key %q doesn't exist", key);
    }
    result = json{{"KV", EntryJSON(key, it->second)}};
    return std::nullopt;
  }
  if (verb == "set" || verb == "cas") {
    if (verb == "cas") {
      // Index 0 means "create only"; another value must equal the key's modifyIndex. For a key
      // last changed at 7, 7 succeeds while 0 and 6 fail.
      bool ok = index == 0 ? it == s.kv.end() : it != s.kv.end() && it->second.modifyIndex == index;
      if (!ok) {
        return base::Sprintf("failed to set key %q, index is stale", key);
      }
    }
    s.Set(key, value, std::nullopt);
    result = json{{"KV", EntryJSON(key, s.kv[key], false)}};
    return std::nullopt;
  }
  if (verb == "delete") {
    s.Remove(key);
    // Serve skips a null result, so a delete adds nothing to Results. Deleting an absent key
    // succeeds too.
    result = nullptr;
    return std::nullopt;
  }
  return base::Sprintf("unknown KV verb %q", verb);
}

}  // namespace

FakeConsul::FakeConsul(Options options) : state_(std::make_shared<State>()) {
  // Must come before the server is made, since a request may read the options as soon as it
  // exists.
  state_->options = std::move(options);
  server_ = std::make_unique<httptest::Backend>(
      [this](httptest::BackendConn& c) -> httptest::Task<void> { return Serve(c); });
}

// Ends the server while state_ still exists: its handler captures this, and Serve starts by
// reading state_.
FakeConsul::~FakeConsul() { server_.reset(); }

std::vector<std::string> FakeConsul::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

httptest::Task<void> FakeConsul::Serve(httptest::BackendConn& c) {
  // A reference of its own, so the state lives as long as this coroutine does.
  std::shared_ptr<State> st = state_;
  while (true) {
    auto req = co_await c.ReadRequest();
    if (!req) {
      co_return;
    }
    auto u = http::ParseRequestURI(req->Target);
    if (!u) {
      co_return;
    }
    http::Values q = u->Query();
    const std::string path = u->Path;
    {
      // Recorded before the authorisation check, so refused requests show up in Requests() too.
      // The scope frees the lock that the branches below take again.
      std::lock_guard lock(st->mu);
      st->requests.push_back(req->Method + " " + req->Target);
    }
    Reply reply;
    if (!Authorized(st->options, *req)) {
      reply = Text(401, "Unauthorized");
    } else if (path.starts_with("/v1/kv/")) {
      std::string key = path.substr(7);
      bool recurse = q.Has("recurse");
      if (req->Method == "GET") {
        // Blocking query: wait for the index to pass the one given, or for the wait time.
        auto wanted = Uint(q, "index").value_or(0);
        base::Duration wait = std::chrono::minutes(5);
        if (q.Has("wait")) {
          if (auto d = base::ParseDuration(q.Get("wait")); d) {
            // A wait of 15m is cut to 10m; a text that doesn't parse leaves the 5 minutes.
            wait = std::min<base::Duration>(*d, std::chrono::minutes(10));
          }
        }
        auto deadline = Clock::now() + wait;
        // Without an index, or with 0, the query is answered at once.
        while (wanted > 0) {
          {
            // Held for the check alone. Kept across the sleep, it would block the very requests
            // that could change the key.
            std::lock_guard lock(st->mu);
            st->Expire();
            if (st->QueryIndex(key, recurse) > wanted) {
              break;
            }
          }
          if (Clock::now() >= deadline) {
            break;
          }
          // Polling also ends sessions that lapse meanwhile, as Expire runs on each pass, so a
          // lost lock wakes the query without another request.
          co_await c.Sleep(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(st->mu);
        st->Expire();
        // Read under the same lock as the entries, so the index sent belongs to the body sent.
        reply.index = st->QueryIndex(key, recurse);
        json out = json::array();
        if (recurse) {
          for (auto it = st->kv.lower_bound(key); it != st->kv.end() && it->first.starts_with(key);
               ++it) {
            out.push_back(EntryJSON(it->first, it->second));
          }
        } else if (auto it = st->kv.find(key); it != st->kv.end()) {
          out.push_back(EntryJSON(key, it->second));
        }
        // A 404 still carries the index, so a client can block on a key until it appears.
        if (out.empty()) {
          reply.status = 404;
        } else {
          reply.body = out.dump();
        }
      } else if (req->Method == "PUT") {
        std::lock_guard lock(st->mu);
        st->Expire();
        auto it = st->kv.find(key);
        auto flags = Uint(q, "flags");
        if (q.Has("cas")) {
          auto cas = Uint(q, "cas").value_or(0);
          bool ok =
              cas == 0 ? it == st->kv.end() : it != st->kv.end() && it->second.modifyIndex == cas;
          if (ok) {
            st->Set(key, req->Body, flags);
          }
          reply = Bool(ok);
        } else if (q.Has("acquire")) {
          std::string id = q.Get("acquire");
          auto delay = st->lockDelays.find(key);
          // The order decides the answer: an unknown session is an error, while a key held by
          // another session or under lock-delay is a plain false.
          if (!st->sessions.contains(id)) {
            reply = Text(500, base::Sprintf("invalid session %q", id));
          } else if (it != st->kv.end() && !it->second.session.empty() &&
                     it->second.session != id) {
            reply = Bool(false);
          } else if (delay != st->lockDelays.end() && Clock::now() < delay->second) {
            reply = Bool(false);
          } else {
            // Read before the session is overwritten below. A first acquire takes lockIndex from 0
            // to 1, a repeat by the holder leaves 1, and one after a release makes it 2.
            bool wasHeld = it != st->kv.end() && it->second.session == id;
            st->Set(key, req->Body, flags);
            Entry& e = st->kv[key];
            e.session = id;
            if (!wasHeld) {
              e.lockIndex++;
            }
            reply = Bool(true);
          }
        } else if (q.Has("release")) {
          std::string id = q.Get("release");
          if (it == st->kv.end() || it->second.session != id) {
            reply = Bool(false);
          } else {
            // A release stores the request body as the new value and raises modifyIndex. It starts
            // no lock-delay; that is for sessions that end.
            st->Set(key, req->Body, flags);
            st->kv[key].session.clear();
            reply = Bool(true);
          }
        } else {
          // A plain write succeeds on a locked key too: locks are advisory, and the holder keeps
          // its lock.
          st->Set(key, req->Body, flags);
          reply = Bool(true);
        }
      } else if (req->Method == "DELETE") {
        std::lock_guard lock(st->mu);
        st->Expire();
        if (recurse) {
          std::vector<std::string> keys;
          for (auto it = st->kv.lower_bound(key); it != st->kv.end() && it->first.starts_with(key);
               ++it) {
            keys.push_back(it->first);
          }
          for (const auto& k : keys) {
            st->Remove(k);
          }
          reply = Bool(true);
        } else if (q.Has("cas")) {
          auto it = st->kv.find(key);
          bool ok = it != st->kv.end() && it->second.modifyIndex == Uint(q, "cas").value_or(0);
          if (ok) {
            st->Remove(key);
          }
          reply = Bool(ok);
        } else {
          st->Remove(key);
          reply = Bool(true);
        }
      } else {
        reply = Text(405, "method not allowed");
      }
    } else if (path == "/v1/txn" && req->Method == "PUT") {
      // With exceptions off, a malformed body gives a discarded value, which is not an array and
      // so ends in the 400 below.
      json ops = json::parse(req->Body, nullptr, false);
      std::lock_guard lock(st->mu);
      st->Expire();
      if (!ops.is_array()) {
        reply = Text(400, "Failed to parse body");
      } else {
        // All or nothing: the operations run on a copy that replaces the state only if all
        // succeed.
        State scratch;
        // Copies just what Set and Remove change. An operation that touched sessions or
        // lock-delays would need those copied here and moved back below as well.
        scratch.index = st->index;
        scratch.kvIndex = st->kvIndex;
        scratch.kv = st->kv;
        scratch.tombstones = st->tombstones;
        json results = json::array();
        json errors = json::array();
        for (size_t i = 0; i < ops.size(); i++) {
          json result;
          if (auto err = ApplyTxnOp(scratch, ops[i], result)) {
            errors.push_back(json{{"OpIndex", i}, {"What", *err}});
            // The first failure ends the run, so Errors holds one entry.
            break;
          }
          if (!result.is_null()) {
            results.push_back(result);
          }
        }
        if (errors.empty()) {
          st->index = scratch.index;
          st->kvIndex = scratch.kvIndex;
          st->kv = std::move(scratch.kv);
          st->tombstones = std::move(scratch.tombstones);
          reply.body = json{{"Results", results}, {"Errors", nullptr}}.dump();
        } else {
          reply.status = 409;
          reply.body = json{{"Results", nullptr}, {"Errors", errors}}.dump();
        }
        reply.index = st->index;
      }
    } else if (path == "/v1/session/create" && req->Method == "PUT") {
      // An empty body is a valid request for a session with the defaults.
      json body = req->Body.empty() ? json::object() : json::parse(req->Body, nullptr, false);
      std::lock_guard lock(st->mu);
      Session s;
      s.id = base::NewUUID();
      bool bad = !body.is_object();
      if (!bad) {
        s.name = body.value("Name", "");
        s.behavior = body.value("Behavior", "release");
        if (body.contains("TTL") && !(body["TTL"].is_string() && body["TTL"] == "")) {
          auto ttl = DurationField(body["TTL"]);
          bad = !ttl;
          s.ttl = ttl.value_or(base::Duration::zero());
        }
        if (body.contains("LockDelay")) {
          auto d = DurationField(body["LockDelay"]);
          bad = bad || !d;
          s.lockDelay = d.value_or(base::Duration::zero());
        }
      }
      if (bad) {
        reply = Text(400, "Request decode failed");
      } else if (s.behavior != "release" && s.behavior != "delete") {
        reply = Text(500, base::Sprintf("Invalid Behavior setting '%s'", s.behavior));
      } else if (s.ttl != base::Duration::zero() &&
                 (s.ttl < st->options.MinSessionTTL || s.ttl > std::chrono::hours(24))) {
        reply = Text(
            500, base::Sprintf("Invalid Session TTL '%d', must be between [%v=%v]", s.ttl.count(),
                               st->options.MinSessionTTL, std::chrono::hours(24)));
      } else {
        // Advances the shared index but not kvIndex, as no key has changed.
        s.createIndex = s.modifyIndex = ++st->index;
        s.expires = Clock::now() + s.ttl;
        st->sessions[s.id] = s;
        reply.body = json{{"ID", s.id}}.dump();
      }
    } else if (path.starts_with("/v1/session/renew/") && req->Method == "PUT") {
      std::string id = path.substr(18);
      std::lock_guard lock(st->mu);
      // Runs before the lookup, so a session whose time has passed gets 404 and can't be revived.
      st->Expire();
      auto it = st->sessions.find(id);
      if (it == st->sessions.end()) {
        reply = Text(404, base::Sprintf("Session id '%s' not found", id));
      } else {
        it->second.expires = Clock::now() + it->second.ttl;
        reply.body = json::array({SessionJSON(it->second)}).dump();
      }
    } else if (path.starts_with("/v1/session/destroy/") && req->Method == "PUT") {
      std::lock_guard lock(st->mu);
      // Ends the session just as a lapse does, lock-delay included; an unknown id changes nothing
      // and still gets true.
      st->Invalidate(path.substr(20));
      reply = Bool(true);
    } else {
      reply = Text(404, "Not found");
    }

    std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", reply.status,
                                     reply.status == 200   ? "OK"
                                     : reply.status == 404 ? "Not Found"
                                     : reply.status == 409 ? "Conflict"
                                     : reply.status == 401 ? "Unauthorized"
                                                           : "Error");
    bool isJSON = reply.status == 200 || reply.status == 409;
    head += isJSON ? "Content-Type: application/json\r\n"
                   : "Content-Type: text/plain; charset=utf-8\r\n";
    if (reply.index > 0) {
      head += base::Sprintf(
          "X-Consul-Index: %d\r\nX-Consul-Knownleader: true\r\n"
          "X-Consul-Lastcontact: 0\r\n",
          reply.index);
    }
    // The length marks where the body ends, which a client needs to reuse the connection.
    head += base::Sprintf("Content-Length: %d\r\n\r\n", reply.body.size());
    auto w = co_await c.Write(head + reply.body);
    if (!w || !req->KeepAlive) {
      co_return;
    }
  }
}

}  // namespace test::fakeconsul
