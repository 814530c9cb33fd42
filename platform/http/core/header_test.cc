#include "platform/http/core/header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/core/cookie.h"
#include "platform/http/core/request.h"
#include "platform/http/core/sniff.h"
#include "platform/http/core/status.h"

namespace http {
namespace {

TEST(CanonicalHeaderKey, GoRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a-b-c", "A-B-C"},
      {"a-1-c", "A-1-C"},
      {"User-Agent", "User-Agent"},
      {"uSER-aGENT", "User-Agent"},
      {"user-agent", "User-Agent"},
      {"USER-AGENT", "User-Agent"},
      {"foo bar", "foo bar"},
      {"foo-bar-", "Foo-Bar-"},
      {"Trailer:foo", "Trailer:foo"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"", ""},
      {"www-authenticate", "Www-Authenticate"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  }
}

TEST(Header, SharedByCopiesOrderAndValuesKept) {
  Header h;
  h.Add("content-type", "text/plain");
  h.Add("X-Multi", "1");
  h.Add("Accept", "*/*");
  h.Add("x-multi", "2");
  Header copy = h;
  copy.Set("Via", "proxy");
  EXPECT_EQ(h.Get("VIA"), "proxy");  // a copy shares the map
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Fields()[0].Key, "Content-Type");  // canonical spelling stored
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.Len(), 4u);

  Header clone = h.Clone();
  clone.Del("x-multi");
  EXPECT_TRUE(h.Has("X-Multi"));
  EXPECT_FALSE(clone.Has("X-Multi"));

  h.Set("x-multi", "3");  // replaces at the first value's place
  std::string wire;
  h.Write(wire);
  EXPECT_EQ(wire, "Content-Type: text/plain\r\nX-Multi: 3\r\nAccept: */*\r\nVia: proxy\r\n");
}

TEST(Header, RenewLeavesOtherHandlesTheirMap) {
  Header h;
  h.Add("A", "1");
  Header held = h;
  h.Renew();  // shared: a new map, the holder keeps the old one
  EXPECT_FALSE(h.SameAs(held));
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(held.Get("A"), "1");
  held.Add("B", std::string(3000, 'x'));  // past the inline arena
  held.Renew();                           // alone: emptied in place
  EXPECT_TRUE(held.Empty());
  held.Add("C", "3");
  EXPECT_EQ(held.Get("C"), "3");
  EXPECT_FALSE(held.Has("B"));
}

TEST(Header, RawKeysAndInjection) {
  Header h;
  h.SetRaw("x-raw-key", "a");
  h.Add("X-Raw-Key", "b");  // matches case-insensitively and reuses the stored spelling
  EXPECT_EQ(h.Fields()[1].Key, "x-raw-key");
  h.Set("X-Evil", "a\r\nInjected: yes");
  std::string wire;
  h.Write(wire);
  EXPECT_EQ(wire.find("\r\nInjected"), std::string::npos);
  // Views stay valid after the map changes: the arena only grows.
  std::string_view v = h.Get("x-raw-key");
  for (int i = 0; i < 200; i++) {
    h.Add("K" + std::to_string(i), std::string(50, 'v'));
  }
  h.Del("x-raw-key");
  EXPECT_EQ(v, "a");
}

