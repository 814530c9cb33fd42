/*
 * Turns API answers into typed objects and errors, and keeps in-memory caches in step with the
 * server. An Informer's Run thread fetches a list through RESTClient, swaps it in with Replace and
 * then feeds watch events to Apply; both change the cache under mu_ and call the handlers after
 * releasing it. A second thread, when a resync period is set, replays the cache to the same
 * handlers. Server failures and cache misses share one error form, which IsNotFound and the choice
 * to relist depend on.
 */
#include "platform/clients/kubernetes/client.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"
#include "platform/clients/kubernetes/objects_json.h"

namespace kubernetes {

const base::ErrorIdentity kAPIError{"kubernetes API error"};

namespace {

using nlohmann::json;

base::Error APIError(const APIStatus& st) {
  base::Error err(
      st.Message.empty() ? base::Sprintf("the server answered %d", st.Code) : st.Message,
      &kAPIError);
  err.WithCode(st.Code);
  return err;
}

// Takes only fields of the expected JSON type, so a body that is not an object yields just the
// fallback `code`. An ERROR event passes 0 and gets 410 when its object holds "code": 410.
APIStatus StatusOf(const json& j, int code) {
  APIStatus st;
  st.Code = code;
  if (j.is_object()) {
    if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) {
      st.Code = it->get<int>();
    }
    if (auto it = j.find("reason"); it != j.end() && it->is_string()) {
      st.Reason = it->get<std::string>();
    }
    if (auto it = j.find("message"); it != j.end() && it->is_string()) {
      st.Message = it->get<std::string>();
    }
  }
  return st;
}

base::Error StatusErrorOf(const apiclient::Response& res) {
  json j = json::parse(res.Body, nullptr, false);
  APIStatus st = StatusOf(j, res.StatusCode);
  // The HTTP status overrides the body's code, because Run compares the error's code with 410.
  st.Code = res.StatusCode;
  if (st.Message.empty()) {
    st.Message = apiclient::StatusError(res).Message();
  }
  base::Error err = APIError(st);
  // A 404 without a reason, such as one with a plain text body, still counts as not found; a 404
  // with another reason does not.
  if (st.Reason == "NotFound" || (st.Reason.empty() && res.StatusCode == 404)) {
    err.WithCause(base::Error("NotFound"));
  }
  return err;
}

std::string Key(std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(ns.size() + name.size() + 1);
  k.append(ns).append("/").append(name);
  return k;
}

std::string KeyOf(const Object& o) {
  const auto& m = MetaOf(o);
  return Key(m.Namespace, m.Name);
}

template <class T>
Object Share(T&& v) {
  return Object(std::make_shared<const std::decay_t<T>>(std::forward<T>(v)));
}

}  // namespace

base::Error ResponseError(const apiclient::Response& res) { return StatusErrorOf(res); }

// Indexes by the enumerator's value, so the names must stay in the order of Kind and a new kind
// needs an entry.
std::string_view KindName(Kind kind) {
  static constexpr std::string_view names[] = {"Ingress", "Service", "Endpoints", "Secret"};
  return names[static_cast<int>(kind)];
}

base::Error NotFoundError(Kind kind, std::string_view ns, std::string_view name) {
  std::string resource = kind == Kind::Ingress     ? "ingress.extensions"
                         : kind == Kind::Service   ? "service"
                         : kind == Kind::Endpoints ? "endpoints"
                                                   : "secret";
  base::Error err(base::Sprintf("%s %q not found", resource, Key(ns, name)), &kAPIError);
  err.WithCode(404);
  err.WithCause(base::Error("NotFound"));
  return err;
}

// Looks at the cause and not at the code. NotFoundError and StatusErrorOf set the same identity
// and cause, so a cache miss and a server's answer test alike.
bool IsNotFound(const base::Error& err) {
  return err.Identity() == &kAPIError && err.Cause() != nullptr &&
         err.Cause()->Message() == "NotFound";
}

namespace {

base::Result<Object> DecodeObjectValue(Kind kind, const json& j) {
  auto wrap = [](auto r) -> base::Result<Object> {
    if (!r) {
      return r.error();
    }
    return Share(std::move(*r));
  };
  switch (kind) {
    case Kind::Ingress:
      return wrap(internal::DecodeIngressValue(j));
    case Kind::Service:
      return wrap(internal::DecodeServiceValue(j));
    case Kind::Endpoints:
      return wrap(internal::DecodeEndpointsValue(j));
    case Kind::Secret:
      return wrap(internal::DecodeSecretValue(j));
  }
  return base::NewError("unknown kind");
}

}  // namespace

