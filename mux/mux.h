// mux: the request router. The proxy builds one Router per entry point and reload, one route per
// frontend from its rules (korvane/rules); internal handler sets (API, dashboard, ping, metrics,
// ACME challenge) add routes with templates and mount groups with PathPrefix and Subrouter.
//
// A router is built on one thread and then only read: every worker matches against it at once.
// Matching is synchronous; a router that holds a matcher which may have to wait (CNAME
// flattening asks DNS) takes the awaitable path in ServeHTTP, every other router never suspends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/request.h"
#include "platform/http/core/url.h"

namespace mux {

class Route;
class Router;
class RouteRegexp;
struct RouteIndex;
enum class TemplateKind : int;

// Route variables by name.
using VarMap = std::map<std::string, std::string, std::less<>>;

extern const base::Error ErrMethodNotAllowed;  // "method is not allowed"
extern const base::Error ErrSkipRouter;        // "skip this router", returned by a WalkFunc

// What a match found; one serves a whole top-level match and is filled as it proceeds.
struct RouteMatch {
  const mux::Route* Route = nullptr;
  http::HandlerPtr Handler;
  std::optional<VarMap> Vars;
  // &ErrMethodNotAllowed when a route failed only on its method; null otherwise.
  const base::Error* MatchErr = nullptr;
  // Set before matching by a caller that keeps the router alive until the handler is done: the
  // matched route's own handler is then lent in Lent instead of copied into Handler, so that
  // matches on many threads do not share a count. A handler made for the match (a redirect)
  // is still held in Handler.
  bool Lend = false;
  http::Handler* Lent = nullptr;
  // The handler found: the one held, or the one lent.
  http::Handler* Target() const { return Handler ? Handler.get() : Lent; }
};

// A text of the request that some matchers compare with names of their own. A router indexes
// its routes by it, so that a request is tried only against the routes that can accept it; the
// answer is the one a scan of every route in order would give.
class MatchKey {
 public:
  virtual ~MatchKey() = default;
  // The request's text, or none (every guard on this key then rejects the request).
  virtual std::optional<std::string_view> Of(const http::Request& r) const = 0;
};

// What a matcher promises about its rejections: it rejects, without touching the RouteMatch,
// every request whose key is not one of `names` (with `prefix`: does not start with one).
struct Guard {
  const MatchKey* key = nullptr;  // null: it rejects every request
  bool prefix = false;
  std::vector<std::string_view> names;  // owned by the matcher
};

// The decoded request path, the key of path and path-prefix guards.
const MatchKey& PathKey();

// One condition of a route. Match must be safe to call from many threads at once.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(const http::Request& r, RouteMatch& m) const = 0;
  // Matchers that can say which requests they surely reject answer here; the others none.
  virtual std::optional<Guard> GetGuard() const { return std::nullopt; }
  // A matcher that may have to wait answers true and implements MatchAsync; its synchronous
  // Match then answers without waiting (for dry matching). Routers holding one anywhere below
  // them match through MatchAsync.
  virtual bool IsAsync() const { return false; }
  virtual http::Task<bool> MatchAsync(const http::Request& r, RouteMatch& m) const;
};

using MatcherFunc = std::function<bool(const http::Request&, RouteMatch&)>;
using BuildVarsFunc = std::function<VarMap(VarMap)>;
using WalkFunc =
    std::function<base::Status(Route* route, Router* router, std::span<Route* const> ancestors)>;

// The variables of the route that matched `r`, or null when `r` did not pass through a router.
const VarMap* Vars(const http::Request& r);
// The route that matched `r`, or null.
const Route* CurrentRoute(const http::Request& r);

// Cleans a request path as the router does before matching: "" becomes "/", a leading "/" is
// added, then "//", "." and ".." are resolved lexically; a trailing "/" is kept.
std::string CleanPath(std::string_view p);