TEST(Header, KnownFieldsKeepTheirSlotsThroughEveryChange) {
  Header h;
  h.AddParsed("content-length", "5");
  h.AddParsed("x-one", "1");
  h.SetRaw("x-forwarded-for", "10.0.0.1");
  h.Add(KnownHeader::kXForwardedFor, "10.0.0.2");
  h.AddParsed("X-ONE", "2");
  EXPECT_EQ(h.Get(KnownHeader::kContentLength), "5");
  EXPECT_EQ(h.Get("CONTENT-LENGTH"), "5");
  EXPECT_EQ(h.Fields()[0].Key, "Content-Length");
  // A raw spelling stays, and later values of the key reuse it.
  EXPECT_EQ(h.Fields()[3].Key, "x-forwarded-for");
  std::vector<std::string_view> xff(h.ValuesOf(KnownHeader::kXForwardedFor).begin(),
                                    h.ValuesOf(KnownHeader::kXForwardedFor).end());
  EXPECT_EQ(xff, (std::vector<std::string_view>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(h.Values("x-one"), (std::vector<std::string_view>{"1", "2"}));

  h.Del("x-one");  // the slots after the removed fields move with them
  EXPECT_EQ(h.Get("X-Forwarded-For"), "10.0.0.1");
  h.Set("X-Forwarded-For", "one");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string_view>{"one"}));
  h.RemoveIf([](const Header::Field& f) { return f.Known == KnownHeader::kContentLength; });
  EXPECT_FALSE(h.Has(KnownHeader::kContentLength));
  EXPECT_EQ(h.Get(KnownHeader::kXForwardedFor), "one");
  EXPECT_EQ(h.Len(), 1u);
  auto bit = [](KnownHeader k) { return uint64_t{1} << static_cast<uint32_t>(k); };
  EXPECT_EQ(h.KnownFields(), bit(KnownHeader::kXForwardedFor));
  h.Clear();
  EXPECT_EQ(h.KnownFields(), 0u);
}

TEST(LookupKnownHeader, EveryNameInAnyCaseAndNothingElse) {
  for (size_t i = 1; i < kKnownHeaderCount; i++) {
    auto k = static_cast<KnownHeader>(i);
    std::string name(KnownHeaderName(k));
    std::string lower = name, upper = name;
    for (size_t j = 0; j < name.size(); j++) {
      lower[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[j])));
      upper[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[j])));
    }
    for (const std::string& spelling : {name, lower, upper}) {
      EXPECT_EQ(LookupKnownHeader(spelling), k) << spelling;
    }
    // One byte changed anywhere, including a letter's case bit on a non-letter, is another name.
    for (size_t j = 0; j < name.size(); j++) {
      for (char c : {char(name[j] ^ 0x20), char(name[j] + 1), '\r'}) {
        std::string other = name;
        other[j] = c;
        if (std::tolower(static_cast<unsigned char>(c)) ==
            std::tolower(static_cast<unsigned char>(name[j]))) {
          continue;
        }
        EXPECT_EQ(LookupKnownHeader(other), KnownHeader::kNone) << other;
      }
    }
    EXPECT_EQ(LookupKnownHeader(name + "s"), KnownHeader::kNone);
    EXPECT_EQ(LookupKnownHeader(name.substr(1)), KnownHeader::kNone);
  }
  for (std::string_view k : {"", "X-Forwarded", "Authorizations-and-more-than-24-bytes"}) {
    EXPECT_EQ(LookupKnownHeader(k), KnownHeader::kNone) << k;
  }
}

TEST(Header, EmptyHandlesHoldNoMapYetShareOnceCopied) {
  Header a;
  Header b = a;  // copying makes the map, so that both see what either adds
  b.Add("X", "1");
  EXPECT_EQ(a.Get("X"), "1");
  Header moved = std::move(a);
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): the moved-from state is empty
  a.Add("Y", "2");
  EXPECT_FALSE(moved.Has("Y"));
  EXPECT_FALSE(a.SameAs(moved));
  EXPECT_FALSE(b.Unshared());
}

// A const empty handle copied on several threads at once: every copy gets the one map the source
// ends up with (run under the thread sanitizer, the old lazy creation showed a race here).
TEST(Header, AnEmptyHandleCopiedOnSeveralThreadsAtOnceGivesOneMap) {
  for (int round = 0; round < 50; ++round) {
    const Header source;
    std::atomic<int> ready{0};
    std::vector<Header> copies(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < copies.size(); ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < int(copies.size())) {
        }
        copies[i] = source;
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (const Header& c : copies) {
      EXPECT_TRUE(c.SameAs(source));
    }
  }
}

