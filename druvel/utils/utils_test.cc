/*
 * Checks the shared helpers of druvel/utils: header copying and removal, the status chosen for an
 * error, ProxyWriter's records and fallbacks, source extraction and the JSON request dump.
 * Coroutines are driven to their end by RunTask on a local io_context, so the expectations after
 * it see the finished result. Table-driven tests add the failing case to their messages, since one
 * loop covers many inputs.
 */
#include "druvel/utils/utils.h"

#include <gtest/gtest.h>

#include "druvel/utils/testing.h"
#include "platform/logging/process.h"

namespace druvel::utils {
namespace {

using testutil::RunTask;

// Covers both paths of CopyHeaders: two separate headers, then a header copied into itself.
TEST(CopyHeaders, AppendsAfterExistingValues) {
  http::Header dst{{"Vary", "A"}};
  http::Header src{{"Vary", "B"}, {"X-Other", "1"}};
  CopyHeaders(dst, src);
  EXPECT_EQ(dst.Values("Vary"), (std::vector<std::string_view>{"A", "B"}));
  EXPECT_EQ(dst.Get("X-Other"), "1");

  CopyHeaders(dst, dst);  // a map copied into itself doubles, and the walk stays sound
  EXPECT_EQ(dst.Values("Vary"), (std::vector<std::string_view>{"A", "B", "A", "B"}));
}

// The absent name shows that deleting a header that is not there does no harm to the others.
TEST(RemoveHeaders, AnyLetterCase) {
  http::Header h{{"X-Real-Ip", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}, {"Keep", "1"}};
  RemoveHeaders(h, {"x-real-ip", "x-forwarded-for", "absent"});
  EXPECT_FALSE(h.Has("X-Real-Ip"));
  EXPECT_FALSE(h.Has("X-Forwarded-For"));
  EXPECT_EQ(h.Get("Keep"), "1");
}

// Pins the mapping from error to status together with the body text. The wrapped cases matter
// most: a network time-out is still found through its wrapper and gives 504, while a wrapped end
// of stream or cancellation loses its own status and falls to 500.
TEST(StdHandler, StatusByErrorKind) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  // Both errors carry the network category; only the time-out mark separates 504 from 502.
  const base::Error refused = base::Error("dial tcp: connection refused", &base::kNetwork);
  const base::Error timeout = base::Error("read: i/o timeout", &base::kNetwork).WithTimeout();
  const Case cases[] = {
      {timeout, 504, "Gateway Timeout"},
      {base::Errorf("round trip: %v", timeout), 504, "Gateway Timeout"},
      {base::ErrDeadlineExceeded, 504, "Gateway Timeout"},
      {refused, 502, "Bad Gateway"},
      {base::ErrEOF, 502, "Bad Gateway"},
      {base::Errorf("upstream: %v", base::ErrEOF), 500, "Internal Server Error"},
      {base::ErrCanceled, 499, "Client Closed Request"},
      {base::Errorf("wrapped: %v", base::ErrCanceled), 500, "Internal Server Error"},
      {base::NewError("something else"), 500, "Internal Server Error"},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    // A fresh recorder for each case keeps the status and body of one from leaking into the next.
    http::Recorder w;
    http::Request r;
    RunTask(io, DefaultErrorHandler->ServeHTTP(w, r, c.err));
    EXPECT_EQ(w.Code, c.status) << c.err.Message();
    EXPECT_EQ(w.Body, c.body) << c.err.Message();
  }
}

// A writer that takes only part of each buffer, and offers nothing but writing.
class ShortWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    // Half of each buffer, rounded down: "hello" reports 2 and "abc" reports 1. The gap between
    // this count and the buffer size is what the length test relies on.
    co_return data.size() / 2;
  }
  std::string_view TypeName() const override { return "*utils.ShortWriter"; }

 private:
  http::Header header_;
};