class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  Route* Handler(http::HandlerPtr h);
  Route* HandlerFunc(http::HandlerFunc::Fn fn);
  Route* Name(std::string_view name);
  Route* Priority(int32_t priority);
  Route* BuildOnly();

  Route* Host(std::string_view tpl);
  Route* Path(std::string_view tpl);
  Route* PathPrefix(std::string_view tpl);
  // Pairs of key and value templates; an odd count records an error and returns null.
  Route* Queries(const std::vector<std::string>& pairs);
  // Pairs of header name and value; an empty value asks for presence only.
  Route* Headers(const std::vector<std::string>& pairs);
  // Pairs of header name and pattern; the pattern must match somewhere in one of the values.
  Route* HeadersRegexp(const std::vector<std::string>& pairs);
  Route* Methods(std::vector<std::string> methods);
  Route* Schemes(std::vector<std::string> schemes);
  Route* MatcherFunc(mux::MatcherFunc fn);
  // Adds any matcher; one whose IsAsync() is true puts every router above it on the awaitable
  // path.
  Route* AddMatcher(std::shared_ptr<const Matcher> m);
  Route* BuildVarsFunc(mux::BuildVarsFunc fn);
  // A router whose routes start with this route's templates; it becomes one of this route's
  // matchers (unless the route has an error).
  Router* Subrouter();

  // URL building from name/value pairs.
  base::Result<http::URL> URL(const std::vector<std::string>& pairs = {}) const;
  base::Result<http::URL> URLHost(const std::vector<std::string>& pairs = {}) const;
  base::Result<http::URL> URLPath(const std::vector<std::string>& pairs = {}) const;

  const http::HandlerPtr& GetHandler() const { return handler_; }
  const std::string& GetName() const { return name_; }
  int32_t GetPriority() const { return priority_; }
  const std::optional<base::Error>& GetError() const { return err_; }
  bool SkipClean() const { return skipClean_; }
  base::Result<std::string> GetHostTemplate() const;
  base::Result<std::string> GetPathTemplate() const;
  base::Result<std::string> GetPathRegexp() const;
  base::Result<std::vector<std::string>> GetQueriesTemplates() const;
  base::Result<std::vector<std::string>> GetQueriesRegexp() const;
  // The names of the first methods matcher; none (and no error) without one.
  base::Result<std::vector<std::string>> GetMethods() const;

  bool Match(const http::Request& r, RouteMatch& m) const;
  http::Task<bool> MatchAsync(const http::Request& r, RouteMatch& m) const;
  bool IsAsync() const { return async_; }

 private:
  friend class Router;
  struct RegexpGroup {
    std::shared_ptr<const RouteRegexp> host;
    std::shared_ptr<const RouteRegexp> path;
    std::vector<std::shared_ptr<const RouteRegexp>> queries;
  };
  struct MatcherEntry {
    std::shared_ptr<const Matcher> matcher;
    bool methods = false;  // a method mismatch lets the other matchers run
  };

  using TemplatePart = std::shared_ptr<const RouteRegexp> RegexpGroup::*;

  explicit Route(Router* parent);

  void AddMatcherEntry(std::shared_ptr<const Matcher> m, bool methods);
  Route* AddHeaderMatcher(const std::vector<std::string>& pairs, bool regexp);
  base::Status AddRegexpMatcher(std::string tpl, TemplateKind kind);
  bool Finish(const http::Request& r, RouteMatch& m, bool methodMismatch) const;
  void SetMatch(const http::Request& r, RouteMatch& m) const;
  void MarkAsync();
  void SetError(base::Error err);
  // What the route's first matcher promises (a route that never matches rejects everything);
  // none when the route may accept any request or touch the RouteMatch while rejecting.
  std::optional<Guard> GetGuard() const;
  RegexpGroup* GetRegexpGroup();
  std::map<std::string, Route*, std::less<>>& GetNamedRoutes();
  std::string GetBuildScheme() const;
  VarMap BuildVars(VarMap m) const;
  base::Result<VarMap> PrepareVars(const std::vector<std::string>& pairs) const;
  // The route's error, else `missing` without that template, else the template.
  base::Result<const RouteRegexp*> Require(TemplatePart part, std::string_view missing) const;
  base::Result<std::string> FillPart(TemplatePart part, std::string_view missing,
                                     const std::vector<std::string>& pairs) const;
  base::Result<std::vector<std::string>> QueriesTexts(bool sources) const;

  Router* parent_;
  http::HandlerPtr handler_;
  std::vector<MatcherEntry> matchers_;
  // The sub-routers among the matchers, in order (for Walk), and those made while the route had
  // an error: returned to the caller, never matched.
  std::vector<std::shared_ptr<Router>> subrouters_;
  std::vector<std::shared_ptr<Router>> detached_;
  std::unique_ptr<RegexpGroup> regexp_;
  bool strictSlash_ = false;
  bool skipClean_ = false;
  bool useEncodedPath_ = false;
  bool buildOnly_ = false;
  bool async_ = false;
  std::string buildScheme_;
  std::string name_;
  std::optional<base::Error> err_;
  int32_t priority_ = 0;
  mux::BuildVarsFunc buildVarsFunc_;
};