TEST(Request, CopiesShareTheLineUntilOneChangesIt) {
  Request r;
  r.SetURL(*Parse("http://client.example/p?q=1"));
  r.SetRequestURI("/p?q=1");
  Request copy = r;
  EXPECT_TRUE(copy.SharesLineWith(r));
  copy.SetMethod("GET");  // unchanged: still shared
  EXPECT_TRUE(copy.SharesLineWith(r));
  copy.SetURLTarget("https", "backend:8443");
  EXPECT_FALSE(copy.SharesLineWith(r));
  EXPECT_EQ(copy.URL().String(), "https://backend:8443/p?q=1");
  EXPECT_EQ(r.URL().String(), "http://client.example/p?q=1");
  // A request without a body keeps no trailer map; one with a body shares it with its copies.
  EXPECT_TRUE(copy.Trailer.SameAs(Header()));
  r.Body = std::make_shared<StringBody>("x");
  Request withBody = r;
  r.Trailer.Add("T", "1");
  EXPECT_EQ(withBody.Trailer.Get("T"), "1");
  // Assigned over a request of its own, it ends as a copy would: nothing of the old one left.
  r.RemoteAddr = "10.0.0.1:5";
  Request assigned;
  assigned.Trailer.Add("Old", "x");
  assigned.RemoteAddr = "9.9.9.9:1";
  assigned.ContentLength = 7;
  assigned = r;
  EXPECT_TRUE(assigned.SharesLineWith(r));
  EXPECT_EQ(assigned.RemoteAddr, "10.0.0.1:5");
  EXPECT_EQ(assigned.ContentLength, r.ContentLength);
  EXPECT_EQ(assigned.Body, r.Body);
  EXPECT_EQ(assigned.Trailer.Get("Old"), "");
  EXPECT_EQ(assigned.Trailer.Get("T"), "1");
  const Request plain;
  assigned = plain;  // a bodiless request without trailers: no map kept
  EXPECT_TRUE(assigned.Trailer.SameAs(Header()));
  EXPECT_EQ(assigned.RemoteAddr, "");
}

// A request as the server's parser leaves it for the target `t`.
Request ServerRequestFor(std::string_view t) {
  Request r;
  RequestLine& l = r.MutableLine();
  l.RequestURI.assign(t);
  EXPECT_TRUE(ParseRequestURIInto(t, l.URL)) << t;
  l.TargetParsed = true;
  return r;
}

TEST(Request, PointedAtAServerForTheNextLayersOnly) {
  enum class Meanwhile { Nothing, CopyKept, LineReplaced, SavedBefore };
  for (Meanwhile m :
       {Meanwhile::Nothing, Meanwhile::CopyKept, Meanwhile::LineReplaced, Meanwhile::SavedBefore}) {
    for (std::string_view target : {"/p?q=1", "http://client.example/p?q=1"}) {
      SCOPED_TRACE(::testing::Message() << int(m) << " " << target);
      Request r = ServerRequestFor(target);
      const std::string before = r.URL().String();
      std::shared_ptr<RequestLine> saved;
      if (m == Meanwhile::SavedBefore) {
        saved = r.SaveLine();
      }
      const auto server = std::make_shared<const URL>(*Parse("https://backend:8443"));
      Request::Pointed caller = r.PointAt(server);
      EXPECT_EQ(r.URL().String(), "https://backend:8443/p?q=1");
      EXPECT_EQ(r.RequestURI(), target);
      EXPECT_EQ(r.PointedServer(), &server);
      std::optional<Request> kept;
      if (m == Meanwhile::CopyKept) {
        kept = r;
      } else if (m == Meanwhile::LineReplaced) {
        r.SetRequestURI("/other");
        // Pointed elsewhere by a layer after: the server is no longer the one it goes to.
        r.SetURLTarget("http", "other:80");
        EXPECT_EQ(r.PointedServer(), nullptr);
      }
      r.Unpoint(std::move(caller));
      EXPECT_EQ(r.PointedServer(), nullptr);
      EXPECT_EQ(r.URL().String(), before);
      EXPECT_EQ(r.RequestURI(), target);
      EXPECT_TRUE(r.TargetParsed());
      if (kept) {
        EXPECT_EQ(kept->URL().String(), "https://backend:8443/p?q=1");
      }
      if (saved) {
        EXPECT_EQ(saved->URL.String(), before);
        EXPECT_EQ(r.SaveLine(), saved);
      }
    }
  }
}

