// Heads kept as blocks: fields are views into one copy of the parsed lines, edits go beside it,
// and what is written out is the head as it stood when it was written.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/fmt.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/h1_parser.h"
#include "platform/http/core/response_parser.h"
#include "test/httptest/httptest.h"

namespace http {
namespace {

using httptest::BackendConn;
using httptest::Fetch;
using httptest::IOThread;
using httptest::NewRequest;

// The request a server reads from `head`, which is whole and well formed.
Request ParsedRequest(std::string_view head) {
  h1::RequestHead rh;
  h1::ParseError err;
  size_t scanned = 0;
  EXPECT_EQ(h1::ParseRequestHead(head, {}, rh, err, scanned), h1::HeadStatus::Complete);
  Request r;
  h1::Framing framing;
  EXPECT_TRUE(h1::BuildRequest(rh, r, framing, err)) << err.text;
  return r;
}

// The head arrives in two reads, the second one into a grown buffer, and the first buffer is
// overwritten before the map is used: the fields and their edits must not lean on either.
TEST(HeadBlock, EditsOnAHeadThatCameInTwoReads) {
  const std::string head =
      "GET /p HTTP/1.1\r\nHost: a.example\r\nuser-agent: probe\r\nX-Drop: 1\r\n"
      "X-Change: old\r\nX-Keep:  spaced \r\nAccept: */*\r\n\r\n";
  for (size_t cut : {size_t(20), size_t(40), size_t(57), head.size() - 1}) {
    std::string first = head.substr(0, cut);
    h1::RequestHead rh;
    h1::ParseError err;
    size_t scanned = 0;
    ASSERT_EQ(h1::ParseRequestHead(first, {}, rh, err, scanned), h1::HeadStatus::Incomplete);
    std::string grown = first;
    grown.reserve(4096);
    grown += head.substr(cut);
    first.assign(first.size(), '#');
    ASSERT_EQ(h1::ParseRequestHead(grown, {}, rh, err, scanned), h1::HeadStatus::Complete);
    Request r;
    h1::Framing framing;
    ASSERT_TRUE(h1::BuildRequest(rh, r, framing, err)) << err.text;
    grown.assign(grown.size(), '#');

    Header& h = r.Header;
    EXPECT_EQ(h.Get("User-Agent"), "probe");
    EXPECT_EQ(h.Get("X-Keep"), "spaced");
    h.Del("X-Drop");
    h.Set("X-Change", "new");
    h.Add("X-Added", "yes");
    std::string out;
    h.Write(out);
    EXPECT_EQ(out,
              "user-agent: probe\r\nX-Change: new\r\nX-Keep: spaced\r\nAccept: */*\r\n"
              "X-Added: yes\r\n")
        << "cut at " << cut;
    std::vector<std::string_view> keys = h.Keys();
    EXPECT_EQ(keys, (std::vector<std::string_view>{"User-Agent", "X-Change", "X-Keep", "Accept",
                                                   "X-Added"}));
  }
}

// The answer's head as the client side parses it: spans of the kept block, whatever the read
// buffer holds afterwards.
TEST(HeadBlock, ResponseFieldsOutliveTheReadBuffer) {
  std::string buf =
      "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 2\r\nx-lower: v\r\n"
      "Connection: keep-alive\r\nETag: \"e\"\r\ncontent-TYPE: text/plain\r\n\r\nok";
  Header h;
  PlainHead ph;
  ASSERT_EQ(ParsePlainResponseHead(buf, 64 << 10, h, ph), PlainHeadStatus::Complete);
  buf.assign(buf.size(), '#');
  h.Del(KnownHeader::kConnection);
  std::string out;
  h.Write(out);
  EXPECT_EQ(out,
            "Server: s\r\nContent-Length: 2\r\nx-lower: v\r\nETag: \"e\"\r\n"
            "content-TYPE: text/plain\r\n");
  EXPECT_EQ(h.Get("X-Lower"), "v");
  EXPECT_EQ(h.Get(KnownHeader::kContentType), "text/plain");
  EXPECT_EQ(h.Fields().back().Key, "Content-Type");
  Header copy = h.Clone();
  h.Set("Server", "t");
  std::string again;
  copy.Write(again);
  EXPECT_EQ(again, out);
}

// The map's keys are the canonical spellings of the names as they came, whatever the case and
// wherever a dash falls in the eight-byte words the check reads.
TEST(HeadBlock, KeptNamesAreStoredCanonical) {
  const std::string_view names[] = {"X-A",
                                    "x-a",
                                    "X-a",
                                    "ETag",
                                    "Etag",
                                    "x",
                                    "Abcdefg-",
                                    "Abcdefg-H",
                                    "Abcdefg-h",
                                    "Abcdefgh-Ij-K",
                                    "Abcdefgh-ij-K",
                                    "X-Y_z",
                                    "A--B",
                                    "A--b",
                                    "1-Abc-2def",
                                    "Q9-Zz",
                                    "Abcdefghijkl-M",
                                    "aBCDEFGHIJK",
                                    "X-Custom-Header-Name-Long"};
  for (std::string_view name : names) {
    std::string buf = base::Sprintf("HTTP/1.1 200 OK\r\n%s: v\r\nContent-Length: 0\r\n\r\n", name);
    Header h;
    PlainHead ph;
    ASSERT_EQ(ParsePlainResponseHead(buf, 64 << 10, h, ph), PlainHeadStatus::Complete) << name;
    EXPECT_EQ(h.Fields()[0].Key, CanonicalHeaderKey(name)) << name;
  }
}

// The fields of a map as "Key=value" in order, with each field's slot.
std::vector<std::string> FieldsOf(const Header& h) {
  std::vector<std::string> out;
  for (const Header::Field& f : h.Fields()) {
    out.push_back(base::Sprintf("%s=%s@%d", f.Key, f.Value, static_cast<int>(f.Known)));
  }
  return out;
}

// Known names in any case take their slot and canonical key, repeated ones stay in order and
// apart from the others, and the lines go out as they came.
TEST(HeadBlock, KnownFieldsInAnyCaseAndRepeatedKeepTheirOrder) {
  const std::string fields =
      "ETAG: \"a\"\r\nuser-agent: probe\r\nVary: Accept\r\nX-Mid: m\r\nvary: Origin\r\n"
      "Accept-encoding: gzip\r\nLAST-MODIFIED: x\r\nContent-Length: 0\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
  Header res;
  PlainHead ph;
  ASSERT_EQ(ParsePlainResponseHead(response, 64 << 10, res, ph), PlainHeadStatus::Complete);
  Request req = ParsedRequest("GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n");
  for (Header* h : {&res, &req.Header}) {
    EXPECT_EQ(h->Get(KnownHeader::kEtag), "\"a\"");
    EXPECT_EQ(h->Get("etag"), "\"a\"");
    EXPECT_EQ(h->Get(KnownHeader::kUserAgent), "probe");
    EXPECT_EQ(h->Values(KnownHeader::kVary), (std::vector<std::string_view>{"Accept", "Origin"}));
    EXPECT_EQ(h->Values("VARY"), (std::vector<std::string_view>{"Accept", "Origin"}));
    EXPECT_EQ(h->Get(KnownHeader::kAcceptEncoding), "gzip");
    EXPECT_EQ(h->Keys(), (std::vector<std::string_view>{"Etag", "User-Agent", "Vary", "X-Mid",
                                                        "Accept-Encoding", "Last-Modified",
                                                        "Content-Length"}));
    std::string out;
    h->Write(out);
    EXPECT_TRUE(out.starts_with(fields)) << out;
    h->Set(KnownHeader::kVary, "*");  // in the place of the first, the second gone
    EXPECT_EQ(h->Values("Vary"), (std::vector<std::string_view>{"*"}));
    EXPECT_EQ(h->Fields()[3].Key, "X-Mid");
  }
}

// A head that comes in two reads, cut anywhere (inside a known name too), reads as the whole
// head read at once does: the first look reads a head in one pass, a later one looks for its end
// first.
TEST(HeadBlock, AHeadCutAnywhereReadsAsAWholeOne) {
  const std::string request =
      "GET /p HTTP/1.1\r\nHost: a.example\r\nUser-Agent: probe\r\nAccept-Language: en\r\n"
      "X-Forwarded-For: 1.2.3.4\r\nx-odd:  spaced \r\nIf-None-Match: \"e\"\r\n\r\n";
  auto parse = [](std::string_view first, std::string_view all) {
    h1::RequestHead rh;
    h1::ParseError err;
    size_t scanned = 0;
    // Nothing read yet is a view with no bytes, and maybe no data pointer either.
    EXPECT_EQ(
        h1::ParseRequestHead(first.empty() ? std::string_view() : first, {}, rh, err, scanned),
        h1::HeadStatus::Incomplete);
    EXPECT_EQ(h1::ParseRequestHead(all, {}, rh, err, scanned), h1::HeadStatus::Complete);
    EXPECT_EQ(rh.length, all.size());
    Request r;
    h1::Framing framing;
    EXPECT_TRUE(h1::BuildRequest(rh, r, framing, err)) << err.text;
    return FieldsOf(r.Header);
  };
  const std::vector<std::string> whole = parse("", request);
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0],
            base::Sprintf("User-Agent=probe@%d", static_cast<int>(KnownHeader::kUserAgent)));
  EXPECT_EQ(whole[3], "X-Odd=spaced@0");
  for (size_t cut = 1; cut < request.size(); cut++) {
    EXPECT_EQ(parse(request.substr(0, cut), request), whole) << "cut at " << cut;
  }

