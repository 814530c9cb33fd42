/*
 * Runs rule texts through Rules and a mux router and checks the statuses served, the modifiers
 * left in the ServerRoute, the error texts and the domains found. Req builds a request, Frontend a
 * router with one route, and Frontend::Status serves the one through the other. A status of 200
 * means that the frontend's handler ran, 404 that no route matched. FakeFlattener takes the place
 * of DNS, and the last test compares indexed routers with a plain scan over random mixes of rules.
 */
#include "korvane/rules/rules.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <random>

#include "korvane/middlewares/request_host.h"
#include "mux/testing.h"
#include "platform/base/strings.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

namespace korvane::rules {
namespace {

// The tables below fill this by position, so the order of the fields matters: host, target,
// method, normalised, headers.
struct Req {
  std::string host;  // the Host value
  std::string target = "/";
  std::string method = "GET";
  // When false, the request carries no canonical host: Host entries then miss, while HostRegexp
  // still matches on the Host value.
  bool normalised = true;  // passed the request-host normaliser
  std::vector<std::pair<std::string, std::string>> headers = {};

  http::Request Make() const {
    http::Request r;
    r.SetMethod(method);
    r.SetURL(*http::ParseRequestURI(target));
    r.SetRequestURI(target);
    r.SetHost(host);
    for (const auto& [k, v] : headers) {
      r.Header.Add(k, v);
    }
    if (normalised) {
      // Cuts off the port: "shop.test:8080" gives "shop.test". Without a colon find returns npos
      // and substr keeps the whole host.
      std::string_view hostPart = std::string_view(host).substr(0, host.find(':'));
      std::string canonical(base::strings::TrimSpace(hostPart));
      r.SetContext(base::WithValue(r.Context(), middlewares::RequestHostKey,
                                   base::strings::ToLower(canonical)));
    }
    return r;
  }
};

// One frontend on an entry point's router, as the reload builds it.
struct Frontend {
  std::shared_ptr<mux::Router> router = mux::NewRouter();
  types::ServerRoute route;
  // The result of the last text parsed. The handler is set through it, so a Frontend needs at
  // least one rule text.
  base::Result<mux::Route*> parsed;

  explicit Frontend(std::vector<std::string> ruleTexts, bool strictSlash = false,
                    std::shared_ptr<CNAMEFlattener> resolver = nullptr) {
    router->StrictSlash(strictSlash);
    route.Route = router->NewRoute()->Name("frontend-1");
    // All texts are applied to the same route, so they must all match. The first failure returns
    // early, leaving the error in `parsed` and the route without a handler.
    for (const auto& text : ruleTexts) {
      Rules rules{&route, resolver};
      parsed = rules.Parse(text);
      if (!parsed) {
        return;
      }
    }
    (*parsed)->HandlerFunc([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      co_await w.Write("ok");
    });
  }

