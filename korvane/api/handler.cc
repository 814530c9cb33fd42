/*
 * Serves the engine's configuration, its parts and its health as JSON over GET routes. AddRoutes
 * takes one shared copy of the record, and each route added by `add` holds it. A configuration
 * request takes a snapshot of the current configurations, walks down it by the names in the path
 * and passes the part it reached to `answer`, which writes 404, the part itself or a masked copy.
 * The snapshot travels with the answer, so a reload during the request neither changes nor frees
 * what is being written. Collectors that others are to feed must be set before AddRoutes takes its
 * copy.
 */
#include "korvane/api/handler.h"

#include "korvane/anonymize/anonymize.h"
#include "korvane/api/stats.h"
#include "korvane/log/log.h"
#include "korvane/middlewares/stats.h"
#include "korvane/version/version.h"
#include "mux/mux.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/status.h"
#include "platform/reflect/json.h"

namespace korvane::api {
namespace {

using types::Backend;
using types::Configuration;
using types::Configurations;
using types::Frontend;

// The routes' own copy of the section.
using Shared = std::shared_ptr<const Handler>;

// Each entry keeps its first `keep` colon-separated parts (the user name, and the realm of a
// digest entry); what follows, the password hash, becomes the mask. An entry with fewer parts
// is masked whole.
void maskUsers(reflect::List<std::string>& users, size_t keep) {
  for (std::string& u : users) {
    // With `keep` 2, "bob:realm:h3" gives cut 3, then 9, and the first 10 characters "bob:realm:"
    // stay in front of the mask. "bob:realm" finds no second colon, so cut becomes npos and the
    // loop ends with the whole entry masked.
    size_t cut = 0;
    for (size_t i = 0; i < keep && cut != std::string::npos; i++) {
      cut = u.find(':', i == 0 ? 0 : cut + 1);
    }
    u = cut == std::string::npos ? std::string(anonymize::kMask)
                                 : u.substr(0, cut + 1) + std::string(anonymize::kMask);
  }
}

// Has to look at every place that maskFrontend changes. `answer` masks only when this says true,
// so a secret known to maskFrontend alone would be written out as it is whenever it is the only
// one.
bool hasCredentials(const Frontend& f) {
  if (!f.BasicAuth.empty()) {
    return true;
  }
  if (!f.Auth) {
    return false;
  }
  const auto& a = *f.Auth;
  return (a.Basic && !a.Basic->Users.empty()) || (a.Digest && !a.Digest->Users.empty()) ||
         (a.Forward && a.Forward->TLS && !a.Forward->TLS->Key.empty());
}

// Overwrites the record it is given, so it may be called only on a copy. Of the forwarding TLS
// settings just the key is replaced, and an empty key stays empty, which shows that none is set.
void maskFrontend(Frontend& f) {
  maskUsers(f.BasicAuth, 1);
  if (!f.Auth) {
    return;
  }
  auto& a = *f.Auth;
  if (a.Basic) {
    maskUsers(a.Basic->Users, 1);
  }
  if (a.Digest) {
    maskUsers(a.Digest->Users, 2);
  }
  if (a.Forward && a.Forward->TLS && !a.Forward->TLS->Key.empty()) {
    a.Forward->TLS->Key = std::string(anonymize::kMask);
  }
}

// One frontend with credentials is enough to have the whole map copied and masked. Entries without
// a value are passed over here and in maskFrontends, and so keep their place in the answer.
bool hasCredentials(const reflect::Map<std::optional<Frontend>>& frontends) {
  for (const auto& [name, f] : frontends) {
    if (f && hasCredentials(*f)) {
      return true;
    }
  }
  return false;
}

void maskFrontends(reflect::Map<std::optional<Frontend>>& frontends) {
  for (auto& [name, f] : frontends) {
    if (f) {
      maskFrontend(*f);
    }
  }
}

bool hasCredentials(const Configuration& c) { return hasCredentials(c.Frontends); }

void maskConfiguration(Configuration& c) { maskFrontends(c.Frontends); }

bool hasCredentials(const Configurations& all) {
  for (const auto& [name, c] : all) {
    if (c && hasCredentials(*c)) {
      return true;
    }
  }
  return false;
}

void maskConfigurations(Configurations& all) {
  for (auto& [name, c] : all) {
    if (c) {
      maskConfiguration(*c);
    }
  }
}

// Writes the JSON of `v`, or, when it cannot be produced, logs the error and writes nothing.
template <class T>
http::Task<void> writeJSON(http::ResponseWriter& w, const T& v) {
  // The body is complete before the header is touched, so a failure to encode cannot leave a 200
  // with half an object behind it.
  auto body = reflect::MarshalJSON(v);
  if (!body) {
    log::Error(body.error());
    co_return;
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(http::StatusOK);
  (void)co_await w.Write(*body);
}

// The walk of the provider routes down the held map: each step is null at the first name that
// is not found.
struct Walk {
  // The raw pointers are valid only as long as this snapshot is. Whoever passes one of them on
  // must pass `held` on with it.
  std::shared_ptr<const Configurations> held;  // keeps what the pointers below point into
  const Configuration* configuration = nullptr;
  const Backend* backend = nullptr;
  const Frontend* frontend = nullptr;
};

// A variable that is missing reads as the empty name. The view points into the request's
// variables, so it must not be kept beyond the request.
std::string_view var(const mux::VarMap* vars, std::string_view name) {
  if (vars == nullptr) {
    return {};
  }
  auto it = vars->find(name);
  return it == vars->end() ? std::string_view() : std::string_view(it->second);
}

template <class V>
const V* find(const reflect::Map<std::optional<V>>& m, std::string_view name) {
  auto it = m.find(name);
  // An entry that is present but has no value counts as not found, so its route answers 404 and
  // not "null".
  return it == m.end() || !it->second ? nullptr : &*it->second;
}

// The provider's configuration; the REST provider's configuration is held under "web".
Walk provider(const Handler& h, const http::Request& r) {
  Walk out;
  // The only read of the live configurations for this walk. Every later step uses the same
  // snapshot, so a provider and its backend cannot come from two different reloads.
  out.held = h.CurrentConfigurations->Get();
  if (!out.held) {
    return out;
  }
  std::string_view name = var(mux::Vars(r), "provider");
  if (name == "rest") {
    name = "web";
  }
  out.configuration = find(*out.held, name);
  return out;
}

// When the provider is not found the backend pointer stays null, and the handlers need no check of
// their own: a null part becomes a 404 in `answer`.
Walk backend(const Handler& h, const http::Request& r) {
  Walk out = provider(h, r);
  if (out.configuration != nullptr) {
    out.backend = find(out.configuration->Backends, var(mux::Vars(r), "backend"));
  }
  return out;
}

Walk frontend(const Handler& h, const http::Request& r) {
  Walk out = provider(h, r);
  if (out.configuration != nullptr) {
    out.frontend = find(out.configuration->Frontends, var(mux::Vars(r), "frontend"));
  }
  return out;
}

template <class V>
const V* findValue(const reflect::Map<V>& m, std::string_view name) {
  // For maps whose values are stored directly, the servers and the routes, where being present is
  // all it takes to be found.
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

using RouteFn = http::Task<void> (*)(const Handler&, http::ResponseWriter&, http::Request&);

// Answers 404 when the walk did not reach `v`, else the JSON of `v` (a masked copy when `mask`
// says it carries credentials). `held` keeps `v` alive while the answer is written.
template <class T>
http::Task<void> answer(http::ResponseWriter& w, http::Request& r,
                        std::shared_ptr<const Configurations> held, const T* v,
                        bool (*has)(const T&) = nullptr, void (*mask)(T&) = nullptr) {
  if (v == nullptr) {
    co_await http::NotFound(w, r);
    co_return;
  }
  // Parts passed without mask functions, such as backends and servers, and parts without
  // credentials are written straight from the snapshot, with no copy made.
  if (has == nullptr || !has(*v)) {
    co_await writeJSON(w, *v);
    co_return;
  }
  // Other holders may be reading the same snapshot, so the masks go into a copy of it. The copy
  // lives in this coroutine until the write is done.
  T copy = *v;
  mask(copy);
  co_await writeJSON(w, copy);
}

http::Task<void> getConfigHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  // Static because the answer may still be running after this function has returned; a local
  // fallback would be gone by then.
  static const Configurations kNone = Configurations::Empty();
  auto held = h.CurrentConfigurations->Get();
  const Configurations* all = held ? held.get() : &kNone;
  return answer<Configurations>(w, r, std::move(held), all, hasCredentials, maskConfigurations);
}

http::Task<void> getProviderHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  // The walk ends with this function, but `answer` takes its own reference to the snapshot as a
  // parameter, which keeps the configuration pointer good until the answer is written.
  Walk p = provider(h, r);
  return answer<Configuration>(w, r, p.held, p.configuration, hasCredentials, maskConfiguration);
}

http::Task<void> getBackendsHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk p = provider(h, r);
  // The address of the collection is not null even when the collection is absent, so a known
  // provider without backends answers 200 with "null". Only an unknown provider gives 404.
  return answer(w, r, p.held, p.configuration ? &p.configuration->Backends : nullptr);
}

http::Task<void> getBackendHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk b = backend(h, r);
  return answer(w, r, b.held, b.backend);
}