// Separates what the caller is told from what is recorded: Write returns the wrapped writer's
// count, while GetLength adds up full buffers, here 5 + 3 = 8.
TEST(ProxyWriter, RecordsStatusAndLength) {
  boost::asio::io_context io;
  ShortWriter inner;
  ProxyWriter pw = NewProxyWriter(inner);
  EXPECT_EQ(pw.StatusCode(), 200);
  // The coroutine uses the lambda's captures, and the lambda is a temporary that lives until the
  // end of this statement. That is long enough because RunTask finishes the coroutine before
  // returning.
  RunTask(io, [&]() -> http::Task<void> {
    auto n = co_await pw.Write("hello");
    EXPECT_EQ(*n, 2u);  // the wrapped writer's count
    co_await pw.Write("abc");
  }());
  EXPECT_EQ(pw.StatusCode(), 200);  // only writes: reported as 200
  EXPECT_EQ(pw.GetLength(), 8);     // the whole buffers, though fewer bytes went through

  pw.WriteHeader(503);
  EXPECT_EQ(pw.StatusCode(), 503);
}

// ProxyWriter offers every ability even over a writer that has none, so callers see the fallback
// rather than a null pointer: flushing succeeds, hijacking fails and close notification never
// ends.
TEST(ProxyWriter, CapabilitiesOfAPlainWriter) {
  boost::asio::io_context io;
  ShortWriter inner;
  ProxyWriter pw(inner);
  ASSERT_NE(pw.AsFlusher(), nullptr);
  RunTask(io, [&]() -> http::Task<void> {
    EXPECT_TRUE(co_await pw.Flush());  // nothing to flush through: does nothing
    auto h = co_await pw.Hijack();
    EXPECT_FALSE(h);
    if (!h) {
      // The message must name the wrapped writer's type, not ProxyWriter's own, since that is the
      // one lacking the ability.
      EXPECT_NE(h.error().Message().find("*utils.ShortWriter"), std::string::npos);
    }
  }());
  EXPECT_FALSE(pw.CloseNotify().Ended());

  // The other branch: a wrapped writer that can flush must really receive the call.
  http::Recorder flushable;
  ProxyWriter pf(flushable);
  RunTask(io, [&]() -> http::Task<void> { co_await pf.Flush(); }());
  EXPECT_EQ(flushable.Flushed, true);
}