  // The status the router answers with (200: the frontend served it).
  int Status(const Req& req) {
    http::Recorder w;
    http::Request r = req.Make();
    // Runs the coroutine to its end, so the recorder holds the final status when it is read below.
    asynctest::Run(router->ServeHTTP(w, r));
    return w.Code;
  }
};

TEST(Rules, MatchingRequests) {
  struct Case {
    std::string rule;
    std::vector<std::pair<Req, int>> requests;
  };
  // Some results are less obvious. A wrong method gives 405 only if the rest of the rule matches:
  // with "Method:GET;Path:/x", a POST to /y is a 404. An empty value in Query or Headers asks only
  // for presence, so "sort=" accepts sort=up. When a query key repeats, its first value counts:
  // page=2&page=1 does not satisfy page=1.
  const Case cases[] = {
      {"Host:shop.test,m.shop.test;PathPrefix:/api",
       {{{"shop.test", "/api/x"}, 200},
        {{"m.shop.test", "/api"}, 200},
        {{"shop.test", "/other"}, 404},
        {{"other.test", "/api"}, 404}}},
      {"Host: Shop.TEST ", {{{"shop.test:8080"}, 200}, {{"SHOP.test"}, 200}}},
      {"Host:shop.test", {{{"shop.test", "/", "GET", false}, 404}}},
      {"Path:/a;Path:/b", {{{"x", "/a"}, 404}, {{"x", "/b"}, 404}}},
      {"Path:/a,/b", {{{"x", "/a"}, 200}, {{"x", "/b"}, 200}, {{"x", "/a/b"}, 404}}},
      {"Path:/a::b", {{{"x", "/a:b"}, 200}, {{"x", "/a::b"}, 404}}},
      {"Path:/users/{id:[0-9]+}", {{{"x", "/users/12"}, 200}, {{"x", "/users/ab"}, 404}}},
      {"HostRegexp:{sub:[a-z]+}.shop.test",
       {{{"api.shop.test:443"}, 200}, {{"API.shop.test"}, 404}, {{"a.b.shop.test"}, 404}}},
      // HostRegexp does not need the normaliser.
      {"HostRegexp:api.shop.test", {{{"api.shop.test", "/", "GET", false}, 200}}},
      // Cut at the comma into two malformed templates: the rule parses and never matches.
      {"Path:/{id:[0-9]{1,3}}", {{{"x", "/1"}, 404}, {{"x", "/{id:[0-9]{1"}, 404}}},
      {"PathPrefix:/api", {{{"x", "/api"}, 200}, {{"x", "/apiary"}, 200}, {{"x", "/ap"}, 404}}},
      {"PathPrefix:api", {{{"x", "/api"}, 404}}},
      {"PathPrefix:/{v:v[0-9]+}/", {{{"x", "/v2/x"}, 200}, {{"x", "/w2/x"}, 404}}},
      {"PathPrefixStripRegex:/api", {{{"x", "/api/x"}, 200}}},
      {"PathStrip:/a", {{{"x", "/a"}, 200}, {{"x", "/a/b"}, 404}}},
      {"Method:get,Put",
       {{{"x", "/", "GET"}, 200}, {{"x", "/", "PUT"}, 200}, {{"x", "/", "POST"}, 405}}},
      {"Method:GET;Path:/x", {{{"x", "/y", "POST"}, 404}}},
      {"Query:page=1,sort=",
       {{{"x", "/?page=1&sort"}, 200},
        {{"x", "/?sort=up&page=1&page=2"}, 200},
        {{"x", "/?page=1"}, 404},
        {{"x", "/?page=2&page=1&sort="}, 404}}},
      {"Headers:X-Tenant,acme,X-Env, ",
       {{{"x", "/", "GET", true, {{"X-Tenant", "acme"}, {"X-Env", "prod"}}}, 200},
        {{"x", "/", "GET", true, {{"X-Tenant", "acme"}}}, 404},
        {{"x", "/", "GET", true, {{"X-Tenant", "other"}, {"X-Env", ""}}}, 404}}},
      {"HeadersRegexp:Content-Type,^application/(json|xml)",
       {{{"x", "/", "GET", true, {{"Content-Type", "application/xml"}}}, 200},
        {{"x", "/", "GET", true, {{"Content-Type", "text/xml"}}}, 404}}},
      {";;Host:shop.test;", {{{"shop.test"}, 200}}},
      {"AddPrefix:/x", {{{"any", "/anything"}, 200}}},
  };
  for (const auto& c : cases) {
    Frontend f({c.rule});
    ASSERT_TRUE(f.parsed) << c.rule << ": " << f.parsed.error().Message();
    // Path keywords match through a sub-router, yet Parse must return the frontend's own route.
    EXPECT_EQ(*f.parsed, f.route.Route) << c.rule;
    for (const auto& [req, want] : c.requests) {
      EXPECT_EQ(f.Status(req), want)
          << c.rule << " with " << req.host << " " << req.method << " " << req.target;
    }
  }
}

TEST(Rules, RuleTextsOfOneFrontendCombine) {
  Frontend f({"Host:shop.test", "PathPrefix:/api"});
  ASSERT_TRUE(f.parsed);
  EXPECT_EQ(f.Status({"shop.test", "/api/1"}), 200);
  EXPECT_EQ(f.Status({"shop.test", "/"}), 404);
  EXPECT_EQ(f.Status({"other.test", "/api/1"}), 404);
}

TEST(Rules, PathEntriesFollowTheRoutersStrictSlash) {
  Frontend f({"Path:/foo"}, true);
  ASSERT_TRUE(f.parsed);
  // With strict slash on, "/foo/" is redirected to the "/foo" of the rule instead of being served.
  EXPECT_EQ(f.Status({"x", "/foo/"}), 301);
  EXPECT_EQ(f.Status({"x", "/foo"}), 200);
  Frontend prefix({"PathPrefix:/foo/"}, true);
  // A plain prefix is compared as it stands and never redirects: "/foo" does not start with
  // "/foo/".
  EXPECT_EQ(prefix.Status({"x", "/foo"}), 404);
}

TEST(Rules, Modifiers) {
  struct Case {
    std::string rule;
    // Filled by position after a null Route: StripPrefixes, StripPrefixesRegex, AddPrefix,
    // ReplacePath, ReplacePathRegex.
    types::ServerRoute want;
  };
  // Prefix lists come out longest first, single values keep the last argument, and a second strip
  // entry replaces the list of the first.
  const Case cases[] = {
      {"PathPrefixStrip:/a,/abc", {nullptr, {"/abc", "/a"}}},
      {"PathStrip:/ab,/a,/abc", {nullptr, {"/abc", "/ab", "/a"}}},
      {"PathStripRegex:/{id:[0-9]+},/x", {nullptr, {}, {"/{id:[0-9]+}", "/x"}}},
      {"PathPrefixStripRegex:/v{n}", {nullptr, {}, {"/v{n}"}}},
      {"PathStrip:/a;PathPrefixStrip:/bb", {nullptr, {"/bb"}}},
      {"AddPrefix:/x,/y", {nullptr, {}, {}, "/y"}},
      {"ReplacePath:/a,/b", {nullptr, {}, {}, "", "/b"}},
      {"ReplacePathRegex: ^/api/(.*) /v2/$1 ", {nullptr, {}, {}, "", "", "^/api/(.*) /v2/$1"}},
  };
  for (const auto& c : cases) {
    Frontend f({c.rule});
    ASSERT_TRUE(f.parsed) << c.rule;
    // Compared field by field because Route differs: null in the table, a live route in the
    // frontend.
    EXPECT_EQ(f.route.StripPrefixes, c.want.StripPrefixes) << c.rule;
    EXPECT_EQ(f.route.StripPrefixesRegex, c.want.StripPrefixesRegex) << c.rule;
    EXPECT_EQ(f.route.AddPrefix, c.want.AddPrefix) << c.rule;
    EXPECT_EQ(f.route.ReplacePath, c.want.ReplacePath) << c.rule;
    EXPECT_EQ(f.route.ReplacePathRegex, c.want.ReplacePathRegex) << c.rule;
  }
}

TEST(Rules, Errors) {
  // Some messages repeat "error parsing rule" because Parse and ParseRules both put it in front.
  // Grammar errors quote only the failing entry, spaces included, as in ' Hosts '; "invalid
  // expression" quotes the whole text, so "Host:a" shows up there as well.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error parsing rule: empty rule"},
      {";", "error parsing rule: empty rule"},
      {";;;", "error parsing rule: empty rule"},
      {":", "error parsing rule: error parsing rule: ':'"},
      {"Host:a;::", "error parsing rule: error parsing rule: '::'"},
      {"host:shop.test",
       "error parsing rule: error parsing rule: 'host:shop.test'. Unknown function: 'host'"},
      {" Hosts :a",
       "error parsing rule: error parsing rule: ' Hosts :a'. Unknown function: ' Hosts '"},
      {"Host:", "error parsing rule: error parsing args from rule: 'Host:'"},
      {"Path:,,", "error parsing rule: error parsing args from rule: 'Path:,,'"},
      {"Query:page", "error parsing rule: parsing error on rule: invalid expression: Query:page"},
      {"Host:a;Query:a=b=c",
       "error parsing rule: parsing error on rule: invalid expression: Host:a;Query:a=b=c"},
      {"Headers:X-Tenant",
       "error parsing rule: parsing error on rule: mux: number of parameters must be multiple "
       "of 2, got [X-Tenant]"},
      {"HeadersRegexp:X-A",
       "error parsing rule: parsing error on rule: mux: number of parameters must be multiple "
       "of 2, got [X-A]"},
      {"HeadersRegexp:X-A,(",
       "error parsing rule: parsing error on rule: error parsing regexp: missing closing ): `(`"},
      {"Query:a={x},b={x}",
       "error parsing rule: parsing error on rule: mux: duplicated route variable \"x\""},
      {"Query:a={x",
       "error parsing rule: parsing error on rule: mux: unbalanced braces in \"a={x\""},
  };
  for (const auto& [rule, want] : cases) {
    Frontend f({rule});
    ASSERT_FALSE(f.parsed) << rule;
    EXPECT_EQ(f.parsed.error().Message(), want) << rule;
  }
}

TEST(Rules, ParseDomains) {
  struct Case {
    std::string rule;
    std::vector<std::string> want;
    // Empty when the rule is expected to succeed.
    std::string err;
  };
  const Case cases[] = {
      {"Host:Shop.test,;Path:/x", {"shop.test"}, ""},
      {"Host:a.test, B.test ;Host:c.test", {"a.test", "b.test", "c.test"}, ""},
      {"Host: ,x.test", {"x.test"}, ""},
      {"Path:/x", {}, ""},
      {";", {}, ""},
      {"HostRegexp:{sub}.shop.test", {}, ""},
      {"Host: ", {}, "unable to parse correctly the domains in the Host rule from \"Host: \""},
      {"", {}, "error parsing domains: empty rule"},
      {"host:x",
       {},
       "error parsing domains: error parsing rule: 'host:x'. Unknown function: 'host'"},
      {"Host:", {}, "error parsing domains: error parsing args from rule: 'Host:'"},
      // Nothing is applied, so an entry that would fail to build is no error here.
      {"Query:page;Host:a.test", {"a.test"}, ""},
  };
  for (const auto& c : cases) {
    // Route stays null here, which works because ParseDomains never touches it.
    Rules rules;
    auto got = rules.ParseDomains(c.rule);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.rule;
      EXPECT_EQ(got.error().Message(), c.err) << c.rule;
      continue;
    }
    ASSERT_TRUE(got) << c.rule << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.rule;
  }
}