  const std::string response =
      "HTTP/1.1 200 OK\r\nServer: s\r\nLast-Modified: x\r\nCache-Control: no-cache\r\n"
      "Content-Length: 0\r\nLocation: /l\r\n\r\n";
  Header all;
  PlainHead ph;
  ASSERT_EQ(ParsePlainResponseHead(response, 64 << 10, all, ph), PlainHeadStatus::Complete);
  for (size_t cut = 0; cut < response.size(); cut++) {
    Header h;
    ASSERT_EQ(ParsePlainResponseHead(response.substr(0, cut), 64 << 10, h, ph),
              PlainHeadStatus::Incomplete)
        << "cut at " << cut;
    ASSERT_EQ(ParsePlainResponseHead(response, 64 << 10, h, ph), PlainHeadStatus::Complete);
    EXPECT_EQ(FieldsOf(h), FieldsOf(all)) << "cut at " << cut;
  }
}

// What the everyday-head reader takes, and what it leaves to the general parser: it must read
// a head as that parser would, Connection and Proxy-Connection alike.
TEST(HeadBlock, PlainResponseHeadsAndWhatIsLeftToTheGeneralParser) {
  struct Case {
    std::string_view fields;
    PlainHeadStatus want;
    bool keepAlive;
  };
  const Case cases[] = {
      {"Content-Length: 2\r\n", PlainHeadStatus::Complete, true},
      {"Connection: close\r\nContent-Length: 2\r\n", PlainHeadStatus::Complete, false},
      {"Proxy-Connection: close\r\nContent-Length: 2\r\n", PlainHeadStatus::Complete, false},
      {"proxy-connection: Keep-Alive\r\nContent-Length: 2\r\n", PlainHeadStatus::Complete, true},
      {"Proxy-Connection: text/plain\r\nContent-Length: 2\r\n", PlainHeadStatus::NotPlain, true},
      {"Proxy-Connection:\tx\ty\r\nContent-Length: 2\r\n", PlainHeadStatus::NotPlain, true},
      {"Transfer-Encoding: chunked\r\n", PlainHeadStatus::NotPlain, true},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", PlainHeadStatus::NotPlain, true},
      {"X-Long-Name-Of-Many-Words-And-Digits-0123456789: v\r\nContent-Length: 2\r\n",
       PlainHeadStatus::Complete, true},
      {"X-Long-Name-Of-Many-Words_And(Digits: v\r\nContent-Length: 2\r\n",
       PlainHeadStatus::NotPlain, true},
      {"X-Value: a long value of many words\tand a tab, \x80"
       "obs-text\r\nContent-Length: 2\r\n",
       PlainHeadStatus::Complete, true},
      {"X-Value: a long value of many words and\x7f a DEL\r\nContent-Length: 2\r\n",
       PlainHeadStatus::NotPlain, true},
      {"X-Value: a long value of many words and\x01 a control\r\nContent-Length: 2\r\n",
       PlainHeadStatus::NotPlain, true},
  };
  for (const Case& c : cases) {
    std::string buf = base::Sprintf("HTTP/1.1 200 OK\r\n%s\r\nok", c.fields);
    Header h;
    PlainHead ph;
    EXPECT_EQ(ParsePlainResponseHead(buf, 64 << 10, h, ph), c.want) << c.fields;
    if (c.want == PlainHeadStatus::Complete) {
      EXPECT_EQ(ph.keepAlive, c.keepAlive) << c.fields;
      EXPECT_EQ(ph.length, buf.size() - 2) << c.fields;
    }
  }
}