base::Result<Object> DecodeObject(Kind kind, std::string_view text) {
  return DecodeObjectValue(kind, json::parse(text, nullptr, false));
}

base::Result<WatchEvent> DecodeWatchEvent(Kind kind, std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::NewError("watch event: not a JSON object");
  }
  WatchEvent ev;
  if (auto it = j.find("type"); it != j.end() && it->is_string()) {
    ev.Type = it->get<std::string>();
  }
  auto obj = j.find("object");
  if (ev.Type.empty() || obj == j.end() || !obj->is_object()) {
    return base::NewError("watch event: no type or object");
  }
  if (ev.Type == "ERROR") {
    ev.Status = StatusOf(*obj, 0);
    return ev;
  }
  // Read from the raw JSON, so that a BOOKMARK, which is never decoded into an Item, still moves
  // the watch's version on.
  if (auto meta = obj->find("metadata"); meta != obj->end() && meta->is_object()) {
    if (auto rv = meta->find("resourceVersion"); rv != meta->end() && rv->is_string()) {
      ev.ResourceVersion = rv->get<std::string>();
    }
  }
  if (ev.Type == "BOOKMARK") {
    return ev;
  }
  if (ev.Type != "ADDED" && ev.Type != "MODIFIED" && ev.Type != "DELETED") {
    return base::Errorf("watch event: unknown type %q", ev.Type);
  }
  auto item = DecodeObjectValue(kind, *obj);
  if (!item) {
    return item.error();
  }
  ev.Item = std::move(*item);
  return ev;
}

std::string RESTClient::Path(Kind kind, std::string_view ns) {
  std::string p = kind == Kind::Ingress ? "/apis/extensions/v1beta1" : "/api/v1";
  if (!ns.empty()) {
    p.append("/namespaces/").append(ns);
  }
  p += kind == Kind::Ingress     ? "/ingresses"
       : kind == Kind::Service   ? "/services"
       : kind == Kind::Endpoints ? "/endpoints"
                                 : "/secrets";
  return p;
}

void RESTClient::BadObject(const base::Error& err) const {
  if (onBadObject_) {
    onBadObject_(err);
  }
}

base::Result<ListResult> RESTClient::List(const base::Context& ctx, Kind kind,
                                          std::string_view ns) const {
  apiclient::Call call;
  call.Path = Path(kind, ns);
  auto res = api_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return StatusErrorOf(*res);
  }
  // Each item is decoded as soon as the parser has read it and then dropped, so the whole
  // answer is never held as one document.
  ListResult out;
  bool inItems = false;
  // Top-level keys arrive at depth 1 and the ends of the elements of "items" at depth 2. Each
  // top-level key sets inItems anew, so an object nested equally deep under "metadata" is left
  // alone. Returning false drops the element from j, while the metadata stays for the version
  // below.
  json::parser_callback_t each = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      inItems = parsed == "items";
    } else if (inItems && depth == 2 && event == json::parse_event_t::object_end) {
      auto obj = DecodeObjectValue(kind, parsed);
      obj ? out.Items.push_back(std::move(*obj)) : BadObject(obj.error());
      return false;
    }
    return true;
  };
  json j = json::parse(res->Body, each, false);
  // A body cut off midway fails here even if some items were decoded, so Replace never gets a
  // partial list from it.
  if (j.is_discarded() || !j.is_object()) {
    return base::Errorf("listing %s: the answer is not a JSON object", KindName(kind));
  }
  if (auto meta = j.find("metadata"); meta != j.end() && meta->is_object()) {
    if (auto rv = meta->find("resourceVersion"); rv != meta->end() && rv->is_string()) {
      out.ResourceVersion = rv->get<std::string>();
    }
  }
  return out;
}

base::Status RESTClient::Watch(
    const base::Context& ctx, Kind kind, std::string_view ns, std::string_view resourceVersion,
    const std::function<base::Status(const WatchEvent&)>& onEvent) const {
  apiclient::Call call;
  call.Path = Path(kind, ns) + "?watch=true&allowWatchBookmarks=true";
  // The version is copied into the path before the stream opens: Run passes a view of a string
  // that its own event callback overwrites, so the view must not be read later.
  if (!resourceVersion.empty()) {
    call.Path.append("&resourceVersion=").append(resourceVersion);
  }
  apiclient::Response head;
  auto st = api_->StreamJSON(
      ctx, call,
      [&](std::string_view text) -> base::Status {
        auto ev = DecodeWatchEvent(kind, text);
        if (!ev) {
          // Returning Ok keeps the stream open, so an unreadable event costs only itself.
          BadObject(ev.error());
          return base::Ok();
        }
        return onEvent(*ev);
      },
      &head);
  // For a bad HTTP status the Status object replaces the stream's error, which is how Run learns
  // of a 410. With a status of 0 or 2xx the stream's own error stays, including one from onEvent.
  if (!st && head.StatusCode != 0 && (head.StatusCode < 200 || head.StatusCode > 299)) {
    return StatusErrorOf(head);
  }
  return st;
}

