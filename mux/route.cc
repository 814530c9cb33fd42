/*
 * Collects a route's conditions through chained setters, tests requests against them and builds
 * URLs from the same templates. Conditions become entries in matchers_, and templates are also
 * kept in the route's RegexpGroup for extracting variables and building. Match and MatchAsync run
 * the entries in order, then Finish completes the RouteMatch and SetMatch adds variables and the
 * strict-slash redirect. An error kept in err_ makes the route match nothing and takes the place
 * of any URL asked for. Named routes, inherited templates and the fallback build scheme are
 * reached through parent_.
 */
#include <algorithm>

#include "mux/mux.h"
#include "mux/redirect.h"
#include "mux/regexp.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/core/header.h"

namespace mux {

namespace {

// Go's mapFromPairsToString check.
std::optional<base::Error> OddPairs(const std::vector<std::string>& pairs) {
  if (pairs.size() % 2 != 0) {
    return base::Errorf("mux: number of parameters must be multiple of 2, got %v", pairs);
  }
  return std::nullopt;
}

// Headers and HeadersRegexp: each named header must be present, and carry the value (or a
// value the pattern matches somewhere in) when one is asked for.
class HeaderMatcher final : public Matcher {
 public:
  // A null `re` means that `value` is compared literally.
  struct Want {
    std::string name;  // canonical
    std::string value;
    std::unique_ptr<const RE2> re;
  };

  // Go's mapFromPairsToString and mapFromPairsToRegex: a later pair with the same name
  // replaces an earlier one.
  static base::Result<std::shared_ptr<const HeaderMatcher>> New(
      const std::vector<std::string>& pairs, bool regexp) {
    if (auto err = OddPairs(pairs)) {
      return *err;
    }
    auto m = std::make_shared<HeaderMatcher>();
    for (size_t i = 0; i < pairs.size(); i += 2) {
      // OddPairs has made sure that i + 1 exists. The name is made canonical first, so "x-a" and
      // "X-A" count as the same header in the duplicate search below.
      Want w{http::CanonicalHeaderKey(pairs[i]), pairs[i + 1], nullptr};
      if (regexp) {
        auto re = CompileRegexp(pairs[i + 1]);
        if (!re) {
          return re.error();
        }
        w.re = std::move(*re);
      }
      auto it = std::find_if(m->wants_.begin(), m->wants_.end(),
                             [&](const Want& o) { return o.name == w.name; });
      if (it != m->wants_.end()) {
        *it = std::move(w);
      } else {
        m->wants_.push_back(std::move(w));
      }
    }
    return m;
  }