// Extractors are built first and run second, so a bad address is an error of Extract and not of
// NewExtractor. ":80" fails because the text before its only colon is empty, whereas an absent
// header is no error and gives an empty token.
TEST(NewExtractor, Variables) {
  struct Case {
    std::string variable;
    std::string remoteAddr;
    std::string want;  // token, or the error text when wantErr
    bool wantErr = false;
  };
  const Case cases[] = {
      {"client.ip", "10.0.0.7:51234", "10.0.0.7"},
      {"client.ip", "[2001:db8::1]:443", "2001:db8::1"},
      {"client.ip", "[::1]:8080", "::1"},
      {"client.ip", "", "failed to parse client IP: ", true},
      {"client.ip", ":80", "failed to parse client IP: :80", true},
      {"request.host", "", "example.com"},
      {"request.header.x-user", "", "alice"},
      {"request.header.X-Absent", "", ""},
  };
  for (const Case& c : cases) {
    auto ex = NewExtractor(c.variable);
    ASSERT_TRUE(ex) << c.variable;
    http::Request r;
    r.RemoteAddr = c.remoteAddr;
    r.SetHost("example.com");
    r.Header.Add("X-User", "alice");
    // The second value is there to show that only the first, "alice", becomes the token.
    r.Header.Add("X-User", "bob");
    auto src = (*ex)->Extract(r);
    if (c.wantErr) {
      ASSERT_FALSE(src) << c.variable << " " << c.remoteAddr;
      EXPECT_EQ(src.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(src) << src.error().Message();
    EXPECT_EQ(src->Token, c.want) << c.variable << " " << c.remoteAddr;
    EXPECT_EQ(src->Amount, 1);
  }
}

// These names are refused when the extractor is built, before any request is seen. "Client.IP"
// fails because variables are compared case-sensitively, and "request.header." because no header
// name follows the prefix.
TEST(NewExtractor, UnknownVariables) {
  const std::pair<std::string, std::string> cases[] = {
      {"request.header.", "wrong header: "},
      {"Client.IP", "unsupported limiting variable: 'Client.IP'"},
      {"client.port", "unsupported limiting variable: 'client.port'"},
  };
  for (const auto& [variable, message] : cases) {
    auto ex = NewExtractor(variable);
    ASSERT_FALSE(ex) << variable;
    EXPECT_EQ(ex.error().Message(), message);
  }
}

// Compares the complete text, so a change in key order, escaping or masking fails here.
TEST(DumpHttpRequest, FieldsInOrderAndCredentialsMasked) {
  EXPECT_EQ(DumpHttpRequest(nullptr), "null");

  http::Request r;
  r.SetMethod("POST");
  // The escaped slash makes Path and RawPath differ ("/a/b" against "/a%2Fb"), so the dump shows
  // that both are kept.
  r.SetURL(*http::ParseRequestURI("/a%2Fb?q=1&x=<y>"));
  r.MutableURL().User = http::Userinfo::UserPassword("u", "secret");
  r.SetHost("example.com");
  r.RemoteAddr = "10.0.0.1:1234";
  r.SetRequestURI("/a%2Fb?q=1&x=<y>");
  r.ContentLength = 5;
  r.Header.Add("Authorization", "Basic c2VjcmV0");
  r.Header.Add("Accept", "text/html");
  r.Header.Add("Accept", "*/*");
  r.Header.Add("Cookie", "session=abc");
  // Lower case on purpose: masking must ignore letter case, and the dump must show the canonical
  // name.
  r.Header.Add("x-api-key", "k");
  // Headers come out sorted, so Accept precedes Authorization although it was added later.
  EXPECT_EQ(
      DumpHttpRequest(r),
      R"({"Method":"POST","URL":{"Scheme":"","Opaque":"","User":{},"Host":"","Path":"/a/b",)"
      R"("RawPath":"/a%2Fb","ForceQuery":false,"RawQuery":"q=1\u0026x=\u003cy\u003e","Fragment":""},)"
      R"("Proto":"HTTP/1.1","ProtoMajor":1,"ProtoMinor":1,)"
      R"("Header":{"Accept":["text/html","*/*"],"Authorization":["xxxx"],"Cookie":["xxxx"],"X-Api-Key":["xxxx"]},)"
      R"("ContentLength":5,"TransferEncoding":null,"Host":"example.com","Form":null,)"
      R"("PostForm":null,"MultipartForm":null,"Trailer":null,"RemoteAddr":"10.0.0.1:1234",)"
      R"("RequestURI":"/a%2Fb?q=1\u0026x=\u003cy\u003e","TLS":null})");
  EXPECT_EQ(r.Header.Get("Authorization"), "Basic c2VjcmV0");  // the request keeps its header
  EXPECT_EQ(r.Header.Get("Cookie"), "session=abc");
}

// One value exercises the short escapes, a byte that is invalid UTF-8 and, as its last three
// bytes, the line separator U+2028.
TEST(DumpHttpRequest, EscapesLikeGo) {
  http::Request r;
  r.Header.Add("X-Text", "tab\there \"q\" \xff line\xe2\x80\xa8");
  const std::string dump = DumpHttpRequest(r);
  // In the raw string the backslashes are literal, so this looks for the escape sequences
  // themselves and not for the characters they stand for.
  EXPECT_NE(dump.find(R"("X-Text":["tab\there \"q\" \ufffd line\u2028"])"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("User":null)"), std::string::npos);
}

}  // namespace
}  // namespace druvel::utils
