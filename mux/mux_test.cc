/*
 * Checks the router from the outside, in two ways. Dry matching calls Router::Match and inspects
 * the RouteMatch it fills, while serving runs ServeHTTP to its end and compares the recorded
 * status, Location and body. Table-driven tests keep a build function in each case and apply it to
 * a new router, so routes and settings do not leak from one case into the next. Handlers made by
 * Named echo their name and variables, so the response body shows which route won. Other tests
 * cover template errors, URL building, walking, sorting, awaitable matchers, and the agreement of
 * indexed matching with a plain scan.
 */
#include "mux/mux.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "mux/redirect.h"
#include "mux/testing.h"
#include "platform/http/core/record.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

namespace mux {
namespace {

// An origin-form request for `target` (or absolute-form when it has a scheme).
http::Request Req(std::string_view method, std::string_view target, std::string_view host = "") {
  http::Request r;
  r.SetMethod(method);
  auto u = http::ParseRequestURI(target);
  EXPECT_TRUE(u) << target;
  r.SetURL(*u);
  r.SetRequestURI(target);
  // A target such as "/x" carries no host, so Host stays empty unless the caller passes one. A
  // host passed explicitly wins even over an absolute-form target, which lets a test make the two
  // disagree.
  r.SetHost(host.empty() ? r.URL().Host : std::string(host));
  return r;
}

// The parts of a response that the tests compare. It owns its strings, so a result stays valid
// after the recorder local to Serve is gone.
struct Served {
  int code = 0;
  std::string location;
  std::string body;
};

// Takes the request by value, so the router works on this copy and a const table entry can be
// served directly. The recorder is read only after Run has driven the task to its end.
Served Serve(Router& router, http::Request r) {
  http::Recorder w;
  asynctest::Run(router.ServeHTTP(w, r));
  return {w.Code, std::string(w.HeaderMap.Get("Location")), w.Body};
}

// A handler that answers with its name and the route variables ("name a=1 b=2").
http::HandlerPtr Named(std::string name) {
  // The name is captured by value because the handler outlives this call. The reply is built in a
  // local of the coroutine, which stays alive across the awaited write. No status is set, so a
  // recorded 200 with this body means that the handler itself answered, even when it is installed
  // as a not-found handler.
  return http::HandlerFunc::New(
      [name](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        std::string out = name;
        if (const VarMap* vars = Vars(r)) {
          for (const auto& [k, v] : *vars) {
            out += " " + k + "=" + v;
          }
        }
        (void)co_await w.Write(out);
      });
}

// Pins the exact pattern text compiled from a template. Variables become groups named by position
// (v0, v1), not by their own names, and literal text is escaped, so "/a.b" yields "/a\\.b". A path
// variable without a pattern gets [^/]+ and so stops at a slash. In "/{id:[0-9]{3}}" the inner
// braces belong to the pattern, so the closing brace has to be found by nesting depth.
TEST(Template, CompiledExpressions) {
  struct Case {
    std::string tpl;
    bool strict;
    std::string want;
  };
  const Case cases[] = {
      {"/users/{id:[0-9]+}", false, "^/users/(?P<v0>[0-9]+)$"},
      {"/users/{id:[0-9]+}", true, "^/users/(?P<v0>[0-9]+)[/]?$"},
      {"/foo/", true, "^/foo[/]?$"},
      {"/{id:[0-9]{3}}", false, "^/(?P<v0>[0-9]{3})$"},
      {"/a.b/{x}/{y:.*}", false, "^/a\\.b/(?P<v0>[^/]+)/(?P<v1>.*)$"},
      {"/a:b", false, "^/a:b$"},
      {"", false, "^$"},
  };
  for (const auto& c : cases) {
    auto router = NewRouter();
    // Set before Path, because the route's pattern depends on it. With strict slash the final
    // slash becomes optional whether or not the template has one: "/foo/" compiles to
    // "^/foo[/]?$".
    router->StrictSlash(c.strict);
    Route* route = router->Path(c.tpl);
    auto re = route->GetPathRegexp();
    ASSERT_TRUE(re) << c.tpl << ": " << re.error().Message();
    EXPECT_EQ(*re, c.want) << c.tpl;
    EXPECT_EQ(*route->GetPathTemplate(), c.tpl);
  }
  // A prefix pattern has no end anchor. A query pattern is matched against "key=value": an empty
  // template value accepts whatever follows "page=", and a bare query variable defaults to .*
  // rather than to the [^/]+ of a path.
  auto router = NewRouter();
  EXPECT_EQ(*router->PathPrefix("/api")->GetPathRegexp(), "^/api");
  EXPECT_EQ(router->Queries({"page", ""})->GetQueriesRegexp()->at(0), "^page=.*$");
  EXPECT_EQ(router->Queries({"page", "{p}"})->GetQueriesRegexp()->at(0), "^page=(?P<v0>.*)$");
}

// A bad template does not throw or end the chain. The error is kept on the route, where GetError
// finds it, and the builder call still returns the route in each of the table's cases. The
// messages are compared word for word, so rewording one in the router breaks this test.
TEST(Template, Errors) {
  struct Case {
    std::function<Route*(Router&)> build;
    std::string want;
  };
  const Case cases[] = {
      {[](Router& r) { return r.Path("/{:[0-9]+}"); },
       R"(mux: missing name or pattern in "{:[0-9]+}")"},
      {[](Router& r) { return r.Path("/{id:}"); }, R"(mux: missing name or pattern in "{id:}")"},
      {[](Router& r) { return r.Path("/a}"); }, R"(mux: unbalanced braces in "/a}")"},
      {[](Router& r) { return r.Path("/{a"); }, R"(mux: unbalanced braces in "/{a")"},
      {[](Router& r) { return r.Path("users"); },
       R"(mux: path must start with a slash, got "users")"},
      {[](Router& r) { return r.PathPrefix("api"); },
       R"(mux: path must start with a slash, got "api")"},
      {[](Router& r) { return r.Path("/{id:(}"); },
       "error parsing regexp: missing closing ): `^($`"},
      {[](Router& r) { return r.Host("{a}.shop.test")->Path("/{a}"); },
       R"(mux: duplicated route variable "a")"},
      {[](Router& r) { return r.Path("/{a}")->Host("{a}.test"); },
       R"(mux: duplicated route variable "a")"},
      {[](Router& r) {
         // Names must be unique across the host, path and query templates of one route, in
         // whichever order they are added, because the values end up in one map. Repeating a name
         // inside a single template is a different case, checked at the end of this test.
         return r.Queries({"x", "{a}"})->Path("/{a}");
       },
       R"(mux: duplicated route variable "a")"},
      {[](Router& r) { return r.Headers({"X-Tenant"}); },
       "mux: number of parameters must be multiple of 2, got [X-Tenant]"},
      {[](Router& r) {
         // The message quotes the pattern as it was compiled. A header expression is compiled as
         // given, hence "(", while the pattern of a path variable is first wrapped in anchors,
         // hence "^($" in the case further up.
         return r.HeadersRegexp({"X-A", "("});
       },
       "error parsing regexp: missing closing ): `(`"},
      {[](Router& r) { return r.NewRoute()->Name("a")->Name("b"); },
       R"(mux: route already has name "a", can't set "b")"},
  };
  for (const auto& c : cases) {
    auto router = NewRouter();
    Route* route = c.build(*router);
    ASSERT_NE(route, nullptr) << c.want;
    ASSERT_TRUE(route->GetError()) << c.want;
    EXPECT_EQ(route->GetError()->Message(), c.want);
    // A route with an error never matches.
    RouteMatch m;
    EXPECT_FALSE(router->Match(Req("GET", "/"), m));
  }
  // An odd query list leaves no route to go on with.
  auto router = NewRouter();
  // The route is kept in its own variable because Queries returns null for an odd list, and the
  // error can then be read only through this pointer. Headers differs: its odd-list case in the
  // table above still returns the route.
  Route* route = router->NewRoute();
  EXPECT_EQ(route->Queries({"a", "b", "c"}), nullptr);
  EXPECT_EQ(route->GetError()->Message(),
            "mux: number of parameters must be multiple of 2, got [a b c]");
  // Names repeated within one template are accepted; the last value wins.
  auto r2 = NewRouter();
  r2->Path("/{a}/{a}")->Handler(Named("h"));
  EXPECT_EQ(Serve(*r2, Req("GET", "/1/2")).body, "h a=2");
}

// One row of the matching table. The variables are compared only when a match is expected, so rows
// that expect none leave them empty.
struct MatchCase {
  std::string name;
  std::function<void(Router&)> build;
  http::Request req;
  bool match;
  VarMap vars;
};

TEST(Router, MatchersAndVariables) {
  // Adds a value without replacing earlier ones, so nested calls build a header with several
  // values, as the "header value" case needs. The request is passed and returned by value, which
  // lets the calls be nested inside the table.
  auto withHeader = [](http::Request r, std::string_view k, std::string_view v) {
    r.Header.Add(k, v);
    return r;
  };
  // Two rows depend on how groups are read. In "/{a:(x|y)+}/{b}" the inner parentheses add a
  // capture group between the two variables: for "/xy/z" the groups hold "xy", "y" and "z", so
  // taking b from the second group would give "y". In "/{a:.*}{b:.*}" the greedy first variable
  // takes the whole "x", and the second, having matched nothing, is left out of the map instead of
  // being set to an empty string.
  const MatchCase cases[] = {
      {"host var",
       [](Router& r) { r.Host("{sub}.shop.test"); },
       Req("GET", "/", "api.shop.test"),
       true,
       {{"sub", "api"}}},
      {"host var is one label",
       [](Router& r) { r.Host("{sub}.shop.test"); },
       Req("GET", "/", "a.b.shop.test"),
       false,
       {}},
      {"host is case-sensitive",
       [](Router& r) { r.Host("{sub}.shop.test"); },
       Req("GET", "/", "api.SHOP.test"),
       false,
       {}},
      {"origin form drops the port",
       [](Router& r) { r.Host("api.shop.test"); },
       Req("GET", "/", "api.shop.test:8080"),
       true,
       {}},
      {"absolute form keeps the port",
       [](Router& r) { r.Host("api.shop.test:{port}"); },
       Req("GET", "http://api.shop.test:8080/x"),
       true,
       {{"port", "8080"}}},
      {"absolute form without port",
       [](Router& r) { r.Host("api.shop.test"); },
       Req("GET", "http://api.shop.test:8080/x"),
       false,
       {}},
      {"path var",
       [](Router& r) { r.Path("/users/{id:[0-9]+}"); },
       Req("GET", "/users/42"),
       true,
       {{"id", "42"}}},
      {"path var mismatch",
       [](Router& r) { r.Path("/users/{id:[0-9]+}"); },
       Req("GET", "/users/x"),
       false,
       {}},
      {"nested braces",
       [](Router& r) { r.Path("/{id:[0-9]{3}}"); },
       Req("GET", "/123"),
       true,
       {{"id", "123"}}},
      {"groups inside a variable are skipped",
       [](Router& r) { r.Path("/{a:(x|y)+}/{b}"); },
       Req("GET", "/xy/z"),
       true,
       {{"a", "xy"}, {"b", "z"}}},
      {"empty second variable stays unset",
       [](Router& r) { r.Path("/{a:.*}{b:.*}"); },
       Req("GET", "/x"),
       true,
       {{"a", "x"}}},
      {"prefix", [](Router& r) { r.PathPrefix("/api"); }, Req("GET", "/apiary"), true, {}},
      {"prefix var",
       [](Router& r) { r.PathPrefix("/{v:v[0-9]}/"); },
       Req("GET", "/v1/x"),
       true,
       {{"v", "v1"}}},
      {"empty path matches only empty", [](Router& r) { r.Path(""); }, Req("GET", "/"), false, {}},
      {"empty path with strict slash matches /",
       [](Router& r) { r.StrictSlash(true)->Path(""); },
       Req("GET", "/"),
       true,
       {}},
      {"escaped path",
       [](Router& r) { r.UseEncodedPath()->Path("/{a}/b"); },
       Req("GET", "/x%2Fy/b"),
       true,
       {{"a", "x%2Fy"}}},
      {"decoded path", [](Router& r) { r.Path("/{a}/b"); }, Req("GET", "/x%2Fy/b"), false, {}},
      // Bytes that are not UTF-8 are read as U+FFFD, which a variable accepts.
      {"latin-1 byte",
       [](Router& r) { r.Path("/files/{name}/{rest:.*}"); },
       Req("GET", "/files/caf%E9/%FF%FEx"),
       true,
       {{"name", "caf\xe9"}, {"rest", "\xff\xfex"}}},
      {"latin-1 byte counts as one character",
       [](Router& r) { r.Path("/{c:.}{d:.}"); },
       Req("GET", "/%E9%C3%A9"),
       true,
       {{"c", "\xe9"}, {"d", "\xc3\xa9"}}},
      {"query presence",
       [](Router& r) {
         // An empty template value asks only that the key be present, so "?page=" passes although
         // its value is empty, while the next case fails because the key is absent.
         r.Queries({"page", ""});
       },
       Req("GET", "/?page="),
       true,
       {}},
      {"query absent",
       [](Router& r) {
         r.Queries({"page", ""});
       },
       Req("GET", "/?x=1"),
       false,
       {}},
      {"query first value",
       [](Router& r) {
         // Only the first value of a repeated key is looked at, so "page=1&page=2" gives p=1.
         r.Queries({"page", "{p}"});
       },
       Req("GET", "/?page=1&page=2"),
       true,
       {{"p", "1"}}},
      {"query escaped",
       [](Router& r) {
         // The value is decoded before it is matched and stored: "a+b%21" arrives in the map as "a
         // b!".
         r.Queries({"q", "{q}"});
       },
       Req("GET", "/?q=a+b%21"),
       true,
       {{"q", "a b!"}}},
      {"query value fixed",
       [](Router& r) {
         r.Queries({"sort", "asc"});
       },
       Req("GET", "/?sort=desc"),
       false,
       {}},
      {"header presence",
       [](Router& r) {
         // Header names are compared in canonical form, so "x-tenant" finds "X-Tenant". The empty
         // value means that mere presence is enough.
         r.Headers({"x-tenant", ""});
       },
       withHeader(Req("GET", "/"), "X-Tenant", "anything"),
       true,
       {}},
      {"header missing",
       [](Router& r) {
         r.Headers({"X-Tenant", ""});
       },
       Req("GET", "/"),
       false,
       {}},
      {"header value",
       [](Router& r) {
         // One equal value among several suffices: the request carries "a" and then "b", and the
         // route asks for "b".
         r.Headers({"X-Tenant", "b"});
       },
       withHeader(withHeader(Req("GET", "/"), "X-Tenant", "a"), "X-Tenant", "b"),
       true,
       {}},
      {"header later pair wins",
       [](Router& r) {
         // Both names fold to the same header, so the second pair replaces the first and the route
         // requires "b". The request has only "a" and is refused.
         r.Headers({"X-T", "a", "x-t", "b"});
       },
       withHeader(Req("GET", "/"), "X-T", "a"),
       false,
       {}},
      {"header regexp unanchored",
       [](Router& r) {
         // The expression may match anywhere in the value, so "json" is found inside
         // "application/json; q=1". Host and path templates, by contrast, are anchored at the
         // start.
         r.HeadersRegexp({"Accept", "json"});
       },
       withHeader(Req("GET", "/"), "Accept", "application/json; q=1"),
       true,
       {}},
      {"method", [](Router& r) { r.Methods({"get"}); }, Req("GET", "/"), true, {}},
      {"scheme of origin form", [](Router& r) { r.Schemes({"HTTP"}); }, Req("GET", "/"), false, {}},
      {"scheme of absolute form",
       [](Router& r) { r.Schemes({"HTTP"}); },
       Req("GET", "http://a.test/"),
       true,
       {}},
      {"subrouter inherits the prefix",
       [](Router& r) { r.PathPrefix("/api")->Subrouter()->Path("/users/{id}"); },
       Req("GET", "/api/users/7"),
       true,
       {{"id", "7"}}},
      {"subrouter inherits host vars",
       [](Router& r) { r.Host("{t}.test")->Subrouter()->Path("/{id}"); },
       Req("GET", "/7", "acme.test"),
       true,
       {{"id", "7"}, {"t", "acme"}}},
      {"build-only never matches",
       [](Router& r) { r.Path("/")->BuildOnly(); },
       Req("GET", "/"),
       false,
       {}},
      {"matcher func",
       [](Router& r) {
         r.MatcherFunc([](const http::Request& q, RouteMatch&) { return q.Method() == "PUT"; });
       },
       Req("PUT", "/"),
       true,
       {}},
  };
  for (const auto& c : cases) {
    auto router = NewRouter();
    c.build(*router);
    RouteMatch m;
    ASSERT_EQ(router->Match(c.req, m), c.match) << c.name;
    if (c.match) {
      // A match carries a variable map even when the route has no variables; the "prefix" case
      // expects an empty one. The check is an ASSERT because the next line dereferences it.
      ASSERT_TRUE(m.Vars) << c.name;
      EXPECT_EQ(*m.Vars, c.vars) << c.name;
      EXPECT_NE(m.Route, nullptr) << c.name;
    }
  }
}

// Follows a request through the whole of ServeHTTP, including the answers given when no route
// handler runs. The two kinds of redirect can be told apart by their bodies: a strict-slash
// redirect writes a short HTML link for GET and nothing for HEAD, while a redirect to the cleaned
// path has an empty body.
TEST(Router, StatusesAndRedirects) {
  struct Case {
    std::string name;
    std::function<void(Router&)> build;
    http::Request req;
    int code;
    std::string location;
    std::string body;
  };
  auto ok = Named("ok");
  // The unclean-path rows show that cleaning comes before routing: a route for the prefix "/"
  // would accept "/a//b/../c", yet the answer is a 301 to "/a/c?q=1" with the query kept.
  // SkipClean turns this off, and "/a//b" then reaches the handler.
  const Case cases[] = {
      {"strict slash drops the slash",
       [&](Router& r) { r.StrictSlash(true)->Path("/foo")->Handler(ok); }, Req("GET", "/foo/?a=1"),
       301, "/foo?a=1", "<a href=\"/foo?a=1\">Moved Permanently</a>.\n\n"},
      {"strict slash adds the slash",
       [&](Router& r) { r.StrictSlash(true)->Path("/foo/")->Handler(ok); }, Req("HEAD", "/foo"),
       301, "/foo/", ""},
      {"strict slash exact", [&](Router& r) { r.StrictSlash(true)->Path("/foo")->Handler(ok); },
       Req("GET", "/foo"), 200, "", "ok"},
      {"no strict slash", [&](Router& r) { r.Path("/foo")->Handler(ok); }, Req("GET", "/foo/"), 404,
       "", "404 page not found\n"},
      {"a prefix is never strict",
       [&](Router& r) { r.StrictSlash(true)->PathPrefix("/foo/")->Handler(ok); },
       Req("GET", "/foo/bar"), 200, "", "ok"},
      {"strict slash in a subrouter",
       [&](Router& r) {
         // The setting is made on the parent and takes effect on a route of its subrouter, so the
         // subrouter inherits it.
         r.StrictSlash(true)->PathPrefix("/api")->Subrouter()->Path("/x")->Handler(ok);
       },
       Req("GET", "/api/x/"), 301, "/api/x", "<a href=\"/api/x\">Moved Permanently</a>.\n\n"},
      {"unclean path", [&](Router& r) { r.PathPrefix("/")->Handler(ok); },
       Req("GET", "/a//b/../c?q=1"), 301, "/a/c?q=1", ""},
      {"unclean dot keeps the slash", [&](Router& r) { r.PathPrefix("/")->Handler(ok); },
       Req("GET", "/a/./"), 301, "/a/", ""},
      {"clean path routed", [&](Router& r) { r.Path("/a/c")->Handler(ok); }, Req("GET", "/a/c"),
       200, "", "ok"},
      // The cleaned escaped path keeps its escapes (not "%252F").
      {"unclean escaped path", [&](Router& r) { r.UseEncodedPath()->PathPrefix("/")->Handler(ok); },
       Req("GET", "/a%2Fb//c"), 301, "/a%2Fb/c", ""},
      {"skip clean", [&](Router& r) { r.SkipClean(true)->PathPrefix("/a")->Handler(ok); },
       Req("GET", "/a//b"), 200, "", "ok"},
      {"method mismatch", [&](Router& r) { r.Path("/")->Methods({"POST"})->Handler(ok); },
       Req("GET", "/"), 405, "", ""},
      {"method mismatch with a not-found handler",
       [&](Router& r) {
         // Without a handler for method mismatches, a custom not-found handler takes over from the
         // built-in 405. The code is 200 because that handler sets no status.
         r.NotFoundHandler = Named("nf");
         r.Path("/")->Methods({"POST"})->Handler(ok);
       },
       Req("GET", "/"), 200, "", "nf"},
      {"method mismatch with a handler for it",
       [&](Router& r) {
         r.MethodNotAllowedHandler = Named("mna");
         r.Path("/")->Methods({"POST"})->Handler(ok);
       },
       Req("GET", "/"), 200, "", "mna"},
      {"a later route clears the mismatch",
       [&](Router& r) {
         // The first route accepts the path but not the method and leaves a mismatch behind. The
         // second route matches, and the mismatch must then be cleared or the request would end as
         // a 405.
         r.Path("/")->Methods({"POST"})->Handler(ok);
         r.Path("/")->Handler(Named("any"));
       },
       Req("GET", "/"), 200, "", "any"},
      {"method mismatch then other rejection",
       [&](Router& r) { r.Path("/x")->Methods({"POST"})->Handler(ok); }, Req("GET", "/y"), 404, "",
       "404 page not found\n"},
      {"matched route without handler", [&](Router& r) { r.Path("/"); }, Req("GET", "/"), 404, "",
       "404 page not found\n"},
      {"method mismatch inside a subrouter",
       [&](Router& r) {
         // The mismatch is found inside the subrouter and must reach the outer search. The second
         // route rejects "/api/x" by its path, which does not clear the mismatch, so the answer
         // stays 405 and does not become 404.
         r.PathPrefix("/api")->Subrouter()->Methods({"PUT"})->Path("/x");
         r.Path("/api/y")->Handler(ok);
       },
       Req("GET", "/api/x"), 405, "", ""},
      {"first match wins",
       [&](Router& r) {
         // Registration order decides, not how specific a template is: the broad prefix comes
         // first and hides the exact path.
         r.PathPrefix("/")->Handler(Named("first"));
         r.Path("/x")->Handler(Named("second"));
       },
       Req("GET", "/x"), 200, "", "first"},
      // One match record serves the whole search: a subrouter that matched inside a route that
      // then failed keeps the handler it wrote.
      {"leftover of a failed route",
       [&](Router& r) {
         // The subrouter has to be attached before the header condition, since matchers run in the
         // order they were added. For GET /x the subrouter matches and stores "inner", then the
         // missing X-Need header fails the route. The second route matches, but does not replace
         // the handler already stored.
         Route* first = r.NewRoute();
         first->Subrouter()->Path("/x")->Handler(Named("inner"));
         first->Headers({"X-Need", "1"});
         r.Path("/x")->Handler(Named("outer"));
       },
       Req("GET", "/x"), 200, "", "inner"},
  };
  for (const auto& c : cases) {
    auto router = NewRouter();
    c.build(*router);
    Served s = Serve(*router, c.req);
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.location, c.location) << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
  }
}

// Cleaning keeps a final slash, so "/a/b//" becomes "/a/b/", but "/a/." ends in a dot segment and
// becomes "/a". Going up from the root stays at the root. Only "." and ".." are special: "..." and
// names that merely begin with dots are left alone.
TEST(Router, CleanPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/a/.../b", "/a/.../b"},
      {"/.a/..b/", "/.a/..b/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // The two functions must agree: a path is clean exactly when cleaning returns it unchanged. If
    // they differed, a redirect based on them could point back at the same path.
    EXPECT_EQ(IsCleanPath(in), in == want) << in;
  }
}

TEST(Router, VarsAndRouteReachTheHandler) {
  auto router = NewRouter();
  const Route* seen = nullptr;
  VarMap vars;
  // The calls after Host return the same route, so this pointer can later be compared with the one
  // the handler sees and with the result of a lookup by name.
  Route* route =
      router->Host("{t}.test")
          ->Path("/items/{id}")
          ->Name("item")
          ->HandlerFunc([&](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
            seen = CurrentRoute(r);
            // Copies the map, because the one behind the pointer is tied to the request being
            // served, which is gone by the time the test compares.
            vars = *Vars(r);
            co_return;
          });
  http::Request req = Req("GET", "/items/9", "acme.test");
  Serve(*router, req);
  EXPECT_EQ(seen, route);
  EXPECT_EQ(vars, (VarMap{{"id", "9"}, {"t", "acme"}}));
  // The caller's request is left as it was.
  EXPECT_EQ(Vars(req), nullptr);
  EXPECT_EQ(CurrentRoute(req), nullptr);
  EXPECT_EQ(router->Get("item"), route);
  EXPECT_EQ(router->Get("nothing"), nullptr);
}

TEST(Router, TheNotFoundHandlerSeesNoRouteOfItsOwnOrOfAnOuterRouter) {
  // The handlers keep a reference to the string they write to. Both strings are therefore declared
  // before the routers, so that they outlive the handlers.
  auto seeing = [](std::string& seen) {
    return http::HandlerFunc::New(
        [&seen](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
          seen = std::string(CurrentRoute(r) == nullptr ? "no route" : "route") +
                 (Vars(r) == nullptr ? ", no vars" : ", vars");
          co_return;
        });
  };
  std::string outerSeen, innerSeen;
  auto inner = NewRouter();
  inner->NotFoundHandler = seeing(innerSeen);
  auto outer = NewRouter();
  // A router is itself a handler and can be mounted on a route of another one.
  outer->Path("/items/{id}")->Handler(inner);
  outer->NotFoundHandler = seeing(outerSeen);
  Serve(*outer, Req("GET", "/other"));
  EXPECT_EQ(outerSeen, "no route, no vars");
  // The outer router matches with id=9 and calls the inner one, which has no routes and falls back
  // to its not-found handler. The outer match must be hidden there, or the handler would take the
  // outer route and its id for its own.
  Serve(*outer, Req("GET", "/items/9"));
  EXPECT_EQ(innerSeen, "no route, no vars");
}

// A request carrying a record (as the engine's entry points make one): the first router to
// route it notes its match there and calls the route's handler without a frame; a router
// nested below it puts its own match on the context, so each handler sees the match of the
// router that called it, the inner not-found handler none. The router's own handlers are
// called as it holds them; one made for the match (a strict-slash redirect) stays held by the
// record until the record's maker lets go of it.
TEST(Router, MatchesInTheRequestsRecord) {
  // A log shared by the handlers and cleared before each case. Entries are appended, so a handler
  // that ran twice, or a second one that ran as well, would show up as an extra entry.
  std::string seen;
  auto seeing = [&seen](std::string name) {
    return http::HandlerFunc::New(
        [&seen, name](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
          const Route* route = CurrentRoute(r);
          seen += name + ":" + (route == nullptr ? "-" : route->GetName());
          if (const VarMap* vars = Vars(r)) {
            for (const auto& [k, v] : *vars) {
              seen += " " + k + "=" + v;
            }
          }
          seen += ";";
          co_return;
        });
  };
  auto inner = NewRouter();
  inner->Path("/items/{id}/{part}")->Name("part")->Handler(seeing("inner"));
  inner->NotFoundHandler = seeing("inner-404");
  auto outer = NewRouter();
  // The prefix is not stripped before the inner router runs, so the inner templates repeat
  // "/items". "/items/9/a" matches in both routers. "/items/9" matches only the outer one, and the
  // inner not-found handler then logs "-" and no id.
  outer->PathPrefix("/items/{id}")->Name("items")->Handler(inner);
  outer->Path("/leaf/{n}")->Name("leaf")->Handler(seeing("leaf"));
  auto slash = NewRouter();
  slash->StrictSlash(true)->Path("/dir/")->Handler(seeing("dir"));
  struct Case {
    Router* router;
    std::string target;
    std::string want;
    int code = 200;
    bool held = false;  // the record holds the handler
  };
  // The route for "/dir/" has no name, hence the empty text after "dir:". Only the redirect from
  // "/dir" is a handler made for the match, so it is the one case where the record is expected to
  // hold a handler.
  const Case cases[] = {
      {outer.get(), "/leaf/3", "leaf:leaf n=3;"},
      {outer.get(), "/items/9/a", "inner:part id=9 part=a;"},
      {outer.get(), "/items/9", "inner-404:-;"},
      {slash.get(), "/dir/", "dir:;"},
      {slash.get(), "/dir", "", 301, true},
  };
  for (const Case& c : cases) {
    seen.clear();
    // Made anew for each case so that its fields start out unset. The request's context stores its
    // address, so the record is declared before the request and outlives it.
    http::RequestRecord record;
    http::Request req = Req("GET", c.target);
    req.SetContext(http::WithRecord(req.Context(), &record));
    EXPECT_EQ(Serve(*c.router, req).code, c.code) << c.target;
    EXPECT_EQ(seen, c.want) << c.target;
    // The record counts as routed in each case, also when a redirect or the inner not-found
    // handler gives the answer.
    EXPECT_TRUE(record.routed) << c.target;
    EXPECT_EQ(record.routeHandler != nullptr, c.held) << c.target;
  }
}

TEST(Router, SortRoutesByPriority) {
  auto router = NewRouter();
  std::vector<std::string> order;
  // Each route logs its name and then refuses, so a single failed match visits the whole list and
  // leaves its order behind.
  auto add = [&](std::string name, int32_t prio) {
    router->PathPrefix("/")->Name(name)->Priority(prio)->MatcherFunc(
        [&order, name](const http::Request&, RouteMatch&) {
          order.push_back(name);
          return false;
        });
  };
  add("p10", 10);
  add("p30", 30);
  add("p20", 20);
  // Eight routes of equal priority, added last, show that the sort is stable: they must come out
  // as eq0 to eq7, behind the higher priorities 30, 20 and 10.
  for (int i = 0; i < 8; i++) {
    add("eq" + std::to_string(i), 5);
  }
  router->SortRoutes();
  RouteMatch m;
  EXPECT_FALSE(router->Match(Req("GET", "/"), m));
  EXPECT_EQ(order, (std::vector<std::string>{"p30", "p20", "p10", "eq0", "eq1", "eq2", "eq3", "eq4",
                                             "eq5", "eq6", "eq7"}));
}

// A router large enough to be indexed, matched once before it is sorted: the index of the old
// order must not survive the sort.
TEST(Router, SortRoutesAfterAMatch) {
  // Registered first but given the lowest priority, this route moves from position 0 to position 8
  // when sorted, behind the eight routes of priority 10. An index that kept the old positions
  // would look for "/a" at the place where "/x0" now stands.
  auto router = NewRouter();
  router->Path("/a")->Name("low")->Priority(1);
  for (int i = 0; i < 8; i++) {
    router->Path("/x" + std::to_string(i))->Name("x" + std::to_string(i))->Priority(10);
  }
  RouteMatch before;
  ASSERT_TRUE(router->Match(Req("GET", "/a"), before));
  ASSERT_EQ(before.Route->GetName(), "low");
  router->SortRoutes();
  // Checks the route that moved to the end and both ends of the group that moved up by one place.
  for (std::string name : {"low", "x0", "x7"}) {
    RouteMatch m;
    std::string path = name == "low" ? "/a" : "/" + name;
    ASSERT_TRUE(router->Match(Req("GET", path), m)) << path;
    EXPECT_EQ(m.Route->GetName(), name);
  }
}

// Arguments are name and value pairs. Each value must match the whole pattern of its variable, so
// that a built URL does not contradict its own template; "abc" is refused for [0-9]+.
TEST(Route, URLBuilding) {
  auto router = NewRouter();
  Route* users = router->Path("/users/{id:[0-9]+}");
  EXPECT_EQ(users->URL({"id", "42"})->String(), "/users/42");
  EXPECT_EQ(users->URL({"id", "abc"}).error().Message(),
            R"(mux: variable "abc" doesn't match, expected "^[0-9]+$")");
  EXPECT_EQ(users->URL({}).error().Message(), R"(mux: missing route variable "id")");
  EXPECT_EQ(users->URL({"id"}).error().Message(),
            "mux: number of parameters must be multiple of 2, got [id]");
  EXPECT_EQ(users->URLHost({"id", "1"}).error().Message(), "mux: route doesn't have a host");

  Route* full = router->Host("{sub}.shop.test")
                    ->Path("/a/{b}/")
                    ->Queries({"q", "{q}", "page", ""})
                    ->Schemes({"HTTPS"});
  // One list feeds the host, path and query templates. The query value is escaped ("a b&c" becomes
  // "a+b%26c"), the pair with an empty value still appears as "page=", and the scheme given as
  // "HTTPS" comes out in lower case.
  auto u = full->URL({"sub", "api", "b", "x", "q", "a b&c"});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->String(), "https://api.shop.test/a/x/?q=a+b%26c&page=");
  // Building one part needs only the variables of that part: b and q are missing here and cause no
  // error.
  EXPECT_EQ(full->URLHost({"sub", "api"})->String(), "https://api.shop.test");
  EXPECT_EQ(full->URLPath({"b", "y"})->String(), "/a/y/");