base::Status RESTClient::UpdateIngressStatus(const base::Context& ctx,
                                             const Ingress& ingress) const {
  apiclient::Call call;
  call.Method = "PUT";
  call.Path = Path(Kind::Ingress, ingress.Meta.Namespace) + "/" + ingress.Meta.Name + "/status";
  call.Body = EncodeIngressStatus(ingress);
  call.Headers.emplace_back("Content-Type", "application/json");
  auto res = api_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return StatusErrorOf(*res);
  }
  return base::Ok();
}

Informer::Informer(std::shared_ptr<const RESTClient> rest, Kind kind, std::string ns,
                   base::Duration resync, Backoff backoff)
    : rest_(std::move(rest)), kind_(kind), ns_(std::move(ns)), resync_(resync), backoff_(backoff) {}

// Cancelling first lets both loops end, or the joins would go on waiting. The joins must finish
// before the members are destroyed, since the threads use them through `this`. Without a Start
// there is nothing to cancel or join.
Informer::~Informer() {
  if (cancel_) {
    cancel_();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (resyncThread_.joinable()) {
    resyncThread_.join();
  }
}

void Informer::AddEventHandler(std::shared_ptr<EventHandler> handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

std::vector<std::shared_ptr<EventHandler>> Informer::Handlers() const {
  std::lock_guard lock(mu_);
  return handlers_;
}

void Informer::Start(const base::Context& stop) {
  std::lock_guard lock(mu_);
  if (started_) {
    return;
  }
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(stop);
  cancel_ = cancel;
  thread_ = std::thread([this, ctx] { Run(ctx); });
  if (resync_.count() > 0) {
    resyncThread_ = std::thread([this, ctx] { Resync(ctx); });
  }
}

bool Informer::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool Informer::HasSynced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

bool Informer::WaitForSync(const base::Context& stop) const {
  // The end of `stop` wakes the wait at once.
  auto reg = stop.OnDone([this] {
    // Taking the lock keeps the notification from falling between the waiter's check of its
    // condition and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return synced_ || stop.Ended(); });
  return synced_;
}

base::Result<Object> Informer::Get(std::string_view ns, std::string_view name) const {
  std::string key = Key(ns, name);
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    return NotFoundError(kind_, ns, name);
  }
  return it->second;
}

std::vector<Object> Informer::List() const {
  std::lock_guard lock(mu_);
  std::vector<Object> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) {
    out.push_back(v);
  }
  return out;
}

// Tells the handlers the difference between the old and new contents. With a/1 and a/2 cached and
// a/2 and a/3 listed, they get OnUpdate for a/2, OnAdd for a/3, then OnDelete for a/1. An object
// in both counts as updated even if nothing changed.
void Informer::Replace(ListResult list) {
  std::map<std::string, Object, std::less<>> fresh;
  for (auto& obj : list.Items) {
    fresh.emplace(KeyOf(obj), std::move(obj));
  }
  auto handlers = Handlers();
  // The handlers walk the new contents outside the lock; without handlers nothing is copied.
  std::map<std::string, Object, std::less<>> old;
  std::map<std::string, Object, std::less<>> now;
  if (!handlers.empty()) {
    now = fresh;
  }
  {
    // The contents and synced_ change under one lock, so whoever sees synced_ true also sees the
    // list. The handlers run afterwards, so WaitForSync can return before they hear of the
    // objects.
    std::lock_guard lock(mu_);
    old.swap(items_);
    items_ = std::move(fresh);
    synced_ = true;
  }
  cv_.notify_all();
  const auto& next = now;
  for (const auto& h : handlers) {
    for (const auto& [k, obj] : next) {
      auto it = old.find(k);
      it == old.end() ? h->OnAdd(obj) : h->OnUpdate(it->second, obj);
    }
    for (const auto& [k, obj] : old) {
      if (!next.contains(k)) {
        h->OnDelete(obj);
      }
    }
  }
}

// The cache, not the event type, decides between add and update: ADDED for a cached key is an
// update, MODIFIED for an unknown key an add. A DELETED object that was not cached is still
// reported, from the event's own copy.
void Informer::Apply(const WatchEvent& ev) {
  if (!ev.Item) {
    return;
  }
  const Object& obj = *ev.Item;
  std::string key = KeyOf(obj);
  std::optional<Object> old;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end()) {
      old = it->second;
    }
    if (ev.Type == "DELETED") {
      if (it != items_.end()) {
        items_.erase(it);
      }
    } else if (it != items_.end()) {
      it->second = obj;
    } else {
      items_.emplace(std::move(key), obj);
    }
  }
  for (const auto& h : Handlers()) {
    if (ev.Type == "DELETED") {
      h->OnDelete(old ? *old : obj);
    } else if (old) {
      h->OnUpdate(*old, obj);
    } else {
      h->OnAdd(obj);
    }
  }
}

