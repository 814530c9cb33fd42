#include <algorithm>
#include <array>
#include <unordered_map>

#include "mux/mux.h"
#include "mux/redirect.h"
#include "platform/base/context.h"
#include "platform/http/core/record.h"
#include "platform/http/core/status.h"

namespace mux {

namespace {

const base::ErrorIdentity kMethodNotAllowed{"mux.ErrMethodNotAllowed"};
const base::ErrorIdentity kSkipRouter{"mux.ErrSkipRouter"};

// Both results of a match travel in one context node: one allocation per routed request.
struct MatchValues {
  std::optional<VarMap> vars;
  const Route* route = nullptr;
};

const base::ContextKey<MatchValues> kMatchKey("mux-match");

// Below this many routes a scan is as fast as a look-up.
constexpr size_t kIndexMinRoutes = 8;
// The most look-up hits (prefix lengths) merged; a request with more is scanned.
constexpr size_t kMaxHits = 8;

}  // namespace

// The routes by the key that guards most of them: for each name, the positions of the routes
// whose guard accepts it, and the positions of the routes that every request must be tried on.
// All lists are in route order.
struct RouteIndex {
  const MatchKey* key = nullptr;
  bool prefix = false;
  std::vector<uint32_t> unguarded;
  std::unordered_map<std::string_view, std::vector<uint32_t>> byName;
  std::vector<size_t> lengths;  // prefix: the distinct name lengths, ascending
};

namespace {

std::unique_ptr<RouteIndex> BuildIndex(std::span<const std::unique_ptr<Route>> routes,
                                       const std::vector<std::optional<Guard>>& guards) {
  // The key that guards the most routes.
  std::map<std::pair<const MatchKey*, bool>, size_t> counts;
  for (const auto& g : guards) {
    if (g && g->key != nullptr) {
      counts[{g->key, g->prefix}]++;
    }
  }
  if (counts.empty()) {
    return nullptr;
  }
  auto best = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  auto idx = std::make_unique<RouteIndex>();
  idx->key = best->first.first;
  idx->prefix = best->first.second;
  for (uint32_t i = 0; i < routes.size(); i++) {
    const auto& g = guards[i];
    if (g && g->key == nullptr) {
      continue;  // never matches
    }
    if (!g || g->key != idx->key || g->prefix != idx->prefix) {
      idx->unguarded.push_back(i);
      continue;
    }
    for (std::string_view name : g->names) {
      auto& list = idx->byName[name];
      if (list.empty() || list.back() != i) {
        list.push_back(i);
      }
    }
  }
  if (idx->prefix) {
    for (const auto& [name, list] : idx->byName) {
      idx->lengths.push_back(name.size());
    }
    std::sort(idx->lengths.begin(), idx->lengths.end());
    idx->lengths.erase(std::unique(idx->lengths.begin(), idx->lengths.end()), idx->lengths.end());
  }
  return idx;
}

// The positions of the routes to try for one request, in route order.
class Candidates {
 public:
  static constexpr size_t kEnd = static_cast<size_t>(-1);

  Candidates(const RouteIndex* idx, size_t routes, const http::Request& r) : routes_(routes) {
    if (idx == nullptr) {
      return;
    }
    Add(&idx->unguarded);
    std::optional<std::string_view> key = idx->key->Of(r);
    if (!key) {
      indexed_ = true;
      return;
    }
    if (!idx->prefix) {
      if (auto it = idx->byName.find(*key); it != idx->byName.end()) {
        Add(&it->second);
      }
      indexed_ = true;
      return;
    }
    for (size_t len : idx->lengths) {
      if (len > key->size()) {
        break;
      }
      if (auto it = idx->byName.find(key->substr(0, len)); it != idx->byName.end()) {
        if (count_ == kMaxHits) {
          return;  // too many: scan them all
        }
        Add(&it->second);
      }
    }
    indexed_ = true;
  }

  size_t Next() {
    if (!indexed_) {
      return next_ < routes_ ? next_++ : kEnd;
    }
    for (;;) {
      size_t best = kEnd;
      size_t from = 0;
      for (size_t i = 0; i < count_; i++) {
        if (pos_[i] < lists_[i]->size() && (*lists_[i])[pos_[i]] < best) {
          best = (*lists_[i])[pos_[i]];
          from = i;
        }
      }
      if (best == kEnd) {
        return kEnd;
      }
      pos_[from]++;
      // A route whose guard holds two names that both start the key comes up twice.
      if (best >= next_) {
        next_ = best + 1;
        return best;
      }
    }
  }