class Router final : public http::Handler, public Matcher {
 public:
  // Used when no route matches; Match then reports success with it.
  http::HandlerPtr NotFoundHandler;
  // Used when some route failed only on its method.
  http::HandlerPtr MethodNotAllowedHandler;
  // Kept for callers that set it: serving leaves nothing behind to clean up either way.
  bool KeepContext = false;

  // Routes and matchers are added before the first match; a router is read-only from then on.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router() override;

  Route* NewRoute();
  Route* Handle(std::string_view tpl, http::HandlerPtr h);
  Route* HandleFunc(std::string_view tpl, http::HandlerFunc::Fn fn);
  Route* Host(std::string_view tpl);
  Route* Path(std::string_view tpl);
  Route* PathPrefix(std::string_view tpl);
  Route* Headers(const std::vector<std::string>& pairs);
  Route* HeadersRegexp(const std::vector<std::string>& pairs);
  Route* Methods(std::vector<std::string> methods);
  Route* Queries(const std::vector<std::string>& pairs);
  Route* Schemes(std::vector<std::string> schemes);
  Route* MatcherFunc(mux::MatcherFunc fn);
  Route* BuildVarsFunc(mux::BuildVarsFunc fn);

  // The route stored under `name`, or null.
  Route* Get(std::string_view name);
  Route* GetRoute(std::string_view name) { return Get(name); }

  // With strict slash, a full-path template "/foo" also accepts "/foo/" (and "/foo/" accepts
  // "/foo"), answering with a 301 to the template's form. Applies to routes made afterwards.
  Router* StrictSlash(bool value);
  // Without it, requests whose path is not clean get a 301 to the cleaned path.
  Router* SkipClean(bool value);
  // Match paths in their escaped form.
  Router* UseEncodedPath();

  bool Match(const http::Request& r, RouteMatch& m) const override;
  std::optional<Guard> GetGuard() const override;
  bool IsAsync() const override { return async_; }
  http::Task<bool> MatchAsync(const http::Request& r, RouteMatch& m) const override;
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // Calls f for every route in order, descending into sub-routers and into route handlers that
  // are routers; ErrSkipRouter skips a route's subtree, any other error ends the walk.
  base::Status Walk(const WalkFunc& f);
  // Orders the routes by priority, highest first; equal priorities keep their creation order.
  void SortRoutes();

  std::span<const std::unique_ptr<Route>> Routes() const { return routes_; }

 private:
  friend class Route;
  friend std::shared_ptr<Router> NewRouter();
  explicit Router(Route* parent);

  bool MatchTail(RouteMatch& m) const;
  base::Status WalkImpl(const WalkFunc& f, std::vector<Route*>& ancestors);
  void MarkAsync();
  // The index of the routes, made at the first match and dropped by every change before.
  const RouteIndex* Index() const;
  void Changed();
  Route::RegexpGroup* GetRegexpGroup();
  std::map<std::string, Route*, std::less<>>& GetNamedRoutes();
  std::string GetBuildScheme() const;
  VarMap BuildVars(VarMap m) const;

  Route* parent_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<std::map<std::string, Route*, std::less<>>> namedRoutes_;
  bool strictSlash_ = false;
  bool skipClean_ = false;
  bool useEncodedPath_ = false;
  bool async_ = false;
  mutable std::mutex indexMu_;  // taken only until the index is made
  mutable std::atomic<bool> indexReady_{false};
  mutable std::unique_ptr<const RouteIndex> index_;  // set before indexReady_; may stay null
};

// An empty router: no handlers, all flags off.
std::shared_ptr<Router> NewRouter();

}  // namespace mux
