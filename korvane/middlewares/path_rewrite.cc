/*
 * Rewrites a request's path before the next handler sees it: adds a prefix, cuts one, or replaces
 * the path outright or by expression. The URL is changed first and the request URI is then derived
 * from it, which keeps the query. What a rewriter records goes into the request's context, and a
 * RequestRestorer in a coroutine's frame spans the call to the next handler. The ServeHTTP methods
 * are plain functions that return a task, so strings made for one request are handed to that task
 * by value.
 */
#include "korvane/middlewares/path_rewrite.h"

#include <re2/re2.h>

#include "korvane/log/log.h"
#include "korvane/middlewares/request_state.h"
#include "platform/base/strings.h"
#include "platform/http/core/status.h"
#include "platform/regexp/regexp.h"

namespace korvane::middlewares {

namespace {

constexpr std::string_view kReplacedPathHeader = "X-Replaced-Path";

// Trims at most one slash before adding one: "" gives "/", "users" gives "/users", and "/users"
// comes out unchanged.
std::string EnsureLeadingSlash(std::string_view s) {
  return "/" + std::string(base::strings::TrimPrefix(s, "/"));
}

// Cutting "/api" from "/apiary" leaves "ary", which comes back as "/ary"; a prefix equal to the
// whole path gives "/".
std::string CutPrefix(std::string_view s, std::string_view prefix) {
  return EnsureLeadingSlash(base::strings::TrimPrefix(s, prefix));
}

// Serves the next handler with `path` in place of the request's; the request line is put back
// afterwards.
http::Task<void> ServeReplaced(http::Handler& next, http::ResponseWriter& w, http::Request& r,
                               std::string path) {
  // Made before the first change and kept in the coroutine's frame until the next handler has
  // finished.
  RequestRestorer restore(r);
  restore.KeepLine();
  // A reference into the URL, not a copy: the context entry and the header must be made from it
  // before the path is overwritten below.
  const std::string& old = r.URL().Path;
  r.SetContext(base::WithValue(r.Context(), ReplacePathKey, old));
  r.Header.Add(kReplacedPathHeader, old);
  r.MutableURL().Path = std::move(path);
  r.SetRequestURI(r.URL().RequestURI());
  co_await next.ServeHTTP(w, r);
}

// Serves the next handler with the context entry `key` = `value`.
http::Task<void> ServeWith(http::Handler& next, http::ResponseWriter& w, http::Request& r,
                           const base::ContextKey<std::string>& key, std::string value) {
  RequestRestorer restore(r);
  r.SetContext(base::WithValue(restore.Saved(), key, std::move(value)));
  co_await next.ServeHTTP(w, r);
}

}  // namespace

// Joins the texts without adding a slash: "/foo" before "/bar?q=1" sends "/foo/bar?q=1". The
// context entry holds the prefix, not the path that came in.
http::Task<void> AddPrefix::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  http::URL& u = r.MutableURL();
  u.Path.insert(0, Prefix);
  // An empty escaped form means there is none; inserting the prefix would create one that lacks
  // the rest of the path.
  if (!u.RawPath.empty()) {
    u.RawPath.insert(0, Prefix);
  }
  r.SetRequestURI(u.RequestURI());
  return ServeWith(*Handler, w, r, AddPrefixKey, Prefix);
}

http::Task<void> StripPrefix::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // List order decides, not length: with "/a" before "/ab", the path "/abc" is cut to "/bc".
  for (const std::string& prefix : Prefixes) {
    if (!r.URL().Path.starts_with(prefix)) {
      continue;
    }
    // Copied before the cut, because the context entry must hold the whole path.
    std::string received = r.URL().Path;
    http::URL& u = r.MutableURL();
    u.Path = CutPrefix(u.Path, prefix);
    if (!u.RawPath.empty()) {
      u.RawPath = CutPrefix(u.RawPath, prefix);
    }
    r.Header.Add(http::KnownHeader::kXForwardedPrefix, base::strings::TrimSpace(prefix));
    r.SetRequestURI(u.RequestURI());
    return ServeWith(*Handler, w, r, StripPrefixKey, std::move(received));
  }
  return http::NotFound(w, r);
}