// Answers after a suspension, as a resolver that asked DNS would.
class FakeFlattener final : public CNAMEFlattener {
 public:
  explicit FakeFlattener(bool on) : on_(on) {}
  bool CnameFlattening() const override { return on_; }
  http::Task<std::pair<std::string, std::string>> CNAMEFlattenAsync(std::string host) override {
    // Recorded before the suspension, so the test can tell which hosts were looked up and in what
    // order.
    calls.push_back(host);
    // Posting to its own executor makes the coroutine really suspend and resume, which a plain
    // co_return would not do.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    auto it = chains.find(host);
    // A host without a chain is returned twice, as the interface asks.
    co_return std::pair{host, it == chains.end() ? host : it->second};
  }

  // Maps a host straight to the last name of its chain; links in between are not modelled.
  std::map<std::string, std::string> chains;
  std::vector<std::string> calls;

 private:
  bool on_;
};

TEST(Rules, HostWithCNAMEFlattening) {
  auto resolver = std::make_shared<FakeFlattener>(true);
  // Mixed case on purpose: the match with "shop.test" has to ignore case.
  resolver->chains["alias.example"] = "Shop.Test";
  Frontend f({"Host:shop.test;PathPrefix:/"}, false, resolver);
  ASSERT_TRUE(f.parsed);
  EXPECT_TRUE(f.router->IsAsync());
  EXPECT_EQ(f.Status({"alias.example"}), 200);
  EXPECT_EQ(f.Status({"shop.test"}), 200);
  EXPECT_EQ(f.Status({"other.example"}), 404);
  // Without a canonical host the matcher gives up before asking the resolver, so four requests
  // leave three calls below.
  EXPECT_EQ(f.Status({"alias.example", "/", "GET", false}), 404);
  EXPECT_EQ(resolver->calls,
            (std::vector<std::string>{"alias.example", "shop.test", "other.example"}));

  // Dry matching never waits: it compares the request host alone.
  mux::RouteMatch m;
  EXPECT_TRUE(f.router->Match(Req{"shop.test"}.Make(), m));
  mux::RouteMatch m2;
  // The chain would match, but Match does not follow it; the count below stays at 3.
  EXPECT_FALSE(f.router->Match(Req{"alias.example"}.Make(), m2));
  EXPECT_EQ(resolver->calls.size(), 3u);

  // A resolver without flattening leaves the router on the synchronous path.
  auto off = std::make_shared<FakeFlattener>(false);
  // This chain would give a match if it were consulted, so the 404 below shows that it is not.
  off->chains["alias.example"] = "shop.test";
  Frontend plain({"Host:shop.test"}, false, off);
  EXPECT_FALSE(plain.router->IsAsync());
  EXPECT_EQ(plain.Status({"alias.example"}), 404);
  EXPECT_TRUE(off->calls.empty());
}