  // Strict slash leaves the final slash out of the pattern, not out of the built URL.
  auto strict = NewRouter();
  strict->StrictSlash(true);
  EXPECT_EQ(strict->Path("/dir/")->URL()->String(), "/dir/");

  // Subrouter routes build with the templates and the scheme of the owning route; build
  // functions run from the top down.
  auto top = NewRouter();
  // The function receives the map by value and returns the one to use, so the changed value is
  // what fills the templates: t=a becomes "tenant-a".
  Route* owner = top->Host("{t}.test")->Schemes({"https"})->BuildVarsFunc([](VarMap m) {
    m["t"] = "tenant-" + m["t"];
    return m;
  });
  Route* child = owner->Subrouter()->Path("/x/{id}");
  // The child has only a path of its own. The scheme, the host and the changed variable come from
  // the owning route.
  EXPECT_EQ(child->URL({"t", "a", "id", "1"})->String(), "https://tenant-a.test/x/1");

  Route* empty = router->NewRoute();
  EXPECT_EQ(empty->URL().error().Message(), "mux: route doesn't have a host or path");
  EXPECT_EQ(empty->URLPath().error().Message(), "mux: route doesn't have a path");
  EXPECT_EQ(empty->GetHostTemplate().error().Message(), "mux: route doesn't have a host");
  EXPECT_EQ(empty->GetPathTemplate().error().Message(), "mux: route doesn't have a path");
  // The wording differs slightly from the message of GetPathTemplate ("does not" against
  // "doesn't"), and both texts are compared exactly.
  EXPECT_EQ(empty->GetPathRegexp().error().Message(), "mux: route does not have a path");
  EXPECT_EQ(empty->GetQueriesTemplates().error().Message(), "mux: route doesn't have queries");
  EXPECT_EQ(empty->GetQueriesRegexp().error().Message(), "mux: route doesn't have queries");
  // Unlike the other getters, this one treats a route without methods as an empty list and not as
  // an error.
  EXPECT_TRUE(empty->GetMethods()->empty());
  EXPECT_EQ(*router->Methods({"get", "Post"})->GetMethods(),
            (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(*full->GetQueriesTemplates(), (std::vector<std::string>{"q={q}", "page="}));
}

TEST(Router, Walk) {
  auto router = NewRouter();
  router->Path("/a")->Name("a");
  Route* b = router->PathPrefix("/b")->Name("b");
  b->Subrouter()->Path("/x")->Name("bx");
  Route* c = router->PathPrefix("/c")->Name("c");
  c->Subrouter()->Path("/y")->Name("cy");
  auto mounted = NewRouter();
  mounted->Path("/m")->Name("m");
  // Walk has to descend into a router mounted as a handler just as it does into a subrouter, which
  // is why "d>m" is expected.
  router->PathPrefix("/d")->Name("d")->Handler(mounted);

  std::vector<std::string> seen;
  // The callback sees a route before the routes below it, so it can still prevent the descent.
  // Ancestors are put in front of the name, giving entries such as "c>cy".
  auto st = router->Walk([&](Route* route, Router*, std::span<Route* const> ancestors) {
    std::string entry = route->GetName();
    for (Route* a : ancestors) {
      entry = a->GetName() + ">" + entry;
    }
    seen.push_back(entry);
    if (route->GetName() == "b") {
      // Skips only what lies below "b": "b>bx" is absent, the walk goes on with "c", and the
      // caller still gets success.
      return base::Status(ErrSkipRouter);
    }
    return base::Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "c>cy", "d", "d>m"}));

  // Any other error ends the walk and comes back to the caller. It is raised one level down, at
  // "cy", so it also has to pass up through the nested router.
  auto stop = router->Walk([](Route* route, Router*, std::span<Route* const>) {
    return route->GetName() == "cy" ? base::Status(base::NewError("stop")) : base::Ok();
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "stop");
}

// A matcher that can only answer after a suspension, as a DNS lookup would.
class SlowMatcher final : public Matcher {
 public:
  // Answers false whatever the host, while the awaitable version accepts "alias.test". The
  // differing answers and the two counters show which path the router took.
  bool Match(const http::Request& /*r*/, RouteMatch&) const override {
    syncCalls++;
    return false;
  }
  bool IsAsync() const override { return true; }
  http::Task<bool> MatchAsync(const http::Request& r, RouteMatch&) const override {
    asyncCalls++;
    // Posting to the executor and awaiting it makes the coroutine really suspend. Without it the
    // task would finish in one go and the test would not cover resuming in the middle of a match.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return r.Host() == "alias.test";
  }
  // Mutable because the matching methods are const.
  mutable int syncCalls = 0;
  mutable int asyncCalls = 0;
};

TEST(Router, AwaitableMatchersTakeTheAwaitablePath) {
  auto router = NewRouter();
  auto slow = std::make_shared<SlowMatcher>();
  router->Path("/plain")->Handler(Named("plain"));
  Route* r1 = router->PathPrefix("/");
  Router* sub = r1->Subrouter();
  // Checked before and after the slow matcher is added two levels down: the outer route and router
  // already exist by then, so the change must become visible through them. The unrelated "/plain"
  // route stays synchronous.
  EXPECT_FALSE(router->IsAsync());
  sub->NewRoute()->AddMatcher(slow)->Handler(Named("slow"));
  EXPECT_TRUE(router->IsAsync());
  EXPECT_TRUE(r1->IsAsync());
  EXPECT_FALSE(router->Routes()[0]->IsAsync());

  EXPECT_EQ(Serve(*router, Req("GET", "/x", "alias.test")).body, "slow");
  EXPECT_EQ(Serve(*router, Req("GET", "/x", "other.test")).code, 404);
  EXPECT_EQ(Serve(*router, Req("GET", "/plain", "alias.test")).body, "plain");
  // Three requests were served, but "/plain" was settled by the first route, so the slow matcher
  // was awaited only for the two requests to "/x".
  EXPECT_EQ(slow->asyncCalls, 2);
  EXPECT_EQ(slow->syncCalls, 0);

  // Dry matching stays synchronous and uses the matcher's synchronous answer.
  RouteMatch m;
  EXPECT_FALSE(router->Match(Req("GET", "/x", "alias.test"), m));
  EXPECT_EQ(slow->syncCalls, 1);

  auto plain = NewRouter();
  plain->Path("/")->MatcherFunc([](const http::Request&, RouteMatch&) { return true; });
  EXPECT_FALSE(plain->IsAsync());
}

// Routers of many routes are matched through an index of the routes' literal templates; the
// answers must be those of a scan in order.
TEST(Router, IndexedRoutersMatchAsAScanDoes) {
  // Each entry adds exactly one route to the router it is given, which the loop relies on when it
  // names the last one. The mix includes literals, variables, a build-only route, a template with
  // an error, and subrouters with and without routes. UseEncodedPath is a setting of the router,
  // so that entry does more than add a route.
  const std::vector<std::function<void(Router&)>> menu = {
      [](Router& r) { r.Path("/a"); },
      [](Router& r) { r.Path("/a/"); },
      [](Router& r) { r.Path(""); },
      [](Router& r) { r.PathPrefix("/a"); },
      [](Router& r) { r.PathPrefix("/ab/"); },
      [](Router& r) { r.PathPrefix(""); },
      [](Router& r) { r.Host("a.test"); },
      [](Router& r) { r.Host("a.test:8080")->Path("/b"); },
      [](Router& r) { r.Path("/{x}"); },
      [](Router& r) { r.Path("/é"); },
      [](Router& r) { r.Methods({"POST"})->Path("/a"); },
      [](Router& r) { r.Path("/a")->Methods({"POST"}); },
      [](Router& r) { r.Path("/b")->BuildOnly(); },
      [](Router& r) { r.Path("b"); },
      [](Router& r) { r.PathPrefix("/b")->Subrouter()->Path("/x"); },
      [](Router& r) {
        // The outer route has no template of its own; which paths it accepts is decided only by
        // the two prefixes beneath it.
        Router* sub = r.NewRoute()->Subrouter();
        sub->PathPrefix("/a/");
        sub->PathPrefix("/c");
      },
      [](Router& r) { r.NewRoute()->Subrouter()->NotFoundHandler = http::NotFoundHandler(); },
      [](Router& r) { r.NewRoute()->Subrouter(); },
      [](Router& r) { r.UseEncodedPath()->Path("/a"); },
      [](Router& r) {
        r.Queries({"k", "{v}"});
      },
  };
  // Chosen to meet the templates above at their edges. "/%61" decodes to "/a", so decoded and
  // encoded matching differ on it; "/%C3%A9" decodes to "/é", and "/a%FF" holds a byte that is not
  // UTF-8.
  const std::vector<std::string> targets = {"/",
                                            "/a",
                                            "/a/",
                                            "/ab/x",
                                            "/b",
                                            "/b/x",
                                            "/c/d",
                                            "/%C3%A9",
                                            "/a%FF",
                                            "http://a.test:8080/b",
                                            "http://a.test/a",
                                            "/a?k=1",
                                            "/%61"};
  // The fixed seed makes the rounds repeatable. The raw output of this generator is defined by the
  // standard, and taking remainders avoids distributions, whose results may differ between
  // libraries.
  std::mt19937 rng(11);
  for (int round = 0; round < 60; round++) {
    auto router = NewRouter();
    router->StrictSlash(round % 3 == 0);
    // Gives 8 to 37 routes, so entries of the menu often repeat within a router and the earliest
    // of several equal routes has to win.
    int routes = 8 + static_cast<int>(rng() % 30);
    for (int i = 0; i < routes; i++) {
      menu[rng() % menu.size()](*router);
      router->Routes().back()->Name("r" + std::to_string(i))->Handler(Named("h"));
    }
    for (const auto& target : targets) {
      // The host is passed for absolute-form targets too, so some requests name one host in the
      // URL and another in Host.
      for (std::string host : {"a.test", "a.test:8080", "b.test"}) {
        for (std::string method : {"GET", "POST"}) {
          // Thirteen targets, three hosts and two methods make 78 requests per round. The round
          // number in the message is enough to find the failing router again, since the seed is
          // fixed.
          EXPECT_TRUE(testing::MatchesAsScan(*router, Req(method, target, host)))
              << "round " << round;
        }
      }
    }
  }
}

}  // namespace
}  // namespace mux