  bool Match(const http::Request& r, RouteMatch&) const override {
    for (const Want& w : wants_) {
      bool present = false;
      // Starts out true when an empty value is asked for, which leaves presence as the only
      // condition.
      bool found = !w.re && w.value.empty();
      r.Header.ForEachValue(w.name, [&](std::string_view v) {
        present = true;
        // One fitting value among several is enough; later values cannot undo it.
        if (!found) {
          found = w.re ? Search(*w.re, v) : v == w.value;
        }
      });
      if (!present || !found) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<Want> wants_;
};

// Compares exactly, relying on Route::Methods to have upper-cased the list; an empty list matches
// no request.
class MethodMatcher final : public Matcher {
 public:
  explicit MethodMatcher(std::vector<std::string> methods) : methods_(std::move(methods)) {}
  bool Match(const http::Request& r, RouteMatch&) const override {
    return std::find(methods_.begin(), methods_.end(), r.Method()) != methods_.end();
  }
  const std::vector<std::string>& Methods() const { return methods_; }

 private:
  std::vector<std::string> methods_;
};

class SchemeMatcher final : public Matcher {
 public:
  explicit SchemeMatcher(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  bool Match(const http::Request& r, RouteMatch&) const override {
    // An exact comparison too, against names that Route::Schemes has lower-cased.
    return std::find(schemes_.begin(), schemes_.end(), r.URL().Scheme) != schemes_.end();
  }

 private:
  std::vector<std::string> schemes_;
};

class FuncMatcher final : public Matcher {
 public:
  explicit FuncMatcher(mux::MatcherFunc fn) : fn_(std::move(fn)) {}
  bool Match(const http::Request& r, RouteMatch& m) const override { return fn_(r, m); }

 private:
  mux::MatcherFunc fn_;
};

}  // namespace

http::Task<bool> Matcher::MatchAsync(const http::Request& r, RouteMatch& m) const {
  // The default for matchers that never wait: it simply runs the synchronous Match.
  co_return Match(r, m);
}

Route::Route(Router* parent) : parent_(parent) {}
Route::~Route() = default;

Route* Route::Handler(http::HandlerPtr h) {
  if (!err_) {
    handler_ = std::move(h);
  }
  return this;
}

Route* Route::HandlerFunc(http::HandlerFunc::Fn fn) {
  return Handler(http::HandlerFunc::New(std::move(fn)));
}

Route* Route::Name(std::string_view name) {
  // A route takes one name. A second one sets err_, which also keeps the new name out of the map
  // below.
  if (!name_.empty()) {
    SetError(base::Errorf("mux: route already has name %q, can't set %q", name_, name));
  }
  if (!err_) {
    name_ = name;
    // The map holds a bare pointer to this route, and a later route with the same name takes the
    // entry over.
    GetNamedRoutes().insert_or_assign(name_, this);
  }
  return this;
}

Route* Route::Priority(int32_t priority) {
  priority_ = priority;
  return this;
}

Route* Route::BuildOnly() {
  buildOnly_ = true;
  // BuildOnly, SetError and AddMatcherEntry each report to the parent, because each can change
  // what GetGuard answers.
  parent_->Changed();
  return this;
}

void Route::SetError(base::Error err) {
  // A later error replaces an earlier one, so setters that should keep the first must test err_
  // before they come here.
  err_ = std::move(err);
  parent_->Changed();
}

std::optional<Guard> Route::GetGuard() const {
  if (buildOnly_ || err_) {
    // A guard without names, in keeping with Match, which refuses each request in these two
    // states. The nullopt below differs: it means that Match has to be asked.
    return Guard{};
  }
  // Only the first entry is consulted. A method entry gives no guard, since a wrong method must
  // still reach Match to be recorded as ErrMethodNotAllowed.
  if (matchers_.empty() || matchers_[0].methods) {
    return std::nullopt;
  }
  return matchers_[0].matcher->GetGuard();
}

void Route::AddMatcherEntry(std::shared_ptr<const Matcher> m, bool methods) {
  if (err_) {
    return;
  }
  // Read before the move on the next line, which leaves `m` empty.
  bool async = m->IsAsync();
  matchers_.push_back(MatcherEntry{std::move(m), methods});
  parent_->Changed();
  if (async) {
    MarkAsync();
  }
}

void Route::MarkAsync() {
  // The parent was told when the flag was first set, so there is nothing to pass up again.
  if (async_) {
    return;
  }
  async_ = true;
  parent_->MarkAsync();
}

Route::RegexpGroup* Route::GetRegexpGroup() {
  if (!regexp_) {
    // The first call copies the parent's group, and later calls return that copy. Templates added
    // here therefore do not reach the parent, and templates the parent gains afterwards are not
    // seen here.
    regexp_ = std::make_unique<RegexpGroup>();
    if (const RegexpGroup* inherited = parent_->GetRegexpGroup()) {
      *regexp_ = *inherited;
    }
  }
  return regexp_.get();
}

std::map<std::string, Route*, std::less<>>& Route::GetNamedRoutes() {
  return parent_->GetNamedRoutes();
}

std::string Route::GetBuildScheme() const {
  // The route's own scheme wins over the parent's.
  if (!buildScheme_.empty()) {
    return buildScheme_;
  }
  return parent_->GetBuildScheme();
}

VarMap Route::BuildVars(VarMap m) const {
  // The parent's function runs first, so this route's function sees its result and has the last
  // word.
  m = parent_->BuildVars(std::move(m));
  if (buildVarsFunc_) {
    m = buildVarsFunc_(std::move(m));
  }
  return m;
}

namespace {

std::optional<base::Error> UniqueVars(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  for (const auto& v1 : a) {
    for (const auto& v2 : b) {
      if (v1 == v2) {
        return base::Errorf("mux: duplicated route variable %q", v2);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Extends the route's group with a compiled template and makes the same object a matcher, so
// matching and URL building cannot drift apart. The compile and name checks come before the group
// is touched: a refused template leaves its templates as they were.
base::Status Route::AddRegexpMatcher(std::string tpl, TemplateKind kind) {
  if (err_) {
    return *err_;
  }
  RegexpGroup* group = GetRegexpGroup();
  if (kind == TemplateKind::Path || kind == TemplateKind::Prefix) {
    if (!tpl.empty() && tpl[0] != '/') {
      return base::Errorf("mux: path must start with a slash, got %q", tpl);
    }
    // Path templates are matched against the whole request path, so an earlier or inherited
    // template is put in front: "/api/" followed by "/users" gives "/api/users".
    if (group->path) {
      std::string_view prev = group->path->Template();
      while (prev.ends_with('/')) {
        prev.remove_suffix(1);
      }
      tpl.insert(0, prev);
    }
  }
  auto rr = RouteRegexp::New(std::move(tpl), kind, strictSlash_, useEncodedPath_);
  if (!rr) {
    return rr.error();
  }
  // Host, path and query variables all land in one VarMap, where a shared name would let one value
  // overwrite another.
  for (const auto& q : group->queries) {
    if (auto err = UniqueVars((*rr)->VarNames(), q->VarNames())) {
      return *err;
    }
  }
  if (kind == TemplateKind::Host) {
    if (group->path) {
      if (auto err = UniqueVars((*rr)->VarNames(), group->path->VarNames())) {
        return *err;
      }
    }
    group->host = *rr;
  } else {
    if (group->host) {
      if (auto err = UniqueVars((*rr)->VarNames(), group->host->VarNames())) {
        return *err;
      }
    }
    if (kind == TemplateKind::Query) {
      group->queries.push_back(*rr);
    } else {
      // The new template already begins with the text of the one it replaces, variables included,
      // which is why the two are not checked against each other for duplicates.
      group->path = *rr;
    }
  }
  AddMatcherEntry(std::move(*rr), false);
  return base::Ok();
}

Route* Route::Host(std::string_view tpl) {
  if (auto st = AddRegexpMatcher(std::string(tpl), TemplateKind::Host); !st) {
    SetError(st.error());
  }
  return this;
}

Route* Route::Path(std::string_view tpl) {
  if (auto st = AddRegexpMatcher(std::string(tpl), TemplateKind::Path); !st) {
    SetError(st.error());
  }
  return this;
}

Route* Route::PathPrefix(std::string_view tpl) {
  if (auto st = AddRegexpMatcher(std::string(tpl), TemplateKind::Prefix); !st) {
    SetError(st.error());
  }
  return this;
}

Route* Route::Queries(const std::vector<std::string>& pairs) {
  // An odd count gives a null route, unlike in Headers, which returns this route with the error
  // kept.
  if (auto err = OddPairs(pairs)) {
    SetError(std::move(*err));
    return nullptr;
  }
  for (size_t i = 0; i < pairs.size(); i += 2) {
    // Each pair becomes a template of its own: "page" and "{n:[0-9]+}" give "page={n:[0-9]+}". The
    // first pair that fails ends the loop.
    if (auto st = AddRegexpMatcher(pairs[i] + "=" + pairs[i + 1], TemplateKind::Query); !st) {
      SetError(st.error());
      return this;
    }
  }
  return this;
}

Route* Route::Headers(const std::vector<std::string>& pairs) {
  return AddHeaderMatcher(pairs, false);
}

Route* Route::HeadersRegexp(const std::vector<std::string>& pairs) {
  return AddHeaderMatcher(pairs, true);
}

Route* Route::AddHeaderMatcher(const std::vector<std::string>& pairs, bool regexp) {
  // Leaves early so that an error from an earlier setter is not replaced by one from these pairs.
  if (err_) {
    return this;
  }
  auto m = HeaderMatcher::New(pairs, regexp);
  if (!m) {
    SetError(m.error());
    return this;
  }
  AddMatcherEntry(std::move(*m), false);
  return this;
}

Route* Route::Methods(std::vector<std::string> methods) {
  // "get" is stored as "GET", because MethodMatcher compares exactly.
  for (auto& m : methods) {
    m = base::strings::ToUpper(m);
  }
  AddMatcherEntry(std::make_shared<MethodMatcher>(std::move(methods)), true);
  return this;
}

Route* Route::Schemes(std::vector<std::string> schemes) {
  for (auto& s : schemes) {
    s = base::strings::ToLower(s);
  }
  // The first scheme of the first non-empty call is used for building URLs. It has to be read
  // before the list is moved into the matcher.
  if (buildScheme_.empty() && !schemes.empty()) {
    buildScheme_ = schemes[0];
  }
  AddMatcherEntry(std::make_shared<SchemeMatcher>(std::move(schemes)), false);
  return this;
}

Route* Route::MatcherFunc(mux::MatcherFunc fn) {
  AddMatcherEntry(std::make_shared<FuncMatcher>(std::move(fn)), false);
  return this;
}

Route* Route::AddMatcher(std::shared_ptr<const Matcher> m) {
  AddMatcherEntry(std::move(m), false);
  return this;
}

Route* Route::BuildVarsFunc(mux::BuildVarsFunc fn) {
  buildVarsFunc_ = std::move(fn);
  return this;
}

Router* Route::Subrouter() {
  std::shared_ptr<Router> router(new Router(this));
  router->strictSlash_ = strictSlash_;
  // A router is returned even on a failed route, so that calls on it can go on. It is kept alive
  // in detached_ but never becomes a matcher, so this route does not consult it.
  if (err_) {
    detached_.push_back(router);
  } else {
    subrouters_.push_back(router);
    AddMatcherEntry(router, false);
  }
  return router.get();
}

bool Route::Match(const http::Request& r, RouteMatch& m) const {
  if (buildOnly_ || err_) {
    return false;
  }
  bool methodMismatch = false;
  for (const MatcherEntry& e : matchers_) {
    if (!e.matcher->Match(r, m)) {
      if (e.methods) {
        methodMismatch = true;
        // A wrong method does not end the loop: the remaining entries must still fit before the
        // outcome is "method not allowed" rather than a plain mismatch.
        continue;
      }
      return false;
    }
  }
  return Finish(r, m, methodMismatch);
}

// Follows the same steps as Match, so a change to one belongs in the other as well.
http::Task<bool> Route::MatchAsync(const http::Request& r, RouteMatch& m) const {
  if (buildOnly_ || err_) {
    co_return false;
  }
  bool methodMismatch = false;
  for (const MatcherEntry& e : matchers_) {
    // Only entries that declare themselves asynchronous are awaited; the rest run directly.
    bool ok = e.matcher->IsAsync() ? co_await e.matcher->MatchAsync(r, m) : e.matcher->Match(r, m);
    if (!ok) {
      if (e.methods) {
        methodMismatch = true;
        continue;
      }
      co_return false;
    }
  }
  co_return Finish(r, m, methodMismatch);
}

bool Route::Finish(const http::Request& r, RouteMatch& m, bool methodMismatch) const {
  if (methodMismatch) {
    m.MatchErr = &ErrMethodNotAllowed;
    return false;
  }
  // Clears an error that an earlier candidate may have left, since a full match outweighs a method
  // mismatch elsewhere.
  m.MatchErr = nullptr;
  // Kept if a matcher, such as a subrouter, has already filled it in; the same goes for the
  // handler below.
  if (m.Route == nullptr) {
    m.Route = this;
  }
  if (m.Target() == nullptr) {
    if (m.Lend) {
      // A bare pointer without a share in ownership, so the handler must stay in place for as long
      // as `m` is used.
      m.Lent = handler_.get();
    } else {
      m.Handler = handler_;
    }
  }
  // Created only when absent, which keeps variables that nested matchers stored. SetMatch
  // dereferences it, so this must come first.
  if (!m.Vars) {
    m.Vars.emplace();
  }
  SetMatch(r, m);
  return true;
}

void Route::SetMatch(const http::Request& r, RouteMatch& m) const {
  if (!regexp_) {
    return;
  }
  VarMap& vars = *m.Vars;
  // A template without variables is searched again only for the strict-slash redirect.
  if (regexp_->host && !regexp_->host->VarNames().empty()) {
    regexp_->host->ExtractVars(RequestHostForTemplate(r), vars);
  }
  if (regexp_->path) {
    std::string escaped;
    std::string_view path = r.URL().Path;
    // Has to make the same choice as RouteRegexp::Input, or variables would be taken from a
    // different text than the one matched. `escaped` is declared outside this block because `path`
    // may point into it.
    if (useEncodedPath_) {
      escaped = r.URL().EscapedPath();
      path = escaped;
    }
    const RouteRegexp& rr = *regexp_->path;
    if (!rr.StrictSlash()) {
      if (!rr.VarNames().empty()) {
        rr.ExtractVars(path, vars);
      }
    } else if (rr.ExtractVars(path, vars)) {
      // The expression accepts both spellings, so the endings are compared here: for the template
      // "/a/", a request for "/a" is sent to "/a/" with a 301.
      bool p1 = path.ends_with('/');
      bool p2 = rr.Template().ends_with('/');
      if (p1 != p2) {
        // A URL that cannot be read back gets no redirect: the route serves it as it is.
        if (auto u = http::Parse(r.URL().String())) {
          // `u` is a separate URL parsed from the request's text, so the request stays unchanged
          // and its query is carried into the redirect.
          if (p1) {
            if (!u->Path.empty()) {
              u->Path.pop_back();
            }
          } else {
            u->Path.push_back('/');
          }
          m.Handler = RedirectHandler(u->String(), 301);
        }
      }
    }
  }
  for (const auto& q : regexp_->queries) {
    std::string scratch;
    q->ExtractVars(q->Input(r, scratch), vars);
  }
}

base::Result<VarMap> Route::PrepareVars(const std::vector<std::string>& pairs) const {
  if (auto err = OddPairs(pairs)) {
    return *err;
  }
  VarMap m;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    // A repeated name keeps its last value.
    m.insert_or_assign(pairs[i], pairs[i + 1]);
  }
  return BuildVars(std::move(m));
}

base::Result<http::URL> Route::URL(const std::vector<std::string>& pairs) const {
  if (err_) {
    return *err_;
  }
  // The group comes into being with the first template call, so null means that no template was
  // ever added here.
  if (!regexp_) {
    return base::NewError("mux: route doesn't have a host or path");
  }
  auto values = PrepareVars(pairs);
  if (!values) {
    return values.error();
  }
  http::URL u;
  if (regexp_->host) {
    auto host = regexp_->host->Fill(*values);
    if (!host) {
      return host.error();
    }
    u.Host = std::move(*host);
    u.Scheme = GetBuildScheme();
    // A scheme is set only along with a host; a route with just a path gives a URL that has
    // neither.
    if (u.Scheme.empty()) {
      u.Scheme = "http";
    }
  }
  if (regexp_->path) {
    auto path = regexp_->path->Fill(*values);
    if (!path) {
      return path.error();
    }
    u.Path = std::move(*path);
  }
  for (const auto& q : regexp_->queries) {
    auto query = q->Fill(*values);
    if (!query) {
      return query.error();
    }
    if (!u.RawQuery.empty()) {
      u.RawQuery.push_back('&');
    }
    // Fill has already escaped the values, so the pieces can be joined as they are.
    u.RawQuery += *query;
  }
  return u;
}

// `part` selects a member of the group, which lets host and path share one lookup, and `missing`
// is the error text when that member is unset.
base::Result<const RouteRegexp*> Route::Require(TemplatePart part, std::string_view missing) const {
  if (err_) {
    return *err_;
  }
  if (!regexp_ || !(regexp_.get()->*part)) {
    return base::NewError(std::string(missing));
  }
  // The group keeps ownership; the pointer is meant for immediate use, as a later template call
  // may replace the object.
  return (regexp_.get()->*part).get();
}

base::Result<std::string> Route::FillPart(TemplatePart part, std::string_view missing,
                                          const std::vector<std::string>& pairs) const {
  // Checked before the variables are prepared, so the build functions do not run for a part that
  // does not exist.
  auto rr = Require(part, missing);
  if (!rr) {
    return rr.error();
  }
  auto values = PrepareVars(pairs);
  if (!values) {
    return values.error();
  }
  return (*rr)->Fill(*values);
}

base::Result<http::URL> Route::URLHost(const std::vector<std::string>& pairs) const {
  auto host = FillPart(&RegexpGroup::host, "mux: route doesn't have a host", pairs);
  if (!host) {
    return host.error();
  }
  http::URL u;
  u.Host = std::move(*host);
  u.Scheme = GetBuildScheme();
  if (u.Scheme.empty()) {
    u.Scheme = "http";
  }
  return u;
}

base::Result<http::URL> Route::URLPath(const std::vector<std::string>& pairs) const {
  auto path = FillPart(&RegexpGroup::path, "mux: route doesn't have a path", pairs);
  if (!path) {
    return path.error();
  }
  http::URL u;
  u.Path = std::move(*path);
  return u;
}

base::Result<std::string> Route::GetHostTemplate() const {
  auto rr = Require(&RegexpGroup::host, "mux: route doesn't have a host");
  if (!rr) {
    return rr.error();
  }
  return (*rr)->Template();
}

base::Result<std::string> Route::GetPathTemplate() const {
  auto rr = Require(&RegexpGroup::path, "mux: route doesn't have a path");
  if (!rr) {
    return rr.error();
  }
  return (*rr)->Template();
}

base::Result<std::string> Route::GetPathRegexp() const {
  auto rr = Require(&RegexpGroup::path, "mux: route does not have a path");
  if (!rr) {
    return rr.error();
  }
  return (*rr)->Source();
}

base::Result<std::vector<std::string>> Route::QueriesTexts(bool sources) const {
  if (err_) {
    return *err_;
  }
  if (!regexp_ || regexp_->queries.empty()) {
    return base::NewError("mux: route doesn't have queries");
  }
  std::vector<std::string> out;
  for (const auto& q : regexp_->queries) {
    out.push_back(sources ? q->Source() : q->Template());
  }
  return out;
}

base::Result<std::vector<std::string>> Route::GetQueriesTemplates() const {
  return QueriesTexts(false);
}

base::Result<std::vector<std::string>> Route::GetQueriesRegexp() const {
  return QueriesTexts(true);
}

base::Result<std::vector<std::string>> Route::GetMethods() const {
  if (err_) {
    return *err_;
  }
  for (const MatcherEntry& e : matchers_) {
    if (e.methods) {
      // The cast rests on the flag: Methods passes it as true, together with a MethodMatcher. Only
      // the first such entry is reported.
      return static_cast<const MethodMatcher&>(*e.matcher).Methods();
    }
  }
  // Having no method condition is not an error, so the list is simply empty.
  return std::vector<std::string>{};
}

}  // namespace mux