// The router's index must give what a scan of every route in order gives: the same first route,
// handler, variables and method-mismatch answer, for every mix of rule kinds.
TEST(Rules, IndexedRoutersMatchAsAScanDoes) {
  // Mixes rules with and without guards: exact hosts, overlapping prefixes such as /a, /ab and
  // /abc, templates, and rules on method, header or query. "PathPrefix: " has an empty prefix and
  // takes every path, while "Path:/{bad" does not compile and takes none.
  const std::vector<std::string> ruleMenu = {
      "Host:a.test",
      "Host:b.test,c.test",
      "PathPrefix:/a",
      "PathPrefix:/ab,/b",
      "PathPrefix: ",
      "Path:/a",
      "Path:/a,/b/{c}",
      "PathPrefix:/{x:[a-z]+}",
      "Method:POST;Path:/b",
      "Host:a.test;Path:/ab",
      "PathPrefix:/b;Host:c.test",
      "HostRegexp:a.test",
      "Headers:X-Id,1",
      "PathPrefix:/abc,/{y}",
      "Query:k=",
      "Path:/{bad",
      "Method:PUT",
  };
  const std::vector<std::string> hosts = {"a.test", "b.test", "c.test", "d.test", ""};
  const std::vector<std::string> paths = {"/", "/a", "/a/", "/ab", "/abc/d", "/b", "/b/x", "/c"};
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    auto router = mux::NewRouter();
    router->StrictSlash(round % 2 == 0);
    // Between 8 and 47 routes.
    int frontends = 8 + static_cast<int>(rng() % 40);
    for (int i = 0; i < frontends; i++) {
      types::ServerRoute sr;
      sr.Route = router->NewRoute()->Name("f" + std::to_string(i));
      Rules rules{&sr, nullptr};
      if (auto route = rules.Parse(ruleMenu[rng() % ruleMenu.size()])) {
        (*route)->Handler(std::make_shared<http::HandlerFunc>(nullptr));
      }
      // Four priorities for at least eight routes mean that some always tie, which also tests the
      // order among equals. They have to be set before SortRoutes.
      sr.Route->Priority(static_cast<int32_t>(rng() % 4));
    }
    router->SortRoutes();
    for (const auto& host : hosts) {
      for (const auto& path : paths) {
        for (std::string method : {"GET", "POST"}) {
          // An empty host goes without the canonical value, so Host rules see no host at all. Half
          // of the requests carry k=v for the "Query:k=" rule, and half get the header that
          // "Headers:X-Id,1" wants.
          Req q{host, path + (rng() % 2 ? "?k=v" : ""), method, !host.empty()};
          if (rng() % 2) {
            q.headers.push_back({"X-Id", "1"});
          }
          // Each round checks 5 hosts, 8 paths and 2 methods, 80 requests in all.
          EXPECT_TRUE(mux::testing::MatchesAsScan(*router, q.Make())) << "round " << round;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane::rules