TEST(Request, AClearedTargetStaysInTheSharedBlockForTheWriter) {
  Request r = ServerRequestFor("/p?q=1");
  Request out = r;
  out.SetRequestURI("");
  EXPECT_TRUE(out.SharesLineWith(r));
  EXPECT_EQ(out.RequestURI(), "");
  EXPECT_FALSE(out.TargetParsed());
  EXPECT_EQ(out.ReceivedTarget(), "/p?q=1");
  EXPECT_EQ(r.RequestURI(), "/p?q=1");
  EXPECT_TRUE(r.TargetParsed());
  Request copy = out;
  EXPECT_EQ(copy.RequestURI(), "");
  // A change of the line gives the request a block showing what it showed.
  out.SetURLTarget("http", "backend");
  EXPECT_FALSE(out.SharesLineWith(r));
  EXPECT_EQ(out.RequestURI(), "");
  EXPECT_FALSE(out.TargetParsed());
  EXPECT_EQ(out.ReceivedTarget(), "");
  EXPECT_EQ(r.RequestURI(), "/p?q=1");
  out.SetRequestURI("/q");
  EXPECT_EQ(out.RequestURI(), "/q");
  EXPECT_EQ(copy.ReceivedTarget(), "/p?q=1");

  // Sent as received only where printing the URL would give the same line.
  struct Case {
    std::string_view target, sent;
  } cases[] = {
      {"/p?q=1", "/p?q=1"}, {"/p?", "/p?"}, {"/a?b?c", "/a?b?c"},
      {"/", "/"},           {"/a%2Fb", ""}, {"/caf%C3%A9", ""},
      {"/%7e", ""},         {"*", ""},      {"http://h/p", ""},
  };
  for (const Case& c : cases) {
    Request q = ServerRequestFor(c.target);
    EXPECT_EQ(q.ReceivedTarget(), c.sent) << c.target;
    if (!c.sent.empty()) {
      EXPECT_EQ(q.URL().RequestURI(), c.sent);
    }
  }
  Request changed = ServerRequestFor("/p");
  changed.MutableURL().Path = "/other";
  EXPECT_EQ(changed.ReceivedTarget(), "");
}

TEST(HeaderValuesContainToken, CommaLists) {
  std::vector<std::string_view> v = {"keep-alive, Upgrade", "HTTP2-Settings"};
  EXPECT_TRUE(HeaderValuesContainToken(v, "upgrade"));
  EXPECT_TRUE(HeaderValuesContainToken(v, "http2-settings"));
  EXPECT_FALSE(HeaderValuesContainToken(v, "close"));
}

