/*
 * Drives the custom-header and security-header middlewares through real HTTP round trips: a test
 * fills a types::Headers, a HeaderFront wires it between a client and a recording backend, and the
 * checks look at both the client's answer and the requests that got through. Control can end early
 * in the security step, with an error or a redirect, so the backend's request count is evidence
 * too. Either middleware may be absent when the options give it nothing to do, and one test calls
 * the two factories directly to pin down when that happens.
 */
#include <gtest/gtest.h>

#include "korvane/middlewares/front_test_util.h"
#include "korvane/middlewares/headers.h"
#include "korvane/middlewares/secure.h"

namespace korvane::middlewares {
namespace {

using testing::AddRoute;
using testing::ForwardTo;
using testing::Front;

// A frontend as the proxy server builds one: custom headers, then the security component's
// request step, then the backend; on the way back the security headers, then the custom ones.
struct HeaderFront {
  HeaderFront(const types::Headers& h, std::vector<std::string> backendHeaders = {})
      : backend(200, "ok", std::move(backendHeaders)) {
    custom = NewHeaderFromStruct(h);
    secure = NewSecure(h);
    // Captures copies of the shared pointers, not `this`, so the modifier keeps both middlewares
    // alive for whoever holds it.
    auto modify = [c = custom, s = secure](http::Response& res) -> base::Status {
      if (s) {
        (void)s->ModifyResponseHeaders(res);
      }
      if (c) {
        (void)c->ModifyResponseHeaders(res);
      }
      return base::Ok();
    };
    // Built from the inside out: each Bind below puts its middleware in front of h2, so the one
    // bound last sees the request first.
    http::HandlerPtr h2 =
        ForwardTo(backend.server.Addr(), {druvel::forward::ResponseModifier(modify)});
    if (secure) {
      h2 = testing::Bind(secure, h2);
    }
    if (custom) {
      h2 = testing::Bind(custom, h2);
    }
    auto router = mux::NewRouter();
    AddRoute(*router, "PathPrefix:/", h2);
    front = std::make_unique<Front>(router);
  }
  // Members are destroyed in reverse order, so the front goes away before the backend it forwards
  // to.
  httptest::SimpleBackend backend;
  std::shared_ptr<HeaderStruct> custom;
  std::shared_ptr<Secure> secure;
  std::unique_ptr<Front> front;
};

TEST(HeaderStruct, SetsAndRemovesCustomHeadersBothWays) {
  types::Headers h;
  // An empty value asks for the header to be removed; the lower-case name must reach the backend
  // in canonical form.
  h.CustomRequestHeaders = {{"x-custom", "ours"}, {"X-Remove", ""}};
  h.CustomResponseHeaders = {{"x-answer", "set"}, {"X-Backend", ""}};
  HeaderFront f(h, {"X-Backend: secret", "X-Answer: theirs"});
  auto a =
      testing::Get(f.front->URL("/"), {{"X-Custom", "a"}, {"X-Custom", "b"}, {"X-Remove", "gone"}});
  ASSERT_EQ(a.Status, 200) << a.Error;
  auto reqs = f.backend.Requests();
  // Fatal on a mismatch, because reqs[0] is read below.
  ASSERT_EQ(reqs.size(), 1u);
  // The canonical name, one value, replacing all the client's.
  EXPECT_EQ(reqs[0].Get("X-Custom"), "ours");
  EXPECT_EQ(reqs[0].Count("X-Custom"), 1u);
  EXPECT_EQ(reqs[0].Count("X-Remove"), 0u);
  // Compares the whole list of values, so the backend's "theirs" left beside ours would fail.
  EXPECT_EQ(a.Header.Values("X-Answer"), std::vector<std::string_view>{"set"});
  EXPECT_FALSE(a.Header.Has("X-Backend"));
}

TEST(NewSecure, OnlyForSecurityOptions) {
  types::Headers h;
  h.CustomRequestHeaders = {{"X-A", "1"}};
  EXPECT_EQ(NewSecure(h), nullptr);
  EXPECT_EQ(NewSecure(std::nullopt), nullptr);
  EXPECT_NE(NewHeaderFromStruct(h), nullptr);
  h.FrameDeny = true;
  EXPECT_NE(NewSecure(h), nullptr);
  // Leaves FrameDeny as the only option set, which is the security middleware's business and gives
  // the custom one nothing to do.
  h.CustomRequestHeaders.clear();
  EXPECT_EQ(NewHeaderFromStruct(h), nullptr);
}

TEST(Secure, HostChecksAndRedirectsToHTTPS) {
  struct Case {
    std::string name;
    types::Headers opt;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location;  // for redirects
  };
  // Lets each row name just the options it changes from the defaults.
  auto with = [](auto set) {
    types::Headers h;
    set(h);
    return h;
  };
  const Case cases[] = {
      {"allowed host ignoring case",
       with([](types::Headers& h) { h.AllowedHosts = {"Shop.Example"}; }),
       {{"Host", "shop.example"}},
       200,
       ""},
      {"host not allowed",
       with([](types::Headers& h) { h.AllowedHosts = {"shop.example"}; }),
       {{"Host", "evil.example"}},
       500,
       ""},
      {"allowed host from a proxy header",
       with([](types::Headers& h) {
         h.AllowedHosts = {"shop.example"};
         // The Host sent is "internal", which is not on the list, so the 200 depends on the value
         // of this header.
         h.HostsProxyHeaders = {"X-Forwarded-Host"};
       }),
       {{"Host", "internal"}, {"X-Forwarded-Host", "shop.example"}},
       200,
       ""},
      {"development lets any host in",
       with([](types::Headers& h) {
         h.AllowedHosts = {"shop.example"};
         // The same host gets 500 in the "host not allowed" row, where this flag is off.
         h.IsDevelopment = true;
       }),
       {{"Host", "evil.example"}},
       200,
       ""},
      {"permanent redirect to the same URL over https",
       with([](types::Headers& h) { h.SSLRedirect = true; }),
       {{"Host", "shop.example"}},
       301,
       "https://shop.example/p?q=1"},
      {"temporary redirect to the SSL host",
       with([](types::Headers& h) {
         h.SSLRedirect = true;
         h.SSLTemporaryRedirect = true;
         // Takes the place of the request's host in the target, while path and query stay as sent.
         h.SSLHost = "secure.example";
       }),
       {{"Host", "shop.example"}},
       307,
       "https://secure.example/p?q=1"},
      {"a proxy header that marks the request secure",
       with([](types::Headers& h) {
         h.SSLRedirect = true;
         // The request arrives over plain HTTP; this name and value make it count as https, so
         // SSLRedirect has nothing left to do.
         h.SSLProxyHeaders = {{"X-Forwarded-Proto", "https"}};
       }),
       {{"X-Forwarded-Proto", "https"}},
       200,
       ""},
      {"the proxy header value must match exactly",
       with([](types::Headers& h) {
         h.SSLRedirect = true;
         // The value is compared with its case: "HTTPS" is not "https", so the request still
         // counts as plain and is redirected.
         h.SSLProxyHeaders = {{"X-Forwarded-Proto", "https"}};
       }),
       {{"Host", "shop.example"}, {"X-Forwarded-Proto", "HTTPS"}},
       301,
       "https://shop.example/p?q=1"},
      {"forced SSL host on a secure request",
       with([](types::Headers& h) {
         // SSLRedirect stays off and the request counts as secure, so the redirect comes from the
         // host alone: shop.example is not secure.example.
         h.SSLForceHost = true;
         h.SSLHost = "secure.example";
         h.SSLProxyHeaders = {{"X-Forwarded-Proto", "https"}};
       }),
       {{"Host", "shop.example"}, {"X-Forwarded-Proto", "https"}},
       301,
       "https://secure.example/p?q=1"},
      {"forced SSL host already in use",
       with([](types::Headers& h) {
         // With the host already right and SSLRedirect off, even a plain HTTP request passes;
         // forcing the host does not force the scheme.
         h.SSLForceHost = true;
         h.SSLHost = "secure.example";
       }),
       {{"Host", "secure.example"}},
       200,
       ""},
      {"no redirect in development",
       with([](types::Headers& h) {
         h.SSLRedirect = true;
         h.IsDevelopment = true;
       }),
       {},
       200,
       ""},
  };
  for (const Case& c : cases) {
    HeaderFront f(c.opt);
    auto a = testing::Get(f.front->URL("/p?q=1"), c.headers);
    EXPECT_EQ(a.Status, c.status) << c.name;
    // Rows with an empty location check that no redirect target is sent.
    EXPECT_EQ(a.Header.Get("Location"), c.location) << c.name;
    if (c.status == 500) {
      EXPECT_EQ(a.Body, "Bad Host\n") << c.name;
    }
    // Both the refusal and the redirects must be answered without the backend seeing the request.
    EXPECT_EQ(f.backend.Requests().size(), c.status == 200 ? 1u : 0u) << c.name;
  }
}

TEST(Secure, ResponseHeadersReplaceTheBackendsOwn) {
  types::Headers h;
  // 365 days of 86400 seconds, expected unchanged in max-age below.
  h.STSSeconds = 31536000;
  h.STSIncludeSubdomains = true;
  h.STSPreload = true;
  h.FrameDeny = true;
  h.ContentTypeNosniff = true;
  h.BrowserXSSFilter = true;
  h.ContentSecurityPolicy = "default-src 'self'";
  h.ReferrerPolicy = "same-origin";
  h.PublicKey = "pin-sha256=\"x\"; max-age=5";
  // Lets the second request count as https without a TLS listener.
  h.SSLProxyHeaders = {{"X-Forwarded-Proto", "https"}};
  // Both names clash with options set above; a value added instead of replaced would show up in
  // the Values checks.
  HeaderFront f(h, {"X-Frame-Options: SAMEORIGIN", "Referrer-Policy: unsafe-url"});

  // Over plain HTTP: no Strict-Transport-Security and no key pins.
  auto plain = testing::Get(f.front->URL("/"));
  ASSERT_EQ(plain.Status, 200) << plain.Error;
  EXPECT_FALSE(plain.Header.Has("Strict-Transport-Security"));
  EXPECT_FALSE(plain.Header.Has("Public-Key-Pins"));
  EXPECT_EQ(plain.Header.Values("X-Frame-Options"), std::vector<std::string_view>{"DENY"});
  EXPECT_EQ(plain.Header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plain.Header.Get("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(plain.Header.Get("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(plain.Header.Values("Referrer-Policy"), std::vector<std::string_view>{"same-origin"});

  auto secure = testing::Get(f.front->URL("/"), {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(secure.Header.Get("Strict-Transport-Security"),
            "max-age=31536000; includeSubdomains; preload");
  EXPECT_EQ(secure.Header.Get("Public-Key-Pins"), "pin-sha256=\"x\"; max-age=5");

  // A second set of options for the overrides: the custom frame value wins over FrameDeny, and
  // ForceSTSHeader sends Strict-Transport-Security over plain HTTP. With neither subdomains nor
  // preload set, 60 seconds gives just "max-age=60".
  types::Headers custom;
  custom.CustomFrameOptionsValue = "ALLOW-FROM https://a.example";
  custom.FrameDeny = true;
  custom.CustomBrowserXSSValue = "0";
  custom.STSSeconds = 60;
  custom.ForceSTSHeader = true;
  HeaderFront g(custom);
  auto forced = testing::Get(g.front->URL("/"));
  EXPECT_EQ(forced.Header.Get("X-Frame-Options"), "ALLOW-FROM https://a.example");
  EXPECT_EQ(forced.Header.Get("X-XSS-Protection"), "0");
  EXPECT_EQ(forced.Header.Get("Strict-Transport-Security"), "max-age=60");
}

}  // namespace
}  // namespace korvane::middlewares