std::shared_ptr<StripPrefixRegex> NewStripPrefixRegex(http::HandlerPtr handler,
                                                      const std::vector<std::string>& templates) {
  auto s = std::make_shared<StripPrefixRegex>();
  s->Handler = std::move(handler);
  s->router = mux::NewRouter();
  for (const std::string& t : templates) {
    s->router->PathPrefix(t);
  }
  return s;
}

// Matches the request against the templates, then has the matched route build its prefix back from
// the captured variables. For "/api/{version}" and "/api/v2/users" the pair "version", "v2" gives
// "/api/v2", and Strip cuts that many characters.
http::Task<void> StripPrefixRegex::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  mux::RouteMatch match;
  if (!router->Match(r, match)) {
    return http::NotFound(w, r);
  }
  std::vector<std::string> params;
  if (match.Vars) {
    for (const auto& [name, value] : *match.Vars) {
      params.push_back(name);
      params.push_back(value);
    }
  }
  auto prefix = match.Route->URL(params);
  // The prefix must not be longer than the path, since Strip cuts by length without comparing the
  // text.
  if (!prefix || prefix->Path.size() > r.URL().Path.size()) {
    // No answer would reach the client as an empty success: the failure is answered as one.
    if (!prefix) {
      log::Errorf("Error in stripPrefix middleware: %v", prefix.error());
    } else {
      log::Error("Error in stripPrefix middleware");
    }
    return http::Error(w, "Internal Server Error", http::StatusInternalServerError);
  }
  return Strip(w, r, std::move(prefix->Path));
}

http::Task<void> StripPrefixRegex::Strip(http::ResponseWriter& w, http::Request& r,
                                         std::string prefix) {
  RequestRestorer restore(r);
  r.SetContext(base::WithValue(r.Context(), StripPrefixKey, r.URL().Path));
  http::URL& u = r.MutableURL();
  u.Path.erase(0, prefix.size());
  if (!u.RawPath.empty()) {
    // The escaped form is at least as long as the decoded one; one that is not is dropped.
    if (u.RawPath.size() >= prefix.size()) {
      u.RawPath.erase(0, prefix.size());
    } else {
      u.RawPath.clear();
    }
  }
  r.Header.Add(http::KnownHeader::kXForwardedPrefix, prefix);
  // A prefix that covers the whole path leaves nothing of it, yet the request URI must still start
  // with a slash.
  r.SetRequestURI(EnsureLeadingSlash(u.RequestURI()));
  co_await Handler->ServeHTTP(w, r);
}

http::Task<void> ReplacePath::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  return ServeReplaced(*Handler, w, r, Path);
}

http::Task<void> ReplacePathRegex::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The null test has to come before the match, which dereferences the expression. Leaving here
  // also keeps the header and the context entry off requests that are not rewritten.
  if (Regexp == nullptr || Replacement.empty() || !regexp::MatchString(*Regexp, r.URL().Path)) {
    return Handler->ServeHTTP(w, r);
  }
  return ServeReplaced(*Handler, w, r,
                       regexp::ReplaceAllString(*Regexp, r.URL().Path, Replacement));
}

http::HandlerPtr NewReplacePathRegexHandler(std::string_view expression,
                                            std::string_view replacement,
                                            http::HandlerPtr handler) {
  auto h = std::make_shared<ReplacePathRegex>();
  h->Handler = std::move(handler);
  h->Replacement = std::string(base::strings::TrimSpace(replacement));
  auto re = regexp::Compile(base::strings::TrimSpace(expression));
  if (!re) {
    // Logs the expression as it was given, before trimming. The handler is still returned, and
    // with a null Regexp it passes requests on as they came.
    log::Errorf("Error compiling regular expression %s: %s", expression, re.error());
  } else {
    h->Regexp = std::move(*re);
  }
  return h;
}

}  // namespace korvane::middlewares