http::Task<void> getServersHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk b = backend(h, r);
  return answer(w, r, b.held, b.backend ? &b.backend->Servers : nullptr);
}

http::Task<void> getServerHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk b = backend(h, r);
  return answer(w, r, b.held,
                b.backend ? findValue(b.backend->Servers, var(mux::Vars(r), "server")) : nullptr);
}

http::Task<void> getFrontendsHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk p = provider(h, r);
  return answer<reflect::Map<std::optional<Frontend>>>(
      w, r, p.held, p.configuration ? &p.configuration->Frontends : nullptr, hasCredentials,
      maskFrontends);
}

http::Task<void> getFrontendHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk f = frontend(h, r);
  return answer<Frontend>(w, r, f.held, f.frontend, hasCredentials, maskFrontend);
}

http::Task<void> getRoutesHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk f = frontend(h, r);
  return answer(w, r, f.held, f.frontend ? &f.frontend->Routes : nullptr);
}

http::Task<void> getRouteHandler(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  Walk f = frontend(h, r);
  return answer(w, r, f.held,
                f.frontend ? findValue(f.frontend->Routes, var(mux::Vars(r), "route")) : nullptr);
}

http::Task<void> getHealthHandler(const Handler& h, http::ResponseWriter& w, http::Request&) {
  std::string body = h.Stats->DataJSON();
  if (h.StatsRecorder) {
    auto recent = reflect::MarshalJSON(h.StatsRecorder->Data());
    if (!recent) {
      log::Error(recent.error());
      co_return;
    }
    // Both are objects: the recorder's keys follow the statistics' own.
    body.pop_back();
    // The closing brace is gone by now, and the append starts at index 1 to skip the recorder's
    // opening one: {"a":1} and {"b":[]} become {"a":1,"b":[]}. This needs a first object that is
    // not empty and ends exactly in its brace.
    body += ",";
    body.append(*recent, 1);
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(http::StatusOK);
  (void)co_await w.Write(body);
}

// Each route's closure owns a reference to the record, so the record lives as long as the routes
// do and `fn` can take it by plain reference.
void add(mux::Router& router, const Shared& h, std::string_view path, RouteFn fn) {
  router.Methods({"GET"})->Path(path)->HandlerFunc(
      [h, fn](http::ResponseWriter& w, http::Request& r) { return fn(*h, w, r); });
}

}  // namespace

