/*
 * Drives both redirect constructors through a real front and backend, and checks the status, the
 * Location header and what the backend received. Entry point redirects sit before the router,
 * while regular expression redirects sit inside a route, behind its path rewriters, because they
 * must undo those rewrites in the Location. A request ends in one of three ways: a redirect, a
 * pass to the backend, or an error answer. The recorded backend requests tell a pass from the
 * other two. The tables build a new front for each case, so no requests carry over.
 */
#include <gtest/gtest.h>

#include "korvane/middlewares/front_test_util.h"
#include "korvane/middlewares/redirect/redirect.h"

namespace korvane::middlewares::redirect {
namespace {

using middlewares::testing::AddRoute;
using middlewares::testing::ForwardTo;
using middlewares::testing::Front;

// Empty TLS settings are enough: the redirect looks at whether they are present, not at what they
// hold, to choose "https".
configuration::EntryPoint Target(std::string address, bool tls) {
  configuration::EntryPoint ep;
  ep.Address = std::move(address);
  if (tls) {
    ep.TLS = tls::TLS{};
  }
  return ep;
}

// An entry point whose chain holds the redirect in front of its router.
struct EntryFront {
  EntryFront(const configuration::EntryPoint& target, bool permanent) {
    auto h = NewEntryPointHandler(target, permanent);
    EXPECT_TRUE(h) << h.error().Message();
    auto router = mux::NewRouter();
    AddRoute(*router, "PathPrefix:/", ForwardTo(backend.server.Addr()));
    front = std::make_unique<Front>(middlewares::testing::Bind(*h, router));
  }
  // Declared before the front, so it is ready when the constructor body asks for its address, and
  // it is destroyed after the front that forwards to it.
  httptest::SimpleBackend backend;
  std::unique_ptr<Front> front;
};

TEST(NewEntryPointHandler, StatusByMethodAndTheTargetsSchemeAndPort) {
  struct Case {
    configuration::EntryPoint target;
    bool permanent;
    std::string method;
    int status;
    std::string body;
    std::string location;
  };
  const std::string https = "https://example.com:443/foo?x=1&y=2";
  const Case cases[] = {
      {Target(":443", true), false, "GET", 302, "Found", https},
      {Target(":443", true), false, "POST", 307, "Temporary Redirect", https},
      {Target(":443", true), true, "GET", 301, "Moved Permanently", https},
      {Target(":443", true), true, "PUT", 308, "Permanent Redirect", https},
      {Target("0.0.0.0:8080", false), false, "GET", 302, "Found",
       "http://example.com:8080/foo?x=1&y=2"},
  };
  for (const Case& c : cases) {
    EntryFront f(c.target, c.permanent);
    // The connection goes to the front's own address; the Host header supplies the name that the
    // Location is built from.
    auto a = middlewares::testing::Do(httptest::NewRequest(c.method, f.front->URL("/foo?x=1&y=2")),
                                      {{"Host", "example.com:80"}});
    EXPECT_EQ(a.Status, c.status) << c.method;
    EXPECT_EQ(a.Body, c.body) << c.method;
    EXPECT_EQ(a.Header.Get("Location"), c.location) << c.method;
    EXPECT_TRUE(f.backend.Requests().empty());
  }
}

TEST(NewEntryPointHandler, ABracketedIPv6HostPassesAndAnAddressNeedsAPort) {
  EntryFront f(Target(":443", true), false);
  auto a = middlewares::testing::Get(f.front->URL("/foo"), {{"Host", "[::1]:80"}});
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(f.backend.Requests().size(), 1u);

  // The port is searched for as a colon followed by digits, which "localhost" does not contain.
  auto bad = NewEntryPointHandler(Target("localhost", false), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad Address format \"localhost\"");
  EXPECT_FALSE(NewRegexHandler("(", "x", false));
}

// A frontend: the route's path rewriters, then the redirect, then the backend.
struct RegexFront {
  // Binding the redirect to the route's handler puts it behind the rewriters named in the rule, so
  // it finds the paths they left on the request's context.
  RegexFront(std::string rule, std::string_view expression, std::string_view replacement) {
    auto h = NewRegexHandler(expression, replacement, false);
    EXPECT_TRUE(h) << h.error().Message();
    auto router = mux::NewRouter();
    AddRoute(*router, rule, middlewares::testing::Bind(*h, ForwardTo(backend.server.Addr())));
    front = std::make_unique<Front>(router);
  }
  httptest::SimpleBackend backend;
  std::unique_ptr<Front> front;
};

TEST(NewRegexHandler, Redirects) {
  struct Case {
    std::string name, rule, expression, replacement, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location;
    std::string backendTarget;  // when the request goes on
  };
  // The first group runs to the next slash and so keeps a port. An https URL does not match, which
  // keeps a client from being redirected again once it has followed the Location.
  const std::string toHTTPS = "^http://([^/]+)/(.*)$";
  const Case cases[] = {
      {"plain HTTP is sent to HTTPS",
       "PathPrefix:/",
       toHTTPS,
       "https://$1/$2",
       "/p?q=1",
       {{"Host", "shop.example"}},
       302,
       "https://shop.example/p?q=1",
       ""},
      {"X-Forwarded-Proto https counts as HTTPS",
       "PathPrefix:/",
       toHTTPS,
       "https://$1/$2",
       "/p",
       {{"X-Forwarded-Proto", "https"}},
       200,
       "",
       "/p"},
      {"only the exact lower-case value counts",
       "PathPrefix:/",
       toHTTPS,
       "https://$1/$2",
       "/p",
       {{"Host", "shop.example"}, {"X-Forwarded-Proto", "HTTPS"}},
       302,
       "https://shop.example/p",
       ""},
      {"named groups",
       "PathPrefix:/",
       "^http://(?P<host>[^/:]+)(:\\d+)?/(?P<rest>.*)$",
       "https://${host}:8443/${rest}",
       "/a/b",
       {{"Host", "shop.example:8080"}},
       302,
       "https://shop.example:8443/a/b",
       ""},
      {"the path the client asked for, not the stripped one",
       "PathPrefixStrip:/api",
       toHTTPS,
       "https://$1/$2",
       "/api/users",
       {{"Host", "shop.example"}},
       302,
       "https://shop.example/api/users",
       ""},
      {"the added prefix is taken out again",
       "PathPrefix:/;AddPrefix:/v1",
       toHTTPS,
       "https://$1/$2",
       "/users",
       {{"Host", "shop.example"}},
       302,
       "https://shop.example/users",
       ""},
      {"the path before replacement",
       "PathPrefix:/;ReplacePath:/internal",
       toHTTPS,
       "https://$1/$2",
       "/public",
       {{"Host", "shop.example"}},
       302,
       "https://shop.example/public",
       ""},
      {"the same URL again: no redirect",
       "PathPrefix:/",
       "^(https?)://([^/]+)/(.*)$",
       "$1://$2/$3",
       "/p?q=1",
       {},
       200,
       "",
       "/p?q=1"},
      {"no redirect keeps the path the rewriters made",
       "PathPrefixStrip:/api",
       "^(https?)://([^/]+)/(.*)$",
       "$1://$2/$3",
       "/api/users",
       {},
       200,
       "",
       "/users"},
      {"an expression that does not match",
       "PathPrefix:/",
       "^https://",
       "http://x/",
       "/p",
       {},
       200,
       "",
       "/p"},
      {"the request read by template actions",
       "PathPrefix:/",
       "^http://[^/]+/(.*)$",
       "https://{{.Request.Header.Get \"X-Region\"}}.example/$1?m={{.Request.Method}}",
       "/p",
       {{"X-Region", "eu"}},
       302,
       "https://eu.example/p?m=GET",
       ""},
      {"template variables are not group references",
       "PathPrefix:/",
       "^http://[^/]+/(.*)$",
       "{{$h := .Request.Host}}https://{{$h}}/$1",
       "/p",
       {{"Host", "shop.example"}},
       302,
       "https://shop.example/p",
       ""},
  };
  for (const Case& c : cases) {
    RegexFront f(c.rule, c.expression, c.replacement);
    auto a = middlewares::testing::Get(f.front->URL(c.target), c.headers);
    EXPECT_EQ(a.Status, c.status) << c.name << ": " << a.Body << a.Error;
    EXPECT_EQ(a.Header.Get("Location"), c.location) << c.name;
    auto reqs = f.backend.Requests();
    // An empty backendTarget stands for a case that ends in a redirect, so the backend must have
    // seen nothing.
    if (c.backendTarget.empty()) {
      EXPECT_TRUE(reqs.empty()) << c.name;
    } else {
      ASSERT_EQ(reqs.size(), 1u) << c.name;
      EXPECT_EQ(reqs[0].Target, c.backendTarget) << c.name;
    }
  }
}

// An unknown field fails when the template is executed. "{{if}}" fails when it is parsed, but the
// handler is still built, keeps the error and answers each matching request with it. The "%zz" URL
// comes out of the template and fails in http::Parse, which is counted as a network failure and
// gives 502.
TEST(NewRegexHandler, FailuresAnswer500Or502) {
  struct Case {
    std::string expression, replacement;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"^http://.*$", "https://{{.Request.NoSuchField}}/", 500, "Internal Server Error"},
      {"^http://.*$", "https://{{if}}/", 500, "Internal Server Error"},
      {"^http://.*$", "https://shop.example/%zz", 502, "Bad Gateway"},
      // Every character of the URL matches, and each makes 2000 bytes.
      {".", "{{printf \"%02000d\" 0}}", 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    RegexFront f("PathPrefix:/", c.expression, c.replacement);
    // The 40 extra characters take the last case over the limit of 65536 bytes: after 33 matches
    // the output holds 66000, so the 34th is refused. Without them the URL has at most 24
    // characters, which make 48000 bytes.
    auto a = middlewares::testing::Get(f.front->URL("/p" + std::string(40, 'x')));
    EXPECT_EQ(a.Status, c.status) << c.replacement;
    EXPECT_EQ(a.Body, c.body) << c.replacement;
    EXPECT_TRUE(f.backend.Requests().empty());
  }
}

// The replacement becomes a template in which "$2" is a call that prints the group, so braces in
// the path arrive as output and are not parsed. The 302 shows that the stray "{{end}}" caused no
// template error.
TEST(NewRegexHandler, TextFromTheRequestIsNeverATemplate) {
  RegexFront f("PathPrefix:/", "^http://([^/]+)/(.*)$", "https://$1/$2");
  const std::string raw =
      http::testing::RoundTrip(f.front->server.port,
                               "GET /{{.Request.Method}}/{{end}} HTTP/1.1\r\nHost: shop.example\r\n"
                               "Connection: close\r\n\r\n");
  EXPECT_NE(raw.find("HTTP/1.1 302 Found"), std::string::npos) << raw;
  // The checks look for the text between the braces, so they hold whether or not the braces are
  // escaped in the Location. An executed action would have left "/GET/" there.
  EXPECT_NE(raw.find(".Request.Method"), std::string::npos) << raw;
  EXPECT_NE(raw.find("end"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("/GET/"), std::string::npos) << raw;
}

}  // namespace
}  // namespace korvane::middlewares::redirect