 private:
  void Add(const std::vector<uint32_t>* list) {
    lists_[count_] = list;
    pos_[count_] = 0;
    count_++;
  }

  size_t routes_;
  bool indexed_ = false;
  size_t next_ = 0;  // scan: the next position; merge: one past the last position returned
  std::array<const std::vector<uint32_t>*, kMaxHits + 1> lists_{};
  std::array<size_t, kMaxHits + 1> pos_{};
  size_t count_ = 0;
};

}  // namespace

const base::Error ErrMethodNotAllowed("method is not allowed", &kMethodNotAllowed);
const base::Error ErrSkipRouter("skip this router", &kSkipRouter);

// A router nested in another's handler puts its match on the context (the record holds the
// outermost one), so the context's is the innermost when both hold one.
const VarMap* Vars(const http::Request& r) {
  if (const MatchValues* v = r.Context().Value(kMatchKey)) {
    return v->vars ? &*v->vars : nullptr;
  }
  const http::RequestRecord* rec = http::RecordOf(r);
  if (rec == nullptr || !rec->routed || !rec->routeVars) {
    return nullptr;
  }
  return &*rec->routeVars;
}

const Route* CurrentRoute(const http::Request& r) {
  if (const MatchValues* v = r.Context().Value(kMatchKey)) {
    return v->route;
  }
  const http::RequestRecord* rec = http::RecordOf(r);
  return rec == nullptr ? nullptr : static_cast<const Route*>(rec->route);
}

std::shared_ptr<Router> NewRouter() {
  std::shared_ptr<Router> r(new Router(nullptr));
  r->namedRoutes_ = std::make_unique<std::map<std::string, Route*, std::less<>>>();
  return r;
}

Router::Router(Route* parent) : parent_(parent) {}
Router::~Router() = default;

Route* Router::NewRoute() {
  std::unique_ptr<Route> route(new Route(this));
  route->strictSlash_ = strictSlash_;
  route->skipClean_ = skipClean_;
  route->useEncodedPath_ = useEncodedPath_;
  routes_.push_back(std::move(route));
  Changed();
  return routes_.back().get();
}

Route* Router::Handle(std::string_view tpl, http::HandlerPtr h) {
  return NewRoute()->Path(tpl)->Handler(std::move(h));
}

Route* Router::HandleFunc(std::string_view tpl, http::HandlerFunc::Fn fn) {
  return NewRoute()->Path(tpl)->HandlerFunc(std::move(fn));
}

Route* Router::Host(std::string_view tpl) { return NewRoute()->Host(tpl); }
Route* Router::Path(std::string_view tpl) { return NewRoute()->Path(tpl); }
Route* Router::PathPrefix(std::string_view tpl) { return NewRoute()->PathPrefix(tpl); }
Route* Router::Headers(const std::vector<std::string>& pairs) { return NewRoute()->Headers(pairs); }
Route* Router::HeadersRegexp(const std::vector<std::string>& pairs) {
  return NewRoute()->HeadersRegexp(pairs);
}
Route* Router::Methods(std::vector<std::string> methods) {
  return NewRoute()->Methods(std::move(methods));
}
Route* Router::Queries(const std::vector<std::string>& pairs) { return NewRoute()->Queries(pairs); }
Route* Router::Schemes(std::vector<std::string> schemes) {
  return NewRoute()->Schemes(std::move(schemes));
}
Route* Router::MatcherFunc(mux::MatcherFunc fn) { return NewRoute()->MatcherFunc(std::move(fn)); }
Route* Router::BuildVarsFunc(mux::BuildVarsFunc fn) {
  return NewRoute()->BuildVarsFunc(std::move(fn));
}

Route* Router::Get(std::string_view name) {
  auto& named = GetNamedRoutes();
  auto it = named.find(name);
  return it == named.end() ? nullptr : it->second;
}

Router* Router::StrictSlash(bool value) {
  strictSlash_ = value;
  return this;
}

Router* Router::SkipClean(bool value) {
  skipClean_ = value;
  return this;
}

Router* Router::UseEncodedPath() {
  useEncodedPath_ = true;
  return this;
}

void Router::MarkAsync() {
  if (async_) {
    return;
  }
  async_ = true;
  if (parent_ != nullptr) {
    parent_->MarkAsync();
  }
}

Route::RegexpGroup* Router::GetRegexpGroup() {
  return parent_ == nullptr ? nullptr : parent_->GetRegexpGroup();
}

std::map<std::string, Route*, std::less<>>& Router::GetNamedRoutes() {
  if (parent_ != nullptr) {
    return parent_->GetNamedRoutes();
  }
  if (!namedRoutes_) {
    namedRoutes_ = std::make_unique<std::map<std::string, Route*, std::less<>>>();
  }
  return *namedRoutes_;
}

std::string Router::GetBuildScheme() const {
  return parent_ == nullptr ? std::string() : parent_->GetBuildScheme();
}

VarMap Router::BuildVars(VarMap m) const {
  return parent_ == nullptr ? m : parent_->BuildVars(std::move(m));
}

const RouteIndex* Router::Index() const {
  if (indexReady_.load(std::memory_order_acquire)) {
    return index_.get();
  }
  if (routes_.size() < kIndexMinRoutes) {
    return nullptr;
  }
  std::lock_guard lock(indexMu_);
  if (!indexReady_.load(std::memory_order_relaxed)) {
    std::vector<std::optional<Guard>> guards;
    guards.reserve(routes_.size());
    for (const auto& route : routes_) {
      guards.push_back(route->GetGuard());
    }
    index_ = BuildIndex(routes_, guards);
    indexReady_.store(true, std::memory_order_release);
  }
  return index_.get();
}

void Router::Changed() {
  {
    std::lock_guard lock(indexMu_);
    indexReady_.store(false, std::memory_order_release);
    index_.reset();
  }
  if (parent_ != nullptr) {
    parent_->parent_->Changed();
  }
}

std::optional<Guard> Router::GetGuard() const {
  if (NotFoundHandler || MethodNotAllowedHandler) {
    return std::nullopt;
  }
  // It rejects without a trace only when each of its routes does, on one key.
  Guard all;
  for (const auto& route : routes_) {
    std::optional<Guard> g = route->GetGuard();
    if (!g) {
      return std::nullopt;
    }
    if (g->key == nullptr) {
      continue;
    }
    if (all.key != nullptr && (all.key != g->key || all.prefix != g->prefix)) {
      return std::nullopt;
    }
    all.key = g->key;
    all.prefix = g->prefix;
    all.names.insert(all.names.end(), g->names.begin(), g->names.end());
  }
  return all;
}

bool Router::Match(const http::Request& r, RouteMatch& m) const {
  Candidates c(Index(), routes_.size(), r);
  for (size_t i = c.Next(); i != Candidates::kEnd; i = c.Next()) {
    if (routes_[i]->Match(r, m)) {
      return true;
    }
  }
  return MatchTail(m);
}

http::Task<bool> Router::MatchAsync(const http::Request& r, RouteMatch& m) const {
  Candidates c(Index(), routes_.size(), r);
  for (size_t i = c.Next(); i != Candidates::kEnd; i = c.Next()) {
    const Route& route = *routes_[i];
    bool ok = route.IsAsync() ? co_await route.MatchAsync(r, m) : route.Match(r, m);
    if (ok) {
      co_return true;
    }
  }
  co_return MatchTail(m);
}

bool Router::MatchTail(RouteMatch& m) const {
  if (m.MatchErr == &ErrMethodNotAllowed && MethodNotAllowedHandler) {
    m.Handler = MethodNotAllowedHandler;
    return true;
  }
  if (NotFoundHandler) {
    m.Handler = NotFoundHandler;
    return true;
  }
  return false;
}

namespace {

// The path the clean-path check reads: the decoded one, or the escaped one kept in `escaped`.
std::string_view CheckedPath(const http::Request& r, bool encoded, std::string& escaped) {
  if (encoded) {
    escaped = r.URL().EscapedPath();
    return escaped;
  }
  return r.URL().Path;
}

http::Task<void> RedirectToClean(http::ResponseWriter& w, const http::Request& r, bool encoded) {
  std::string escaped;
  std::string_view path = CheckedPath(r, encoded, escaped);
  http::URL u = r.URL();
  std::string cleaned = CleanPath(path);
  if (encoded) {
    // The cleaned text is an escaped path: keep its escapes as they are.
    if (!u.SetPath(cleaned)) {
      u.Path = cleaned;
      u.RawPath.clear();
    }
  } else {
    u.Path = cleaned;
  }
  w.Header().Set("Location", u.String());
  w.WriteHeader(http::StatusMovedPermanently);
  co_return;
}

// The call with the match's values on the request's context, taken off again when it returns.
// `held` owns `handler` when the router does not (a redirect made for the match).
http::Task<void> ServeRouted(http::ResponseWriter& w, http::Request& r, http::Handler& handler,
                             [[maybe_unused]] http::HandlerPtr held, base::Context routed) {
  base::Context outer = r.Context();
  r.SetContext(std::move(routed));
  co_await handler.ServeHTTP(w, r);
  r.SetContext(std::move(outer));
}

// How a match is served: passed on as it is when it brings nothing the handler could read (the
// not-found handler's match, on a request no outer router has routed: the router owns that
// handler), with the match's values on the request otherwise.
http::Task<void> Dispatch(http::ResponseWriter& w, http::Request& r, bool matched, RouteMatch& m);

http::Task<void> ServeUnmatched(http::ResponseWriter& w, http::Request& r, bool notAllowed) {
  if (notAllowed) {
    w.WriteHeader(http::StatusMethodNotAllowed);
    co_return;
  }
  co_await http::NotFound(w, r);
}

http::Task<void> ServeAsync(const Router& router, http::ResponseWriter& w, http::Request& r) {
  RouteMatch m;
  m.Lend = true;
  const bool matched = co_await router.MatchAsync(r, m);
  co_await Dispatch(w, r, matched, m);
}

http::Task<void> Dispatch(http::ResponseWriter& w, http::Request& r, bool matched, RouteMatch& m) {
  http::Handler* target = matched ? m.Target() : nullptr;
  if (target == nullptr) {
    return ServeUnmatched(w, r, m.MatchErr == &ErrMethodNotAllowed);
  }
  // A handler the router owns lives as long as the router, which the caller keeps until the
  // call is done; only one made for the match needs holding.
  const bool plain = !m.Vars && m.Route == nullptr;
  http::RequestRecord* rec = http::RecordOf(r);
  if (rec == nullptr) {
    if (plain && r.Context().Value(kMatchKey) == nullptr) {
      return target->ServeHTTP(w, r);
    }
  } else if (!rec->routed && r.Context().Value(kMatchKey) == nullptr) {
    if (plain) {
      return target->ServeHTTP(w, r);
    }
    // The first router of a request with a record notes its match there and passes the call
    // on; the record's maker lets go of it when the request is done.
    rec->routed = true;
    rec->route = m.Route;
    rec->routeVars = std::move(m.Vars);
    rec->routeHandler = std::move(m.Handler);
    return target->ServeHTTP(w, r);
  }
  // The route's values go on the request itself for the call, not on a copy: a copy would
  // hold the header map and keep the proxy from taking it over.
  base::Context routed =
      base::WithValue(r.Context(), kMatchKey, MatchValues{std::move(m.Vars), m.Route});
  return ServeRouted(w, r, *target, std::move(m.Handler), std::move(routed));
}

}  // namespace

http::Task<void> Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!skipClean_) {
    std::string escaped;
    if (!IsCleanPath(CheckedPath(r, useEncodedPath_, escaped))) {
      return RedirectToClean(w, r, useEncodedPath_);
    }
  }
  if (async_) {
    return ServeAsync(*this, w, r);
  }
  RouteMatch m;
  m.Lend = true;
  const bool matched = Match(r, m);
  return Dispatch(w, r, matched, m);
}

base::Status Router::Walk(const WalkFunc& f) {
  std::vector<Route*> ancestors;
  return WalkImpl(f, ancestors);
}

base::Status Router::WalkImpl(const WalkFunc& f, std::vector<Route*>& ancestors) {
  for (const auto& t : routes_) {
    auto st = f(t.get(), this, ancestors);
    if (!st) {
      if (st.error().Is(&kSkipRouter)) {
        continue;
      }
      return st;
    }
    for (const auto& sr : t->subrouters_) {
      ancestors.push_back(t.get());
      if (auto sub = sr->WalkImpl(f, ancestors); !sub) {
        return sub;
      }
      ancestors.pop_back();
    }
    if (auto* h = dynamic_cast<Router*>(t->handler_.get())) {
      ancestors.push_back(t.get());
      if (auto sub = h->WalkImpl(f, ancestors); !sub) {
        return sub;
      }
      ancestors.pop_back();
    }
  }
  return base::Ok();
}

void Router::SortRoutes() {
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a->priority_ > b->priority_; });
  Changed();  // the route index holds positions in the old order
}

}  // namespace mux
