/*
 * Sends requests through the path rewriters and the host normaliser and checks what comes out at
 * the far end. Most path tests put a Front before a router or a single rewriter and read the
 * request line and headers a recording backend received; one uses a handler that echoes the
 * context entries instead. The rejection tests also check that the backend saw nothing of the
 * refused requests. The last test calls RequestHost directly, without a server, to inspect the
 * request after the call.
 */
#include <gtest/gtest.h>

#include "korvane/middlewares/front_test_util.h"
#include "korvane/middlewares/path_rewrite.h"
#include "korvane/middlewares/request_host.h"
#include "platform/http/proxy/recorder.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares {
namespace {

using testing::AddRoute;
using testing::ForwardTo;
using testing::Front;

// Each rule runs from its text form to the backend, so this covers the order of the rewriters as
// well as their results. With "PathPrefixStrip:/api;AddPrefix:/v1", "/api/users" becomes "/users"
// and then "/v1/users"; adding first would give "/v1/api/users", which no longer starts with
// "/api".
TEST(PathRewriters, WhatTheBackendReceives) {
  struct Case {
    std::string rule;
    std::string target;
    std::string want;          // the request target at the backend
    std::string wantPrefix;    // X-Forwarded-Prefix
    std::string wantReplaced;  // X-Replaced-Path
  };
  const Case cases[] = {
      {"PathPrefixStrip:/api", "/api/users?x=1", "/users?x=1", "/api", ""},
      {"PathPrefixStrip:/api", "/api", "/", "/api", ""},
      // Prefixes are cut as text, not by path segments.
      {"PathPrefixStrip:/api", "/apiary", "/ary", "/api", ""},
      {"PathStrip:/api/users", "/api/users", "/", "/api/users", ""},
      {"PathPrefixStripRegex:/api/{version}", "/api/v2/users", "/users", "/api/v2", ""},
      {"PathPrefixStripRegex:/api/{version:v[0-9]+}", "/api/v10", "/", "/api/v10", ""},
      {"PathPrefix:/;AddPrefix:/foo", "/bar?q=1", "/foo/bar?q=1", "", ""},
      {"PathPrefix:/;ReplacePath:/x", "/a/b?q=1", "/x?q=1", "", "/a/b"},
      {"PathPrefix:/;ReplacePathRegex:^/api/(.*) /v2/$1", "/api/users?q=1", "/v2/users?q=1", "",
       "/api/users"},
      {"PathPrefix:/;ReplacePathRegex:^/(?P<a>[a-z]+)/(?P<b>[a-z]+)$ /${b}/${a}", "/ab/cd",
       "/cd/ab", "", "/ab/cd"},
      // No match, and an empty replacement: the request passes as it came.
      {"PathPrefix:/;ReplacePathRegex:^/other/(.*) /v2/$1", "/api/users", "/api/users", "", ""},
      {"PathPrefixStrip:/api;AddPrefix:/v1", "/api/users", "/v1/users", "/api", ""},
  };
  for (const Case& c : cases) {
    // A new backend for each case, so that exactly one recorded request is expected below.
    httptest::SimpleBackend backend;
    auto router = mux::NewRouter();
    AddRoute(*router, c.rule, ForwardTo(backend.server.Addr()));
    Front front(router);
    auto a = testing::Get(front.URL(c.target));
    ASSERT_EQ(a.Status, 200) << c.rule << " " << c.target << ": " << a.Body << a.Error;
    auto reqs = backend.Requests();
    // Fatal, because the checks below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Target, c.want) << c.rule;
    EXPECT_EQ(reqs[0].Get("X-Forwarded-Prefix"), c.wantPrefix) << c.rule;
    EXPECT_EQ(reqs[0].Get("X-Replaced-Path"), c.wantReplaced) << c.rule;
  }
}

// A handler that answers with the path rewriters' context entries.
http::HandlerPtr ContextEcho() {
  // Writes the strip, add and replace entries in that order, then the path and the request URI;
  // "-" stands for an entry that is not set, which keeps the number of words fixed.
  return http::HandlerFunc::New([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    auto get = [&](const base::ContextKey<std::string>& k) {
      const std::string* v = r.Context().Value(k);
      return v == nullptr ? std::string("-") : *v;
    };
    std::string out = get(StripPrefixKey) + " " + get(AddPrefixKey) + " " + get(ReplacePathKey) +
                      " " + r.URL().Path + " " + r.RequestURI();
    co_await w.Write(out);
  });
}

// Checks which value each rewriter records. For "/a?b=1" replaced by "/x" the entry is "/a",
// without the query, while the request URI "/x?b=1" keeps it; AddPrefix records its own "/foo"
// rather than the path "/bar".
TEST(PathRewriters, RecordThePathTheyReceived) {
  struct Case {
    std::string rule, target, want;
  };
  const Case cases[] = {
      {"PathPrefixStrip:/api", "/api/users", "/api/users - - /users /users"},
      {"PathPrefixStripRegex:/api/{v}", "/api/v1/users", "/api/v1/users - - /users /users"},
      {"PathPrefix:/;AddPrefix:/foo", "/bar", "- /foo - /foo/bar /foo/bar"},
      {"PathPrefix:/;ReplacePath:/x", "/a?b=1", "- - /a /x /x?b=1"},
  };
  for (const Case& c : cases) {
    auto router = mux::NewRouter();
    AddRoute(*router, c.rule, ContextEcho());
    Front front(router);
    auto a = testing::Get(front.URL(c.target));
    EXPECT_EQ(a.Body, c.want) << c.rule;
  }
}

TEST(StripPrefix, FirstMatchingPrefixWinsAndNoneAnswers404) {
  httptest::SimpleBackend backend;
  auto sp = std::make_shared<StripPrefix>();
  // Both prefixes fit "/abc". The earlier one wins and leaves "/bc"; choosing the longest would
  // leave "/c".
  sp->Prefixes = {"/a", "/ab"};
  sp->SetHandler(ForwardTo(backend.server.Addr()));
  Front front(sp);
  EXPECT_EQ(testing::Get(front.URL("/abc")).Status, 200);
  auto miss = testing::Get(front.URL("/other"));
  EXPECT_EQ(miss.Status, 404);
  EXPECT_EQ(miss.Body, "404 page not found\n");
  EXPECT_EQ(miss.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  auto reqs = backend.Requests();
  // Only "/abc" was forwarded; the 404 is answered by the rewriter itself.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/bc");
}

// Covers both ways to fail. "/other/x" fits no template and gets 404. "/ab" matches because "a" is
// followed by "b", but the prefix built back is "/a", where the end of the text is a word
// boundary, so the route refuses its own variable and the answer is 500.
TEST(StripPrefixRegex, UnmatchedPathsAnswer404AndABrokenPrefix500) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  httptest::SimpleBackend backend;
  // "\B" holds inside "ab" but not at the end of the prefix the route builds back from it.
  auto s = NewStripPrefixRegex(ForwardTo(backend.server.Addr()), {"/api/{v}", "/{w:a\\B}"});
  Front front(s);
  auto miss = testing::Get(front.URL("/other/x"));
  EXPECT_EQ(miss.Status, 404);
  EXPECT_EQ(miss.Body, "404 page not found\n");
  auto broken = testing::Get(front.URL("/ab"));
  EXPECT_EQ(broken.Status, 500);
  EXPECT_EQ(broken.Body, "Internal Server Error\n");
  EXPECT_TRUE(logs.Has("error: Error in stripPrefix middleware"));
  EXPECT_TRUE(backend.Requests().empty());
  korvane::log::SetLevel(korvane::log::Level::kInfo);
}

// The first handler has an unclosed group and so no expression; the second has a replacement that
// trims to nothing, although "^/(a)" does match "/a". Both must forward the request untouched.
TEST(ReplacePathRegex, WithoutAnExpressionOrAReplacementEveryRequestPasses) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  httptest::SimpleBackend backend;
  Front broken(NewReplacePathRegexHandler(" ^/(a ", "/b", ForwardTo(backend.server.Addr())));
  // The two spaces before the expression and the one after it show that the message carries the
  // untrimmed text.
  EXPECT_TRUE(logs.Has("error: Error compiling regular expression  ^/(a : error parsing regexp"));
  Front empty(NewReplacePathRegexHandler("^/(a)", "  ", ForwardTo(backend.server.Addr())));
  EXPECT_EQ(testing::Get(broken.URL("/a")).Status, 200);
  EXPECT_EQ(testing::Get(empty.URL("/a")).Status, 200);
  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Target, "/a");
    // Counting tells a missing header from one sent with an empty value.
    EXPECT_EQ(req.Count("X-Replaced-Path"), 0u);
  }
  korvane::log::SetLevel(korvane::log::Level::kInfo);
}

