#include "platform/http/core/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

struct ParseCase {
  std::string_view in;
  std::string_view scheme, host, path, rawPath, rawQuery, fragment, user;
  std::string_view out;  // String(); empty means same as in
};

TEST(URL, ParseAndStringRoundTrip) {
  const ParseCase cases[] = {
      {"http://www.google.com", "http", "www.google.com", "", "", "", "", ""},
      {"http://www.google.com/", "http", "www.google.com", "/", "", "", "", ""},
      {"http://www.google.com/file%20one%26two", "http", "www.google.com", "/file one&two",
       "/file%20one%26two", "", "", ""},
      {"http://www.google.com/?q=go+language", "http", "www.google.com", "/", "", "q=go+language",
       "", ""},
      {"http://www.google.com/a%2Fb?", "http", "www.google.com", "/a/b", "/a%2Fb", "", "", ""},
      {"http://user:password@google.com", "http", "google.com", "", "", "", "", "user:password"},
      {"http://j@ne:password@google.com", "http", "google.com", "", "", "", "", "j@ne:password",
       "http://j%40ne:password@google.com"},
      {"http://[fe80::1%25en0]:8080/", "http", "[fe80::1%en0]:8080", "/", "", "", "", ""},
      {"http://www.google.com/?q=go#foo%26bar", "http", "www.google.com", "/", "", "q=go",
       "foo&bar", ""},
      {"mailto:webmaster@golang.org", "mailto", "", "", "", "", "", ""},
      {"/foo?query=http://bad", "", "", "/foo", "", "query=http://bad", "", ""},
      {"//foo", "", "foo", "", "", "", "", ""},
      {"HTTP://www.Google.com/", "http", "www.Google.com", "/", "", "", "", "",
       "http://www.Google.com/"},
      {"file:///home/user", "file", "", "/home/user", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawPath, c.rawPath) << c.in;
    EXPECT_EQ(u->RawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    if (u->User) {
      EXPECT_EQ(u->User->Username() + ":" + u->User->Password().first, c.user) << c.in;
    } else {
      EXPECT_EQ(c.user, "") << c.in;
    }
    EXPECT_EQ(u->String(), c.out.empty() ? c.in : c.out) << c.in;
  }
}

TEST(URL, Errors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"%gh&%ij", "parse \"%gh&%ij\": invalid URL escape \"%gh\""},
      {"http://foo:bar/", "parse \"http://foo:bar/\": invalid port \":bar\" after host"},
      {"a:b/c:d", ""},  // opaque, fine
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://x\x7f/", "parse \"http://x\\x7f/\": net/url: invalid control character in URL"},
      {"cache_object:foo/bar",
       "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [in, want] : cases) {
    auto u = Parse(in);
    if (want.empty()) {
      EXPECT_TRUE(u) << in;
      continue;
    }
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().Message(), want);
    EXPECT_TRUE(u.error().Is(&kURLError));
  }
}

