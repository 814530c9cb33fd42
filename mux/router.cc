#include <algorithm>

#include "mux/mux.h"
#include "mux/redirect.h"
#include "platform/base/context.h"
#include "platform/http/status.h"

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

}  // namespace

const base::Error ErrMethodNotAllowed("method is not allowed", &kMethodNotAllowed);
const base::Error ErrSkipRouter("skip this router", &kSkipRouter);

const VarMap* Vars(const http::Request& r) {
  const MatchValues* v = r.Context().Value(kMatchKey);
  if (v == nullptr || !v->vars) {
    return nullptr;
  }
  return &*v->vars;
}

const Route* CurrentRoute(const http::Request& r) {
  const MatchValues* v = r.Context().Value(kMatchKey);
  return v == nullptr ? nullptr : v->route;
}

std::shared_ptr<Router> NewRouter() {
  std::shared_ptr<Router> r(new Router(nullptr));
  r->namedRoutes_ = std::make_unique<std::map<std::string, Route*, std::less<>>>();
  return r;
}

Router::~Router() = default;

Route* Router::NewRoute() {
  std::unique_ptr<Route> route(new Route(this));
  route->strictSlash_ = strictSlash_;
  route->skipClean_ = skipClean_;
  route->useEncodedPath_ = useEncodedPath_;
  routes_.push_back(std::move(route));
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

bool Router::Match(const http::Request& r, RouteMatch& m) const {
  for (const auto& route : routes_) {
    if (route->Match(r, m)) {
      return true;
    }
  }
  return MatchTail(m);
}

http::Task<bool> Router::MatchAsync(const http::Request& r, RouteMatch& m) const {
  for (const auto& route : routes_) {
    bool ok = route->IsAsync() ? co_await route->MatchAsync(r, m) : route->Match(r, m);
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

http::Task<void> Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!skipClean_) {
    std::string escaped;
    std::string_view path = r.URL.Path;
    if (useEncodedPath_) {
      escaped = r.URL.EscapedPath();
      path = escaped;
    }
    if (!IsCleanPath(path)) {
      http::URL u = r.URL;
      std::string cleaned = CleanPath(path);
      if (useEncodedPath_) {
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
  }

  RouteMatch m;
  bool matched = async_ ? co_await MatchAsync(r, m) : Match(r, m);
  if (matched && m.Handler) {
    http::Request routed = r.WithContext(
        base::WithValue(r.Context(), kMatchKey, MatchValues{std::move(m.Vars), m.Route}));
    co_await m.Handler->ServeHTTP(w, routed);
    co_return;
  }
  if (m.MatchErr == &ErrMethodNotAllowed) {
    w.WriteHeader(http::StatusMethodNotAllowed);
    co_return;
  }
  co_await http::NotFound(w, r);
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
}

}  // namespace mux