TEST(Cookies, ReadRequestCookiesAndWriteSetCookie) {
  Header h;
  h.Add("Cookie", "a=1; b=\"two\"; bad name=3; c=");
  h.Add("Cookie", "d=4");
  auto cs = ReadCookies(h);
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[1].Name, "b");
  EXPECT_EQ(cs[1].Value, "two");
  EXPECT_TRUE(cs[1].Quoted);
  EXPECT_EQ(cs[3].Value, "4");
  EXPECT_EQ(ReadCookies(h, "d").size(), 1u);

  Cookie c;
  c.Name = "session";
  c.Value = "a b";
  c.Path = "/";
  c.Domain = ".example.com";
  c.MaxAge = -1;
  c.HttpOnly = true;
  c.Secure = true;
  c.SameSite = SameSite::Lax;
  c.Expires = std::chrono::sys_days{std::chrono::year{2015} / 11 / 10} + std::chrono::hours(23);
  EXPECT_EQ(c.String(),
            "session=\"a b\"; Path=/; Domain=example.com; Expires=Tue, 10 Nov 2015 23:00:00 GMT; "
            "Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  Header resp;
  resp.Add("Set-Cookie", c.String());
  auto parsed = ReadSetCookies(resp);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].Value, "a b");
  EXPECT_EQ(parsed[0].Domain, "example.com");
  EXPECT_EQ(parsed[0].MaxAge, -1);
  EXPECT_EQ(parsed[0].SameSite, SameSite::Lax);
  EXPECT_EQ(parsed[0].Expires, c.Expires);

  // A Max-Age past the range of int is passed over, as one that is not a number.
  Header huge;
  huge.Add("Set-Cookie", "a=b; Max-Age=99999999999");
  huge.Add("Set-Cookie", "c=d; Max-Age=2147483647");
  auto ages = ReadSetCookies(huge);
  ASSERT_EQ(ages.size(), 2u);
  EXPECT_EQ(ages[0].MaxAge, 0);
  EXPECT_EQ(ages[1].MaxAge, 2147483647);
}