TEST(HeadBlock, HostFieldBytesAndPort) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a.example", true},
      {"A-b_c~d:8080", true},
      {"[::1]:80", true},
      {"x!$%&()*+,;='y", true},
      {"", true},
      {"host:80x", false},
      {"a b", false},
      {"a/b", false},
      {"a@b", false},
      {"a\"b", false},
      {"caf\xc3\xa9", false},
      {std::string_view("a\0b", 3), false},
      {"[::1]", true},
      {"[::1]:x", false},
      {"a\tb", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(h1::ValidHostHeader(host), want) << host;
  }
}

// A body whose later reads change the request's header map: by then the head is on its way,
// and the upstream must get it as it was when the write started.
class EditingBody final : public Body {
 public:
  explicit EditingBody(Header h) : h_(std::move(h)) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (reads_ == 2) {
      co_return base::ErrEOF;
    }
    if (reads_++ == 1) {
      h_.Set("X-Keep", "changed late");
      h_.Del("X-Gone");
      h_.Clear();
      for (int i = 0; i < 200; i++) {  // the map's arena grows past its first block
        h_.Add(base::Sprintf("X-Late-%d", i), std::string(64, 'z'));
      }
    }
    buf[0] = 'a';
    buf[1] = 'b';
    buf[2] = 'c';
    co_return size_t(3);
  }

 private:
  Header h_;
  int reads_ = 0;
};

TEST(HeadBlock, HeaderChangedAfterTheUpstreamWriteStarted) {
  std::mutex mu;
  std::string raw;
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    {
      std::lock_guard lock(mu);
      raw = c.Raw();
    }
    co_await c.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  // The request's fields come from a parsed head, as a proxied request's do.
  Request parsed =
      ParsedRequest("POST /u HTTP/1.1\r\nHost: h\r\nX-Keep: 1\r\nX-Gone: 2\r\nx-low: 3\r\n\r\n");

  IOThread io;
  auto t = *Transport::New();
  Request req = NewRequest("POST", backend.URL() + "/u");
  req.Header = parsed.Header;
  req.Header.Add("X-Edit", "added");
  req.Body = std::make_shared<EditingBody>(req.Header);
  req.ContentLength = 6;
  auto f = io.Run(Fetch(*t, req));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Res.StatusCode, 204);
  std::lock_guard lock(mu);
  EXPECT_EQ(raw, base::Sprintf("POST /u HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 6\r\n"
                               "X-Keep: 1\r\nX-Gone: 2\r\nx-low: 3\r\nX-Edit: added\r\n\r\nabcabc",
                               backend.Port()));
}

}  // namespace
}  // namespace http