TEST(URL, ParseRequestURIAndRequestURI) {
  EXPECT_FALSE(ParseRequestURI("foo"));
  EXPECT_EQ(ParseRequestURI("").error().Message(), "parse \"\": empty url");
  auto star = ParseRequestURI("*");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->Path, "*");
  auto u = ParseRequestURI("//not-a-host/a%2Fb?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Host, "");
  EXPECT_EQ(u->Path, "//not-a-host/a/b");
  EXPECT_EQ(u->RawQuery, "x=1#frag");
  auto abs = ParseRequestURI("http://example.com/a%2fb%20c?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->EscapedPath(), "/a%2fb%20c");
  EXPECT_EQ(abs->RequestURI(), "/a%2fb%20c?q");
  URL plain;
  plain.Path = "/a b";
  EXPECT_EQ(plain.RequestURI(), "/a%20b");
  URL empty;
  EXPECT_EQ(empty.RequestURI(), "/");
  // A RawPath that does not match Path is ignored.
  URL stale;
  stale.Path = "/x";
  stale.RawPath = "/a%2Fb";
  EXPECT_EQ(stale.EscapedPath(), "/x");
}

// Parsed into a URL that held another: every part is what a fresh parse gives, whichever path
// (plain, escaped, with a query or not) each target takes.
TEST(URL, ParseRequestURIIntoReusesAndMatchesAFreshParse) {
  const std::string_view targets[] = {"http://u:p@example.com:8080/a%2fb?q=1",
                                      "/1k.txt",
                                      "/a%20b/c?x=%41",
                                      "/a b",
                                      "/path?",
                                      "*",
                                      "/caf\xc3\xa9/~user/-_.!$&'()*+,;=:@",
                                      "http:opaque?q"};
  URL reused;
  for (std::string_view t : targets) {
    auto fresh = ParseRequestURI(t);
    ASSERT_TRUE(fresh) << t;
    ASSERT_TRUE(ParseRequestURIInto(t, reused)) << t;
    EXPECT_EQ(reused.String(), fresh->String()) << t;
    EXPECT_EQ(reused.Path, fresh->Path) << t;
    EXPECT_EQ(reused.RawPath, fresh->RawPath) << t;
    EXPECT_EQ(reused.RawQuery, fresh->RawQuery) << t;
    EXPECT_EQ(reused.ForceQuery, fresh->ForceQuery) << t;
    EXPECT_EQ(reused.Host, fresh->Host) << t;
    EXPECT_EQ(reused.User.has_value(), fresh->User.has_value()) << t;
    EXPECT_EQ(reused.RequestURI(), fresh->RequestURI()) << t;
  }
  EXPECT_EQ(ParseRequestURIInto("", reused).error().Message(), "parse \"\": empty url");
}

TEST(URL, ResolveReference) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://foo.com/bar", "https://bar.com/x/../y", "https://bar.com/y"},
      {"http://foo.com/a%2Fb/", "c", "http://foo.com/a%2Fb/c"},
  };
  for (const auto& [base, ref, want] : cases) {
    auto b = Parse(base);
    auto r = Parse(ref);
    ASSERT_TRUE(b && r);
    EXPECT_EQ(b->ResolveReference(*r).String(), want) << base << " + " << ref;
  }
}

TEST(Values, ParseAndEncode) {
  auto v = ParseQuery("b=2&a=1&a=x+y&c=%41&empty=&novalue");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Get("a"), "1");
  EXPECT_EQ(v->Map().at("a")[1], "x y");
  EXPECT_EQ(v->Get("c"), "A");
  EXPECT_TRUE(v->Has("novalue"));
  EXPECT_EQ(v->Encode(), "a=1&a=x+y&b=2&c=A&empty=&novalue=");
  auto semi = ParseQuery("a=1;b=2&c=3");
  ASSERT_FALSE(semi);
  EXPECT_EQ(semi.error().Message(), "invalid semicolon separator in query");
  Values partial;
  EXPECT_FALSE(ParseQueryInto("a=1;b=2&c=3", partial));
  EXPECT_EQ(partial.Get("c"), "3");
  EXPECT_EQ(QueryEscape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%20"), "a b ");
  EXPECT_FALSE(QueryUnescape("%zz"));
}

TEST(URL, HostnamePortRedacted) {
  auto u = Parse("https://user:secret@[::1]:8443/p");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@[::1]:8443/p");
  struct Case {
    std::string host, hostname, port;
  };
  const Case cases[] = {
      {"example.com:8080", "example.com", "8080"},
      {"example.com", "example.com", ""},
      {"example.com:", "example.com", ""},
      {"[::1]", "::1", ""},
      {"[::1]:", "::1", ""},
      {"::1", "::1", ""},
      {":80", "", "80"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    URL h;
    h.Host = c.host;
    EXPECT_EQ(h.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(h.Port(), c.port) << c.host;
  }
}

}  // namespace
}  // namespace http