// Works beside Run on another thread, so a handler can be called from both at once and must guard
// its own state. Handlers are called without mu_ held and may read the cache.
void Informer::Resync(const base::Context& ctx) {
  while (!ctx.WaitFor(resync_)) {
    for (const auto& obj : List()) {
      for (const auto& h : Handlers()) {
        h->OnUpdate(obj, obj);
      }
    }
  }
}

void Informer::Run(const base::Context& ctx) {
  base::Duration wait = backoff_.Initial;
  // With the default Backoff the waits are 0.8, 1.6, 3.2, 6.4, 12.8 and 25.6 s, then 30 s each,
  // until a good list or an event resets them. False means the context ended.
  auto pause = [&] {
    bool ended = ctx.WaitFor(wait);
    wait = std::min<base::Duration>(wait * 2, backoff_.Max);
    return !ended;
  };
  while (!ctx.Ended()) {
    auto list = rest_->List(ctx, kind_, ns_);
    if (!list) {
      if (!pause()) {
        return;
      }
      continue;
    }
    ++lists_;
    std::string version = list->ResourceVersion;
    Replace(std::move(*list));
    wait = backoff_.Initial;
    // Watch from the last version seen; a dropped stream watches again, an expired version or
    // an error event lists again.
    while (!ctx.Ended()) {
      bool relist = false;
      auto st = rest_->Watch(ctx, kind_, ns_, version, [&](const WatchEvent& ev) -> base::Status {
        // The returned error ends the stream and the flag ends the watch loop, so the event leads
        // to a new list whatever its code.
        if (ev.Type == "ERROR") {
          relist = true;
          return APIError(ev.Status);
        }
        if (!ev.ResourceVersion.empty()) {
          version = ev.ResourceVersion;
        }
        Apply(ev);
        wait = backoff_.Initial;
        return base::Ok();
      });
      if (ctx.Ended()) {
        return;
      }
      // An expired version can also come as an HTTP 410 before any event, and watching from it
      // again would not help. Other failures, and streams that simply end, fall through to the
      // pause and resume from `version`.
      if (relist || (!st && st.error().Identity() == &kAPIError && st.error().Code() == 410)) {
        break;
      }
      if (!pause()) {
        return;
      }
    }
  }
}

// The reference stays valid as long as the factory, which never removes an informer. One made
// after Start stays idle until Start is called again.
Informer& InformerFactory::For(Kind kind) {
  std::lock_guard lock(mu_);
  auto& slot = informers_[kind];
  if (!slot) {
    slot = std::make_unique<Informer>(rest_, kind, ns_, resync_, backoff_);
  }
  return *slot;
}

void InformerFactory::Start(const base::Context& stop) {
  std::lock_guard lock(mu_);
  for (auto& [kind, inf] : informers_) {
    inf->Start(stop);
  }
}

// Gathers the informers under the lock but waits without it, so For and Start stay usable
// meanwhile. Once `stop` ends, the remaining waits return at once. Kinds that were never started
// are not reported.
std::vector<Kind> InformerFactory::WaitForCacheSync(const base::Context& stop) {
  std::vector<Informer*> started;
  {
    std::lock_guard lock(mu_);
    for (auto& [kind, inf] : informers_) {
      if (inf->Started()) {
        started.push_back(inf.get());
      }
    }
  }
  std::vector<Kind> unsynced;
  for (Informer* inf : started) {
    if (!inf->WaitForSync(stop)) {
      unsynced.push_back(inf->kind());
    }
  }
  return unsynced;
}

}  // namespace kubernetes