// May be called again without harm, since what is already set is kept. It has to come before
// AddRoutes: otherwise the routes get a collector of their own that this record never sees, and no
// recorder.
void Handler::PrepareStatistics() {
  if (!Stats) {
    Stats = NewStats();
  }
  if (Statistics && !StatsRecorder) {
    StatsRecorder = middlewares::NewStatsRecorder(Statistics->RecentErrors);
  }
}

void Handler::AddRoutes(mux::Router& router) const {
  // Settings changed on this record afterwards do not reach the routes, but the objects behind its
  // shared pointers do: configurations set later show up in the next answer.
  auto copy = std::make_shared<Handler>(*this);
  if (!copy->Stats) {
    copy->Stats = NewStats();
  }
  // The handlers use the statistics and the configurations holder without a check, so both are
  // filled in here when unset.
  if (!copy->CurrentConfigurations) {
    copy->CurrentConfigurations =
        std::make_shared<safe::Safe<types::Configurations>>(types::Configurations::Empty());
  }
  const Shared h = std::move(copy);
  if (h->Debug) {
    DebugHandler{}.AddRoutes(router);
  }
  add(router, h, "/api", getConfigHandler);
  add(router, h, "/api/providers", getConfigHandler);
  add(router, h, "/api/providers/{provider}", getProviderHandler);
  add(router, h, "/api/providers/{provider}/backends", getBackendsHandler);
  add(router, h, "/api/providers/{provider}/backends/{backend}", getBackendHandler);
  add(router, h, "/api/providers/{provider}/backends/{backend}/servers", getServersHandler);
  add(router, h, "/api/providers/{provider}/backends/{backend}/servers/{server}", getServerHandler);
  add(router, h, "/api/providers/{provider}/frontends", getFrontendsHandler);
  add(router, h, "/api/providers/{provider}/frontends/{frontend}", getFrontendHandler);
  add(router, h, "/api/providers/{provider}/frontends/{frontend}/routes", getRoutesHandler);
  add(router, h, "/api/providers/{provider}/frontends/{frontend}/routes/{route}", getRouteHandler);
  add(router, h, "/health", getHealthHandler);
  version::Handler{}.AddRoutes(router);
  if (h->Dashboard) {
    DashboardHandler{h->DashboardAssets}.AddRoutes(router);
  }
}

}  // namespace korvane::api