// The rule "Host:shop.example" is met by "Shop.EXAMPLE:8080" only once case and port have been
// removed by the handler bound in front of the router.
TEST(RequestHost, HostRulesMatchTheCanonicalHost) {
  httptest::SimpleBackend backend;
  auto router = mux::NewRouter();
  AddRoute(*router, "Host:shop.example", ForwardTo(backend.server.Addr()));
  Front withHost(testing::Bind(std::make_shared<RequestHost>(), router));
  Front without(router);
  EXPECT_EQ(testing::Get(withHost.URL("/"), {{"Host", "Shop.EXAMPLE:8080"}}).Status, 200);
  EXPECT_EQ(testing::Get(withHost.URL("/"), {{"Host", "other.example"}}).Status, 404);
  // Without the normaliser in front no request carries a host the rule could match.
  EXPECT_EQ(testing::Get(without.URL("/"), {{"Host", "shop.example"}}).Status, 404);
  // Of the three requests, only the first got past the rule.
  EXPECT_EQ(backend.Requests().size(), 1u);
}

// A port is dropped only where host and port can be split: "[::1]:8080" gives "::1", but "[::1]"
// keeps its brackets and "a:b:c" stays whole. Case and outer spaces are normalised too.
TEST(RequestHost, CanonicalForms) {
  struct Case {
    std::string host, want;
  };
  const Case cases[] = {
      {"Example.COM:8080", "example.com"},
      {"[::1]:8080", "::1"},
      {"[::1]", "[::1]"},
      {"example.com", "example.com"},
      {" Spaced.Example ", "spaced.example"},
      {"a:b:c", "a:b:c"},
  };
  // Through an entry point's chain the host goes in the request's record; a request without
  // one carries it on its context for the call only.
  for (bool withRecord : {false, true}) {
    for (const Case& c : cases) {
      // Declared before the request, so it outlives the context that holds its address.
      EntryRecord record;
      http::Request r;
      r.SetHost(c.host);
      if (withRecord) {
        r.SetContext(http::WithRecord(r.Context(), &record));
      }
      // Differs from every wanted value, so a probe that finds no host fails the comparison.
      std::string got = "(none)";
      auto probe = http::HandlerFunc::New(
          [&](http::ResponseWriter&, http::Request& req) -> http::Task<void> {
            if (const std::string* h = RequestHostOf(req)) {
              got = *h;
            }
            co_return;
          });
      httptest::IOThread io;
      http::Recorder w;
      RequestHost rh;
      io.Run(rh.ServeHTTP(w, r, *probe));
      EXPECT_EQ(got, c.want) << c.host << " record " << withRecord;
      EXPECT_EQ(r.Context().Value(RequestHostKey), nullptr) << "put back after the call";
      // The record keeps the host after the call, unlike the context. Without WithRecord the
      // request has no link to this record, which must then stay empty.
      EXPECT_EQ(record.requestHost.has_value(), withRecord) << c.host;
    }
  }
}

}  // namespace
}  // namespace korvane::middlewares