TEST(HTTPDate, FormatAndParse) {
  auto t = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours(8) +
           std::chrono::minutes(49) + std::chrono::seconds(37);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
    auto p = ParseHTTPTime(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  EXPECT_FALSE(ParseHTTPTime("yesterday"));

  // Years the clock's time points cannot hold still parse, and order past either end of them.
  auto late = ParseHTTPTime("Fri, 31 Dec 9999 23:59:59 GMT");
  auto early = ParseHTTPTime("Mon, 01 Jan 0001 00:00:00 GMT");
  ASSERT_TRUE(late);
  ASSERT_TRUE(early);
  EXPECT_GT(*late, std::chrono::sys_days{std::chrono::year{2262} / 1 / 1});
  EXPECT_LT(*early, std::chrono::sys_days{std::chrono::year{1678} / 12 / 31});
}

TEST(DetectContentType, Signatures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"<HtMl><bOdY>blah blah blah</body></html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"GIF89a...", "image/gif"},
      {std::string_view("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
      {std::string_view("\x00\x00\x00\x18"
                        "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat",
                        28),
       "video/mp4"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(DetectContentType(in), want) << in;
  }
}

// Every length around the word size, with one bad byte at each place: the last bytes are read
// as a word padded past the end, which must neither hide a bad byte nor invent one.
TEST(ValidHeaderFieldValue, BadBytesAnywhereInAnyLength) {
  for (size_t len = 0; len <= 17; len++) {
    std::string v(len, 'v');
    EXPECT_TRUE(ValidHeaderFieldValue(v)) << len;
    for (size_t at = 0; at < len; at++) {
      for (char c : {'\r', '\n', '\0', '\x7f', '\x01', '\x1f'}) {
        std::string bad = v;
        bad[at] = c;
        EXPECT_FALSE(ValidHeaderFieldValue(bad)) << len << " " << at << " " << int(c);
      }
      for (char c : {'\t', ' ', '\x80', '\xff', '~'}) {
        std::string good = v;
        good[at] = c;
        EXPECT_TRUE(ValidHeaderFieldValue(good)) << len << " " << at << " " << int(c);
      }
    }
  }
}

// Edits set together are written as one run of lines (with a line next to them), replace the
// fields of their keys in place, and fall back to Set for values that would not go out as given.
TEST(Header, SetLinesBuildsOneRunAndSetsAsSetDoes) {
  Header h{{"Accept", "*/*"}, {"X-Real-Ip", "1.1.1.1"}, {"X-Real-Ip", "2.2.2.2"}};
  const Header::KnownValue edits[] = {{KnownHeader::kXRealIp, "10.0.0.1"},
                                      {KnownHeader::kXForwardedProto, "http"},
                                      {KnownHeader::kXForwardedPort, "80"},
                                      {KnownHeader::kXForwardedServer, ""}};
  h.SetLines(edits);
  h.SetLine(KnownHeader::kXForwardedFor, "10.0.0.1");
  std::string out;
  h.Write(out);
  EXPECT_EQ(out,
            "Accept: */*\r\nX-Real-Ip: 10.0.0.1\r\nX-Forwarded-Proto: http\r\n"
            "X-Forwarded-Port: 80\r\nX-Forwarded-Server: \r\nX-Forwarded-For: 10.0.0.1\r\n");
  EXPECT_EQ(h.Values(KnownHeader::kXRealIp), (std::vector<std::string_view>{"10.0.0.1"}));
  EXPECT_EQ(h.Get("x-forwarded-port"), "80");
  // The lines set together, and the one set after them, lie in one span.
  std::span<const Header::Field> fs = h.Fields();
  ASSERT_EQ(fs.size(), 6u);
  for (size_t i = 2; i < fs.size(); i++) {
    ASSERT_TRUE(fs[i - 1].Line && fs[i].Line) << i;
    EXPECT_EQ(fs[i - 1].LineBytes().data() + fs[i - 1].LineBytes().size(), fs[i].LineBytes().data())
        << i;
  }
  // White space around a value is trimmed by the writer: set as Set sets it, and the lines
  // around it still are lines.
  const Header::KnownValue padded[] = {{KnownHeader::kXForwardedHost, " padded "},
                                       {KnownHeader::kXForwardedProto, "https"}};
  h.SetLines(padded);
  EXPECT_EQ(h.Get(KnownHeader::kXForwardedHost), " padded ");
  EXPECT_FALSE(h.Fields().back().Line);
  EXPECT_TRUE(h.Fields()[2].Line);
  std::string both;
  h.Write(both);
  EXPECT_TRUE(
      both.ends_with("X-Forwarded-Proto: https\r\nX-Forwarded-Port: 80\r\n"
                     "X-Forwarded-Server: \r\nX-Forwarded-For: 10.0.0.1\r\n"
                     "X-Forwarded-Host: padded\r\n"))
      << both;
  // A value that could start a field of its own is no line: the writer's rules still apply.
  h.SetLine(KnownHeader::kXForwardedFor, "a\r\nX-Evil: 1");
  EXPECT_FALSE(h.Fields()[5].Line);
  std::string again;
  h.Write(again);
  EXPECT_NE(again.find("\r\nX-Forwarded-For: a  X-Evil: 1\r\n"), std::string::npos) << again;
  Header copy = h.Clone();
  std::string cloned;
  copy.Write(cloned);
  EXPECT_EQ(cloned, again);
}

TEST(Request, BasicAuthAndCookies) {
  Request r;
  r.SetBasicAuth("Aladdin", "open sesame");
  EXPECT_EQ(r.Header.Get("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  auto ba = r.BasicAuth();
  ASSERT_TRUE(ba);
  EXPECT_EQ(ba->first, "Aladdin");
  EXPECT_EQ(ba->second, "open sesame");
  EXPECT_FALSE(ParseBasicAuth("Basic !!!"));
  r.AddCookie(Cookie{.Name = "a", .Value = "1"});
  r.AddCookie(Cookie{.Name = "b", .Value = "2"});
  EXPECT_EQ(r.Header.Get("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.Cookie("b")->Value, "2");
  EXPECT_TRUE(r.Cookie("zz").error().Is(ErrNoCookie));
  Request copy = r;
  copy.Header.Set("X", "y");
  EXPECT_EQ(r.Header.Get("X"), "y");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
}

}  // namespace
}  // namespace http
