/*
 * Drives a live server over raw loopback sockets and checks the bytes that come back, the
 * connection states reported and the lifetime of what a handler holds. Most tests start a
 * TestServer with a handler coroutine, dial it, send hand-written requests and search the text of
 * the answer. Handlers run on the server's threads, so what they share with the test is atomic,
 * locked, or read once an answer proves it was written. Effects that may trail the answer are
 * polled for with a time limit. Handlers end their bodies with a marker such as "]" or "|", which
 * tells the reader where an answer stops.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/server/server_test_util.h"

namespace http {
namespace {

using testing::ClosedByPeer;
using testing::Dial;
using testing::ReadAll;
using testing::RoundTrip;
using testing::SendAll;
using testing::Sleep;
using testing::SmallSendBuffer;
using testing::StateLog;
using testing::TestServer;
using testing::TestStage;

// Answers with the method, path, remote address and body it got.
HandlerPtr Echo() {
  // The body is read to its end first, because trailer fields follow the last chunk: r.Trailer can
  // be relied on after that. A body that cannot be read is answered with 400.
  return HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    auto body = co_await ReadAll(*r.Body);
    if (!body) {
      co_await Error(w, "bad body: " + body.error().Message(), 400);
      co_return;
    }
    w.Header().Set("X-Remote", r.RemoteAddr);
    // A GET of /one with Host a and no body gives "GET /one a []". The tests wait for the closing
    // bracket, so a body containing one would upset their counting.
    std::string out = r.Method() + " " + r.URL().Path + " " + r.Host() + " [" + *body + "]";
    for (const auto& f : r.Trailer.Fields()) {
      out += " T:" + std::string(f.Key) + "=" + std::string(f.Value);
    }
    (void)co_await w.Write(out);
  });
}

// Three requests in one send must be answered in the order they were sent, and the connection must
// then go idle and take a fourth.
TEST(Server, KeepAliveAndPipeliningKeepOrder) {
  StateLog log;
  TestServer ts(Echo(), [&](Server& s) { s.ConnState = log.Hook(); });
  int fd = Dial(ts.port);
  SendAll(fd,
          "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
          "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
          "GET /three HTTP/1.1\r\nHost: a\r\n\r\n");
  // One "]" ends each of the three answers, hence the count of 3; the connection stays open, so
  // its end cannot mark the last one.
  std::string out = ReadAll(fd, "]", 3);
  size_t a = out.find("GET /one a []");
  size_t b = out.find("POST /two a [xyz]");
  size_t c = out.find("GET /three a []");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // "GET /one a []" is 13 bytes. The handler declares no length: the writer holds the small body
  // back until the handler ends and counts it then. The other two bodies are 17 and 15 bytes long,
  // so this line belongs to the first answer.
  EXPECT_NE(out.find("Content-Length: 13\r\n"), std::string::npos);
  // No type is set by the handler, so this one was sniffed from the held-back bytes.
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(out.find("Date: "), std::string::npos);
  // The same connection serves another request later.
  SendAll(fd, "GET /four HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string last = ReadAll(fd);
  EXPECT_NE(last.find("GET /four"), std::string::npos);
  // The handler sets no Connection field. The writer adds this one because the request asked for
  // the close.
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  ::close(fd);
  // The closed state may be reported after the client has seen the end of the stream, so it is
  // polled for, up to 100 times 10 ms. back() needs a non-empty log, which the answers already
  // read ensure.
  for (int i = 0; i < 100 && log.Get().back() != "closed"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto st = log.Get();
  // new, active, idle and closed make four at least. Whether pipelined requests pass through idle
  // between them is left open, so the checks below fix the first two states, the last one and the
  // presence of idle.
  ASSERT_GE(st.size(), 4u);
  EXPECT_EQ(st.front(), "new");
  EXPECT_EQ(st[1], "active");
  EXPECT_EQ(st.back(), "closed");
  EXPECT_NE(std::find(st.begin(), st.end(), "idle"), st.end());
}

// What an idle connection reads when its next bytes come, and what comes while a handler runs,
// is served whole and in order: a head larger than the read buffer, with a request pipelined
// behind it, and a request sent before the answer to the one before.
TEST(Server, BytesThatComeWhileIdleOrDuringAHandlerAreServed) {
  // The body is the path, the size of the X-Big field as the server parsed it, and "|" as the end
  // marker. A head cut short while being read would show up as a smaller number.
  TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    // The 50 ms wait gives the client time to send its next request while this handler is still
    // suspended.
    if (r.URL().Path == "/slow") {
      co_await testing::Sleep(std::chrono::milliseconds(50));
    }
    (void)co_await w.Write(r.URL().Path + " " + std::to_string(r.Header.Get("X-Big").size()) + "|");
  }));
  int fd = Dial(ts.port);
  SendAll(fd, "GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(ReadAll(fd, "|").find("/first 0|"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // idle, parked
  // 48 << 10 is 49152, the number expected back in "/big 49152|".
  std::string big(48 << 10, 'x');
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: a\r\nX-Big: " + big +
                  "\r\n\r\nGET /behind HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string out = ReadAll(fd, "|", 2);
  EXPECT_NE(out.find("/big 49152|"), std::string::npos) << out.substr(0, 200);
  EXPECT_NE(out.find("/behind 0|"), std::string::npos) << out.substr(0, 200);
  SendAll(fd, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  // 10 ms is well inside the handler's 50 ms, so /next arrives before /slow has been answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the handler waits
  SendAll(fd, "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // /next asks for the close, so reading to the end of the connection collects both answers.
  out = ReadAll(fd);
  size_t slow = out.find("/slow 0|"), next = out.find("/next 0|");
  ASSERT_NE(slow, std::string::npos) << out;
  ASSERT_NE(next, std::string::npos) << out;
  EXPECT_LT(slow, next);
  ::close(fd);
  // A client that ends its side with its request: the end, which came with the request's
  // bytes, is not lost, and the connection closes after the answer.
  fd = Dial(ts.port);
  // This request carries no "Connection: close". The close checked below therefore follows from
  // the client's half-close and not from a header.
  SendAll(fd, "GET /last HTTP/1.1\r\nHost: a\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  out = ReadAll(fd);
  EXPECT_NE(out.find("/last 0|"), std::string::npos) << out;
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
}

TEST(Server, ChunkedBodiesTrailersAndResponses) {
  // The handler answers with a large filler, then the request body, then trailers whose values are
  // known only at the end. The order matters: Trailer has to be set before the head is built, the
  // values may come after it.
  TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    auto body = co_await ReadAll(*r.Body);
    // A trailer may not reframe the body: the announced Content-Length is not sent.
    w.Header().Set("Trailer", "X-Sum,\tContent-Length");
    // This records the status but builds no head yet: fields can still change until the 5000-byte
    // write commits the answer.
    w.WriteHeader(200);
    (void)co_await w.Write(std::string(5000, 'a'));  // past the buffer: chunked
    (void)co_await w.Write(*body);
    // The head is gone by now, yet the value still counts: Complete reads the trailers from the
    // same header once the handler is done. The body "abcde" and the trailer X-In give "5 yes".
    w.Header().Set("X-Sum",
                   std::to_string(body->size()) + " " + std::string(r.Trailer.Get("X-In")));
    // Too late to act as the answer's length, and announced as a trailer. The expected ending
    // below, with X-Sum followed directly by X-Late, shows that it is withheld.
    w.Header().Set("Content-Length", "1");
    // Set after the header, unannounced: sent under its own name.
    w.Header().SetRaw("trailer:x-late", "1");
  }));
  // The connection stays open after this exchange, so the last argument gives the text that ends
  // the answer. The request's chunks of 3 and 2 bytes join to "abcde", and the extension "ext=1"
  // leaves no trace in the body.
  std::string out = RoundTrip(ts.port,
                              "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-In: yes\r\n\r\n",
                              "\r\n0\r\nX-Sum: 5 yes\r\nX-Late: 1\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
  // The Trailer field goes out as the handler wrote it, tab included; what is dropped is the
  // forbidden field itself at the end of the body.
  EXPECT_NE(out.find("Trailer: X-Sum,\tContent-Length\r\n"), std::string::npos) << out;
  // The handler's second write is a chunk of its own with size 5. "trailer:x-late" has lost its
  // prefix and comes out in canonical case.
  EXPECT_NE(out.find("\r\n5\r\nabcde\r\n0\r\nX-Sum: 5 yes\r\nX-Late: 1\r\n\r\n"), std::string::npos)
      << out;
}

TEST(Server, ExpectContinueAndBodiesAroundPipelinedRequests) {
  // The two servers differ in one thing, whether the handler reads the request body. That decides
  // if "100 Continue" is sent and who has to deal with the unread bytes.
  TestServer reads(Echo());
  TestServer ignores(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    (void)co_await w.Write("ignored " + r.URL().Path);
  }));
  // The client waits for "100 Continue" before it sends the body; a handler that reads it
  // gets it whole.
  {
    int fd = Dial(reads.port);
    SendAll(fd,
            "POST /up HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The body has not been sent yet, so the server can have nothing but the interim answer to
    // send. The exact comparison below would catch an early final answer.
    std::string interim = ReadAll(fd, "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    SendAll(fd, "hello");
    std::string out = ReadAll(fd, "[hello]");
    EXPECT_NE(out.find("POST /up a [hello]"), std::string::npos) << out;
    ::close(fd);
  }
  // A handler that never reads gets no "100 Continue" sent on its behalf: the answer comes
  // first, and the unread announced body ends the connection.
  {
    int fd = Dial(ignores.port);
    SendAll(fd, "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    std::string out = ReadAll(fd, "ignored /x");
    // The final status line has to be the very first thing sent; the five announced body bytes are
    // never written by this client.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    ::close(fd);
  }
  struct Case {
    std::string_view name;
    std::string requests;
    std::vector<std::string_view> want;  // the answers' bodies, in order
  };
  // Each case is one send on a fresh connection. In the last one the length of 3 takes "abc", so
  // "def" is parsed as the next request's first line and gets the 400.
  const Case cases[] = {
      // An unread body is drained, and the request after it is served.
      {"unread body then pipelined",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
       "GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"ignored /a", "ignored /b"}},
      {"unread chunked body then pipelined",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
       "GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"ignored /a", "ignored /b"}},
      // Bytes beyond the Content-Length are the next request: here a broken one.
      {"body longer than its length",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcdef\r\n\r\n",
       {"ignored /a", "400 Bad Request"}},
  };
  for (const Case& c : cases) {
    int fd = Dial(ignores.port, 3000);
    SendAll(fd, c.requests);
    std::string out = ReadAll(fd);
    ::close(fd);
    // The search resumes behind the previous match, so the bodies have to appear in the listed
    // order. When one is missing the position stays put, and the remaining ones are still checked.
    size_t at = 0;
    for (std::string_view body : c.want) {
      size_t p = out.find(body, at);
      EXPECT_NE(p, std::string::npos) << c.name << ": " << body << " in " << out;
      at = p == std::string::npos ? at : p + body.size();
    }
  }
}

TEST(Server, HeadAndSniffingAndPlainErrors) {
  // One handler covers three outcomes by path: an error answer, a status that allows no body, and
  // a short HTML body with neither type nor length set.
  TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL().Path == "/error") {
      co_await Error(w, "nope", 403);
      co_return;
    }
    if (r.URL().Path == "/nobody") {
      w.WriteHeader(204);
      co_return;
    }
    (void)co_await w.Write("<html><body>hi</body></html>");
  }));
  std::string head = RoundTrip(ts.port, "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // "<html><body>hi</body></html>" is 28 bytes. For HEAD the written bytes are held back all the
  // same, so that the length and the type match those of a GET, and are then dropped.
  EXPECT_NE(head.find("Content-Length: 28\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // no body
  std::string err =
      RoundTrip(ts.port, "GET /error HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(err.starts_with("HTTP/1.1 403 Forbidden\r\n")) << err;
  EXPECT_NE(err.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  // Error adds the line feed itself: the handler passed "nope".
  EXPECT_TRUE(err.ends_with("\r\n\r\nnope\n")) << err;
  std::string none =
      RoundTrip(ts.port, "GET /nobody HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(none.starts_with("HTTP/1.1 204 No Content\r\n")) << none;
  // A 204 must not carry a length, not even zero, although the handler wrote nothing and the body
  // is known to be empty.
  EXPECT_EQ(none.find("Content-Length"), std::string::npos) << none;
  // HTTP/1.0 needs no Host field, and the status line answers in the request's own version.
  std::string old = RoundTrip(ts.port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
}

TEST(Server, MalformedAndHostileRequests) {
  // The limits are small so that short requests can exceed them: the 4000-byte field and the
  // 4000-byte target are both past 2048 bytes.
  auto limits = [](Server& s) {
    s.MaxHeaderBytes = 2048;
    s.MaxHeaderCount = 20;
  };
  // The same answers whether the handler reads the body or not: a framing error is the
  // server's to answer, and it ends the connection.
  TestServer reads(Echo(), limits);
  TestServer ignores(HandlerFunc::New([](ResponseWriter& w, Request&) -> Task<void> {
                       (void)co_await w.Write("ignored the body");
                     }),
                     limits);
  // One broken request and the answer it must get. Leaving want empty also makes the loop below
  // end the client's side after sending.
  struct Case {
    std::string name;
    std::string request;
    std::string want;       // status line prefix; empty: the connection is closed without answer
    bool bodyRead = false;  // only with a handler that reads the body
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Thirty short fields come to 260 bytes, far below the 2048 allowed, so it is the count limit of
  // 20 that produces the 431 and not the size limit.
  std::string many;
  for (int i = 0; i < 30; i++) {
    many += "X-" + std::to_string(i) + ": v\r\n";
  }
  // Strings with a zero byte inside are built with an explicit length, since a plain literal would
  // end at that byte. The NUL case is 16 bytes of request line, 9 of Host, 10 of X-A and 2 for the
  // blank line, 37 together. Change the text and the number has to follow.
  const Case cases[] = {
      {"CL and TE",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"differing CL",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 "},
      {"CL list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 2\r\n\r\nab", "HTTP/1.1 400 "},
      {"negative CL", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunk overflow",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
       "HTTP/1.1 400 "},
      {"chunk without CRLF",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 "},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "HTTP/1.1 501 "},
      {"TE in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", "HTTP/1.1 400 "},
      {"space before colon", "GET / HTTP/1.1\r\nHost: a\r\nX-A : b\r\n\r\n", "HTTP/1.1 400 "},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX-A: b\0c\r\n\r\n", 37),
       "HTTP/1.1 400 "},
      {"no Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers"},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header"},
      {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/1.1x\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/2.0 line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version"},
      {"bad target", "GET %zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"line too large", "GET /" + std::string(4000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 431 "},
      {"too many fields", "GET / HTTP/1.1\r\nHost: a\r\n" + many + "\r\n", "HTTP/1.1 431 "},
      {"expect other", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\na",
       "HTTP/1.1 417 "},
      {"binary garbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15),
       "HTTP/1.1 400 "},
      {"truncated body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", "", true},
      // Chunked framing, strictly: what a lenient reader would take differently.
      {"size line ends in LF", chunked + "5\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"extension ends in LF", chunked + "5;a=b\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"0x size", chunked + "0x5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"negative size", chunked + "-5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"space after size", chunked + "5 \r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"size overflows", chunked + "fffffffffffffffff1\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"overlong extension", chunked + "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"data without CRLF", chunked + "5\r\nhelloX0\r\n\r\n", "HTTP/1.1 400 "},
      {"last chunk without CRLF", chunked + "0\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 "},
      {"trailer ends in LF", chunked + "0\r\nX-T: 1\n\r\n", "HTTP/1.1 400 "},
      {"Host port not digits", "GET / HTTP/1.1\r\nHost: host:80x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header"},
      {"Host port after IPv6", "GET / HTTP/1.1\r\nHost: [::1]:8a\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header"},
  };
  // Each case gets a connection of its own, because the error under test ends it. The servers are
  // shared by the whole table, so one bad request must not spoil the next.
  for (TestServer* ts : {&reads, &ignores}) {
    for (const auto& c : cases) {
      // A handler that ignores the body can answer 200 without noticing that it was cut short,
      // which the check for this case would reject.
      if (c.bodyRead && ts == &ignores) {
        continue;
      }
      int fd = Dial(ts->port, 2000);
      SendAll(fd, c.request);
      // Ending the client's side is what makes the body truncated: 3 of 10 bytes have come, and
      // without the end the server would go on waiting for the other 7.
      if (c.want.empty()) {
        ::shutdown(fd, SHUT_WR);
      }
      std::string out = ReadAll(fd);
      EXPECT_TRUE(ClosedByPeer(fd)) << c.name;
      ::close(fd);
      if (c.want.empty()) {
        EXPECT_EQ(out.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << out;
      } else {
        // Just the beginning is compared. "HTTP/1.1 400 " leaves the reason open, while the longer
        // entries pin its text as well.
        EXPECT_TRUE(out.starts_with(c.want)) << c.name << ": " << out;
        // Nothing may be served behind the error either. In "last chunk without CRLF" a complete
        // GET /next follows the broken framing, and an answer to it would show here.
        EXPECT_EQ(out.find("200 OK"), std::string::npos) << c.name << ": " << out;
      }
    }
  }
  // The server still serves after all of that.
  EXPECT_NE(RoundTrip(reads.port, "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                .find("GET /ok a []"),
            std::string::npos);
}

TEST(Server, TimeoutsFire) {
  // Both limits are 200 ms but cover different waits: for the rest of a head that has begun, and
  // for a new request after an answer.
  TestServer ts(Echo(), [](Server& s) {
    s.ReadHeaderTimeout = std::chrono::milliseconds(200);
    s.IdleTimeout = std::chrono::milliseconds(200);
  });
  // Slow headers: the connection is closed without an answer.
  int slow = Dial(ts.port, 3000);
  // The blank line that ends the head is left out, so the request stays unfinished.
  SendAll(slow, "GET / HTTP/1.1\r\nHost: a\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(slow));
  // The bound of 2 seconds is ten times the time-out, to leave room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::close(slow);
  // Idle between requests.
  int idle = Dial(ts.port, 3000);
  SendAll(idle, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string out = ReadAll(idle, "[]");
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  // The clock restarts once the answer has been read, because the idle time begins there and not
  // at the dial.
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(idle));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::close(idle);
}

// The idle time-outs of a worker's connections share one queue: each connection's counts from
// its own last answer, one served again while its first time-out was pending is not closed by
// it, and one that went away before its time-out leaves nothing behind that fires.
TEST(Server, IdleTimeoutsCountFromEachConnectionsLastAnswer) {
  // A single worker puts the three connections into the same queue. With 400 ms and the second
  // request on b at about 200 ms, a should close near 400 ms and b near 600 ms.
  TestServer ts(Echo(), [](Server& s) {
    s.Workers = 1;
    s.IdleTimeout = std::chrono::milliseconds(400);
  });
  auto get = [](int fd) {
    SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    return ReadAll(fd, "[]").find("200 OK") != std::string::npos;
  };
  // On an open connection with nothing to read, a non-blocking recv fails with EAGAIN. A closed
  // one returns 0 or another error. A byte that was waiting would be consumed and also give false,
  // so call this when no answer is due.
  auto open = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  int a = Dial(ts.port, 3000), b = Dial(ts.port, 3000), gone = Dial(ts.port, 3000);
  ASSERT_TRUE(get(a));
  ASSERT_TRUE(get(b));
  // This connection is answered and then closed by the client, which leaves the server with a
  // time-out pending for a connection that has gone away.
  ASSERT_TRUE(get(gone));
  ::close(gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(get(b));  // woken while its time-out is pending: the time-out moves on
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(a));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The point of the test: b's first time-out was due at about the same moment as a's, and the
  // request in between must have moved it.
  EXPECT_TRUE(open(b));
  EXPECT_TRUE(ClosedByPeer(b));
  // Measured from t0, taken just after b's second answer, b should last about 400 ms; 100 ms is a
  // loose lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  ::close(a);
  ::close(b);
}

// A context held past its request ends when the connection goes idle, and the next request on
// it has a live one that names the same connection.
TEST(Server, RequestAfterAnIdleSpellHasALiveContext) {
  // The handler fills these lists on a server thread and the test reads them on its own, hence the
  // lock.
  std::mutex mu;
  std::vector<base::Context> seen;
  std::vector<bool> endedAtStart;
  std::vector<uint64_t> ids;
  TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.Context());
      // Recorded inside the handler, since a context that is live at this point may have ended by
      // the time the test looks.
      endedAtStart.push_back(r.Context().Ended());
      const ConnPtr* c = r.Context().Value(ConnContextKey);
      // Zero stands for a context that names no connection, which is why the test insists on a
      // nonzero number before comparing the two.
      ids.push_back(c != nullptr ? (*c)->ID() : 0);
    }
    (void)co_await w.Write("ok");
  }));
  int fd = Dial(ts.port);
  for (int i = 0; i < 2; i++) {
    SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(ReadAll(fd, "ok").find("200 OK"), std::string::npos);
    // The pause lets the connection go idle, after the first answer so that the second request
    // finds it parked, and after the second so that the lists have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(endedAtStart[0]);
  EXPECT_FALSE(endedAtStart[1]);
  // The copy kept from the first request must have ended, although it was live when that handler
  // started.
  EXPECT_TRUE(seen[0].Ended());
  EXPECT_NE(ids[0], 0u);
  // Equal numbers show that both requests were served on one connection, so the fresh context did
  // not come from a new one.
  EXPECT_EQ(ids[0], ids[1]);
  seen.clear();  // they name the connection: not kept past the server
  ::close(fd);
}

// Whatever a handler keeps of its request's context past the request (the context, a child of
// it, its channel, a callback on it) sees it end once the answer is out, whether the next
// request follows at once or after an idle spell; that next request's context lives.
TEST(Server, ContextHeldPastItsRequestEnds) {
  // Room for whatever a case keeps; each case fills just the fields it needs. The flag is atomic
  // because the callback sets it outside the test's lock.
  struct Held {
    base::Context ctx;
    base::CancelFunc cancel;
    std::optional<base::Chan<base::Unit>> done;
    base::ContextRegistration reg;
    std::atomic<bool> ran{false};
  };
  // Being static, the key can be named in the lambdas below without a capture.
  static const base::ContextKey<int> kKey("held");
  struct Case {
    const char* name;
    std::function<void(const base::Context&, Held&)> keep;
    std::function<bool(Held&)> ended;
  };
  auto ctxEnded = [](Held& h) { return h.ctx.Ended(); };
  const Case cases[] = {
      {"context", [](const base::Context& c, Held& h) { h.ctx = c; }, ctxEnded},
      {"value child", [](const base::Context& c, Held& h) { h.ctx = base::WithValue(c, kKey, 1); },
       ctxEnded},
      {"cancel child",
       [](const base::Context& c, Held& h) { std::tie(h.ctx, h.cancel) = base::WithCancel(c); },
       ctxEnded},
      {"channel", [](const base::Context& c, Held& h) { h.done = c.Done(); },
       [](Held& h) {
         // RecvFor comes back empty both when the channel is closed and when the 1 ms runs out.
         // The flag tells them apart: an empty result without a time-out means the context has
         // ended.
         bool timedOut = false;
         return !h.done->RecvFor(std::chrono::milliseconds(1), &timedOut) && !timedOut;
       }},
      {"callback",
       [](const base::Context& c, Held& h) { h.reg = c.OnDone([&h] { h.ran = true; }); },
       [](Held& h) { return h.ran.load(); }},
  };
  // Five things to keep, with and without an idle spell, make ten runs, each with its own server.
  for (const Case& c : cases) {
    for (bool idle : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (idle ? ", after an idle spell" : ", pipelined"));
      // Declared before the server so that it is destroyed after it: the handler writes into it,
      // and the callback case stores its address.
      Held held;
      std::mutex mu;
      std::vector<bool> liveAtStart;
      TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
        {
          std::lock_guard lock(mu);
          liveAtStart.push_back(!r.Context().Ended() && r.Context().Value(ConnContextKey));
          // Only the first request keeps something. The second is there to show that a live
          // context follows the one that must end.
          if (liveAtStart.size() == 1) {
            c.keep(r.Context(), held);
          }
        }
        (void)co_await w.Write("ok");
      }));
      int fd = Dial(ts.port);
      const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
      if (idle) {
        SendAll(fd, req);
        EXPECT_NE(ReadAll(fd, "ok").find("200 OK"), std::string::npos);
        // The spell between the two requests lets the connection go idle before the second is
        // sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SendAll(fd, req);
        EXPECT_NE(ReadAll(fd, "ok").find("200 OK"), std::string::npos);
      } else {
        // Both requests leave in one send, so the second can follow without an idle spell in
        // between.
        SendAll(fd, req + req);
        EXPECT_NE(ReadAll(fd, "ok", 2).find("200 OK"), std::string::npos);
      }
      bool sawEnd = false;
      // The client may read "ok" before the server has ended the request's context, so the end is
      // polled for, up to 200 times with 5 ms between tries.
      for (int i = 0; i < 200 && !sawEnd; i++) {
        {
          std::lock_guard lock(mu);
          sawEnd = c.ended(held);
        }
        if (!sawEnd) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      EXPECT_TRUE(sawEnd);
      {
        std::lock_guard lock(mu);
        // Exactly two requests ran, and each found its context live and naming a connection.
        EXPECT_EQ(liveAtStart, (std::vector<bool>{true, true}));
        held.ctx = base::Context();  // it names the connection
        held.cancel = nullptr;
      }
      ::close(fd);
    }
  }
}

TEST(Server, GracefulShutdownFinishesSlowResponseAndRefusesNewConnections) {
  std::atomic<bool> started{false};
  auto ts =
      std::make_unique<TestServer>(HandlerFunc::New([&](ResponseWriter& w, Request&) -> Task<void> {
        // Tells the test that the request is in progress; a shutdown begun earlier might find
        // nothing to wait for.
        started = true;
        co_await Sleep(std::chrono::milliseconds(400));
        (void)co_await w.Write("slow done");
      }));
  int fd = Dial(ts->port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // This connection is made before the shutdown and sends nothing, so there is no answer to wait
  // for on it.
  int idleFd = Dial(ts->port);  // an idle connection is closed at once
  while (!started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Five seconds is far more than the handler's 400 ms, so the shutdown should end because the
  // work is done and not because its deadline passed.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::Status st;
  // Shutdown blocks until the slow answer is out, so it runs on a thread of its own while the test
  // probes the server. st and ctx are used by reference and must stay alive until the join.
  std::thread stopper([&] { st = ts->server.Shutdown(ctx); });
  // After 100 ms the shutdown has begun and the handler, which takes 400 ms, has not finished. The
  // next two checks rely on falling into that gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Dial(ts->port, 500), -1);  // the listener is closed
  EXPECT_TRUE(ClosedByPeer(idleFd));
  std::string out = ReadAll(fd);
  EXPECT_NE(out.find("slow done"), std::string::npos) << out;
  // The client asked for nothing of the kind: the writer adds the field when it builds the head
  // and finds the server shutting down.
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  // st is written by the other thread, so it may be read only after the join.
  stopper.join();
  EXPECT_TRUE(st) << st.error().Message();
  cancel();
  ::close(fd);
  ::close(idleFd);
  ts.reset();
}

// A client with a small receive window makes most large writes fill the socket: what the
// socket cannot take at once is kept by the writer and goes out before anything written after
// it, whether the next step is a write, a question for room, a flush or the answer's end.
TEST(Server, LargeWritesToASlowClientArriveWholeAndInOrder) {
  // The letter depends on the position in the whole body. Steps of 7 run through all 26 letters,
  // and the extra shift every 5000 bytes breaks the repetition, so lost, doubled or swapped pieces
  // show. Position 0 gives 'a', 1 gives 'h' and 5000 gives 'f', where it would be 'e' without the
  // shift.
  auto byteAt = [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 5000) % 26); };
  // Small and large writes alternate, so that little ones follow big ones the socket may not have
  // taken whole. One round is 150137 bytes and six are 900822. The sizes 1 and 9000 also select
  // the extra step in the handler below.
  constexpr size_t kSizes[] = {100, 40000, 3000, 9000, 1, 65536, 2500, 30000};
  size_t total = 0;
  for (int round = 0; round < 6; round++) {
    for (size_t n : kSizes) {
      total += n;
    }
  }
  for (bool chunked : {false, true}) {
    TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request&) -> Task<void> {
                    // With the length declared the body goes out as it is; without it the writer
                    // falls back to chunks. Both paths have to keep the unsent rest in order.
                    if (!chunked) {
                      w.Header().Set("Content-Length", std::to_string(total));
                    }
                    // Counts across pieces and rounds, so that byteAt sees positions in the whole
                    // body.
                    size_t at = 0;
                    for (int round = 0; round < 6; round++) {
                      for (size_t n : kSizes) {
                        // A new buffer for each write: it is gone once the pass ends, so whatever
                        // the socket did not take must have been copied or sent by the time Write
                        // returns.
                        std::string piece(n, 0);
                        for (size_t i = 0; i < n; i++) {
                          piece[i] = byteAt(at + i);
                        }
                        at += n;
                        // A failed write ends the handler, and the shortfall then shows in the
                        // size check on the client's side.
                        if (!co_await w.Write(piece)) {
                          co_return;
                        }
                        // The one-byte piece is followed by a flush and the 9000-byte piece by a
                        // wait for room, so each of them meets leftovers of earlier writes.
                        if (n == 1) {
                          (void)co_await w.AsFlusher()->Flush();
                        } else if (n == 9000) {
                          (void)co_await w.AsRoomWaiter()->WaitRoom();
                        }
                      }
                    }
                  }),
                  {},
                  [](ListenerPtr l) { return std::make_shared<SmallSendBuffer>(std::move(l)); });
    // The socket is set up by hand because the receive buffer has to be small before connect: the
    // window is settled during the handshake.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Ten seconds without data end a read, so a server that stalls fails the test instead of
    // hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ts.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string out = ReadAll(fd);
    ::close(fd);
    size_t head = out.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    std::string body;
    if (!chunked) {
      body = out.substr(head + 4);
    } else {
      ASSERT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos);
      // Undoes the chunked framing: a hex size line, that many bytes, then CRLF. For a chunk of
      // 40000 bytes the line is "9c40", the data starts 2 bytes behind its end, and the next size
      // line follows 40000 + 2 bytes after that. Size 0 ends the body.
      for (size_t p = head + 4;;) {
        size_t eol = out.find("\r\n", p);
        ASSERT_NE(eol, std::string::npos);
        size_t n = std::stoul(out.substr(p, eol - p), nullptr, 16);
        if (n == 0) {
          break;
        }
        // append would quietly take fewer bytes if the chunk ran past the end of the answer, so
        // the chunk and its CRLF are checked to be there first.
        ASSERT_LE(eol + 2 + n + 2, out.size());
        body.append(out, eol + 2, n);
        p = eol + 2 + n + 2;
      }
    }
    ASSERT_EQ(body.size(), total) << "chunked " << chunked;
    // Stops at the first wrong byte, so a failure reports its position; reaching total means that
    // every byte matched.
    size_t bad = 0;
    while (bad < total && body[bad] == byteAt(bad)) {
      bad++;
    }
    EXPECT_EQ(bad, total) << "first wrong byte, chunked " << chunked;
  }
}

// A write that completes the body its header declared goes out at once, with the head, in one
// gathered write from the handler's bytes. What the socket does not take of it is kept or
// waited for: the handler has its buffer back when the write returns, and may overwrite it.
TEST(Server, WholeBodyWrittenWithItsHeadArrivesIntactWhateverTheSocketTakes) {
  auto byteAt = [](size_t i) { return static_cast<char>('a' + i % 23); };
  // The sizes climb from 1000 to 300000 bytes to spread over what a small send buffer can do with
  // one write: take it whole, leave a rest small enough to copy, or leave so much that the writer
  // has to wait.
  for (size_t size : {size_t{1000}, size_t{12000}, size_t{20000}, size_t{28000}, size_t{300000}}) {
    std::atomic<bool> returned{false};
    TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request&) -> Task<void> {
                    std::string body(size, 0);
                    for (size_t i = 0; i < size; i++) {
                      body[i] = byteAt(i);
                    }
                    // The type is needed as well as the length. With both set and no request body
                    // left to read, the write counts as completing the answer and goes out from
                    // this buffer; without the type the writer would still have to sniff.
                    w.Header().Set("Content-Type", "text/plain");
                    w.Header().Set("Content-Length", std::to_string(size));
                    auto n = co_await w.Write(body);
                    EXPECT_TRUE(n && *n == size) << size;
                    // byteAt yields 'a' to 'w', so an 'X' is wrong at any position: a byte taken
                    // from this buffer after Write returned cannot go unnoticed.
                    std::fill(body.begin(), body.end(), 'X');
                    returned = true;
                  }),
                  {},
                  [](ListenerPtr l) { return std::make_shared<SmallSendBuffer>(std::move(l)); });
    int fd = Dial(ts.port, 10000, 4096);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // Nothing is read until the write has returned, when it can without a reader.
    for (int i = 0; i < 50 && !returned; i++) {
      // At most 500 ms in all. A write too large to finish without a reader leaves the flag false,
      // and reading begins anyway.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = ReadAll(fd);
    ::close(fd);
    size_t head = out.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << size;
    EXPECT_NE(out.substr(0, head).find("Content-Length: " + std::to_string(size)),
              std::string::npos);
    // Skips the four bytes of the blank line that ends the head.
    std::string body = out.substr(head + 4);
    ASSERT_EQ(body.size(), size);
    size_t bad = 0;
    while (bad < size && body[bad] == byteAt(bad)) {
      bad++;
    }
    EXPECT_EQ(bad, size) << "first wrong byte of " << size;
  }
}

TEST(Server, ShutdownDeadlineReturnsContextError) {
  // The handler needs 1500 ms, while the shutdown starts after about 100 ms and may take 100 ms,
  // so the deadline passes first.
  TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request&) -> Task<void> {
    co_await Sleep(std::chrono::milliseconds(1500));
    (void)co_await w.Write("late");
  }));
  int fd = Dial(ts.port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto st = ts.server.Shutdown(ctx);
  // Fatal on success, because the next line reads the error.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  cancel();
  ::close(fd);
}

// What an accepted socket's options are when the listener's stages are done with it.
class OptionsSeen final : public TestStage {
 public:
  // Zero is the value that fails the checks, so an option that could not be read does not pass for
  // one that was set.
  struct Options {
    int keepAlive = 0, idle = 0, interval = 0, noDelay = 0;
  };
  using TestStage::TestStage;
  // The base class goes first, so that options given to this very socket are already in place when
  // they are read.
  void OnAccept(int fd) const override {
    TestStage::OnAccept(fd);
    Options o;
    // Shared by the four calls below: each option is an int, so the length they write back stays
    // the same.
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepAlive, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.idle, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.interval, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &o.noDelay, &len);
    std::lock_guard lock(mu_);
    seen_.push_back(o);
  }
  // Hands out a copy made under the lock, so the caller can walk it while connections are still
  // being accepted.
  std::vector<Options> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Both members are mutable because OnAccept is const and still has to record what it saw.
  mutable std::mutex mu_;
  mutable std::vector<Options> seen_;
};

// The listening socket holds the options that accepted sockets copy; the connections that were
// already queued when they were set get them one by one.
TEST(Server, AcceptedSocketsHaveKeepAliveAndNoDelay) {
  std::vector<int> fds;
  std::shared_ptr<OptionsSeen> seen;
  TestServer ts(Echo(), {}, [&](ListenerPtr l) {
    // The port is taken from the listener itself, since this runs while ts is still being
    // constructed. Searching for the last colon also copes with addresses that have colons of
    // their own.
    int port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    for (int i = 0; i < 3; i++) {
      fds.push_back(Dial(port));  // queued before the listener's options
    }
    // The test keeps a reference of its own to the stage, next to the server's, to read the
    // results later.
    seen =
        std::make_shared<OptionsSeen>(KeepAliveListener(std::move(l), std::chrono::seconds(180)));
    return seen;
  });
  // More than the connections that may be given the options one by one.
  for (int i = 0; i < 60; i++) {
    fds.push_back(Dial(ts.port));
  }
  // A dial can succeed before the server has accepted the connection, so the test waits, up to 5
  // seconds, until all 63 have been recorded.
  for (int i = 0; i < 500 && seen->Seen().size() < fds.size(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto got = seen->Seen();
  // The sizes must agree before the loop can speak for every connection, the three early ones
  // included.
  ASSERT_EQ(got.size(), fds.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NE(got[i].keepAlive, 0) << i;
    // The 180 seconds given to KeepAliveListener serve both as the idle time before the first
    // probe and as the interval between probes.
    EXPECT_EQ(got[i].idle, 180) << i;
    EXPECT_EQ(got[i].interval, 180) << i;
    EXPECT_NE(got[i].noDelay, 0) << i;
  }
  for (int fd : fds) {
    ::close(fd);
  }
}

TEST(Server, ProxyProtocolTrustedAndUntrusted) {
  // The same bytes are sent in both rounds. What changes is the answer of the callback that says
  // whether the peer may name another client.
  for (bool trust : {true, false}) {
    TestServer ts(Echo(), {}, [trust](ListenerPtr l) {
      return ProxyProtocolListener(KeepAliveListener(std::move(l), std::chrono::seconds(180)),
                                   {[trust](const NetAddr& peer) -> base::Result<bool> {
                                     // The decision rests on the peer's real address and not on
                                     // what the header claims.
                                     return trust && peer.IP == "127.0.0.1";
                                   }});
    });
    std::string out = RoundTrip(ts.port,
                                "PROXY TCP4 192.0.2.7 127.0.0.1 4567 80\r\n"
                                "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    if (trust) {
      EXPECT_NE(out.find("X-Remote: 192.0.2.7:4567\r\n"), std::string::npos) << out;
    } else {
      // The port of the real connection is not known here, so the check stops at the colon.
      EXPECT_NE(out.find("X-Remote: 127.0.0.1:"), std::string::npos) << out;
      EXPECT_EQ(out.find("192.0.2.7"), std::string::npos) << out;
    }
    // Checked in both rounds: an untrusted header is ignored but still consumed, or the request
    // behind it would not be understood.
    EXPECT_NE(out.find("GET / a []"), std::string::npos) << out;
    // No header: untouched. A malformed one: closed.
    std::string plain =
        RoundTrip(ts.port, "GET /p HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(plain.find("GET /p a []"), std::string::npos) << plain;
    // 300 is no valid part of an IPv4 address. The connection ends without an answer, even for the
    // peer that is not trusted.
    std::string bad = RoundTrip(
        ts.port, "PROXY TCP4 300.0.0.1 127.0.0.1 1 2\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(bad, "");
  }
}

// A hijacked connection as its handler took it over, watched from the test's thread.
struct HijackWatch {
  std::mutex mu;
  // Weak, so that watching the connection does not keep alive what the test expects to be
  // released.
  std::weak_ptr<Conn> identity;
  void Set(const ConnPtr& c) {
    std::lock_guard lock(mu);
    identity = c;
  }
  bool Taken() {
    std::lock_guard lock(mu);
    return identity.lock() != nullptr;
  }
  // Also true before Set has been called, since an empty weak pointer counts as expired. Make sure
  // the handler has taken the connection before trusting this.
  bool Released() {
    std::lock_guard lock(mu);
    return identity.expired();
  }
};

TEST(Server, HijackIsReportedAndHandsOverBufferedBytes) {
  StateLog log;
  Server* srv = nullptr;
  HijackWatch watch;
  TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
                  auto h = co_await w.AsHijacker()->Hijack();
                  if (!h) {
                    co_return;
                  }
                  watch.Set(h->Identity);
                  // Bytes the server read along with the head are no longer in the socket, so they
                  // have to come first, before anything read from the connection.
                  std::string got = h->Buffered;
                  char buf[64];
                  // Works however the five bytes are split: with "hel" already buffered, one read
                  // of "lo" completes them. A failed read ends the loop, and the short text then
                  // fails the comparison in the test.
                  while (got.size() < 5) {
                    auto n = co_await h->Conn->ReadSome(buf);
                    if (!n) {
                      break;
                    }
                    got.append(buf, *n);
                  }
                  (void)co_await h->Conn->Write("raw:" + got);
                  h->Conn->Close();
                  // After the hijack the end is the handler's to report; the expected list of
                  // states below depends on this call. Value returns a pointer to the stored
                  // server pointer, and [0] follows it.
                  r.Context().Value(ServerContextKey)[0]->ReportConnState(h->Identity,
                                                                          ConnState::Closed);
                }),
                [&](Server& s) {
                  s.ConnState = log.Hook();
                  srv = &s;
                });
  int fd = Dial(ts.port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\nhel");
  // The pause separates the two sends, so that the first part can arrive with the head and the
  // second has to be read from the hijacked connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SendAll(fd, "lo");
  EXPECT_EQ(ReadAll(fd), "raw:hello");
  ::close(fd);
  for (int i = 0; i < 100 && log.Get().back() != "closed"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The whole list is compared: a hijacked connection must not pass through idle, and closed is
  // reported once.
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"new", "active", "hijacked", "closed"}));
  // A hijacked connection is released too once its handler is done with it.
  for (int i = 0; i < 500 && !watch.Released(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watch.Released());
}

TEST(Server, StoppedServerReleasesConnectionStillHijacked) {
  // The watch and the socket live outside the block below, because they are used after the server
  // has been destroyed at its end.
  HijackWatch watch;
  int fd = -1;
  {
    TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request& /*r*/) -> Task<void> {
      auto h = co_await w.AsHijacker()->Hijack();
      if (!h) {
        co_return;
      }
      watch.Set(h->Identity);
      char buf[64];
      // The client sends nothing more and stays connected, so this handler is still suspended in
      // the read when the server goes.
      while (co_await h->Conn->ReadSome(buf)) {
      }
    }));
    fd = Dial(ts.port);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // Without this wait the final check could pass because no connection had been taken yet.
    for (int i = 0; i < 500 && !watch.Taken(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The server went while its handler still relayed: the stopped workers drop the connection.
  EXPECT_TRUE(watch.Released());
  ::close(fd);
}

// The handler's first wait is the flush inside Hijack: the hijack must not then wait for the
// client, which says nothing until the server speaks.
TEST(Server, HijackAfterInformationalAnswerDoesNotWaitForTheClient) {
  TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request&) -> Task<void> {
    // An informational status is put straight into the output and does not count as the answer's
    // header. Hijack therefore has no head to build and just flushes these bytes.
    w.WriteHeader(103);
    auto h = co_await w.AsHijacker()->Hijack();
    if (!h) {
      co_return;
    }
    (void)co_await h->Conn->Write("server first");
    h->Conn->Close();
  }));
  int fd = Dial(ts.port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The client sends nothing after its request, so a hijack that waited for more input would leave
  // this read without its marker.
  std::string got = ReadAll(fd, "server first");
  EXPECT_NE(got.find("HTTP/1.1 103 Early Hints\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("server first"), std::string::npos) << got;
  ::close(fd);
}

TEST(Server, ClientGoneCancelsRequestContext) {
  std::atomic<bool> canceled{false};
  TestServer ts(HandlerFunc::New([&](ResponseWriter& /*w*/, Request& r) -> Task<void> {
    // The handler touches neither body nor answer, so it can learn of the client's leaving from
    // the context alone. It gives up after about 2 seconds, and the flag then stays false.
    for (int i = 0; i < 200 && !r.Context().Ended(); i++) {
      co_await Sleep(std::chrono::milliseconds(10));
    }
    canceled = r.Context().Ended();
  }));
  int fd = Dial(ts.port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // Gives the handler time to start, so that the close meets a request in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(fd);
  // Three seconds, longer than the handler's own limit of two, so the flag has its final value by
  // the end.
  for (int i = 0; i < 300 && !canceled; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(canceled);
}

TEST(Server, ClosedConnectionsAreReleased) {
  std::mutex mu;
  // Weak references again: the list records each connection without prolonging its life.
  std::vector<std::weak_ptr<Conn>> conns;
  TestServer ts(Echo(), [&](Server& s) {
    s.ConnState = [&](const ConnPtr& c, ConnState st) {
      // New is the state a connection starts in, so each one enters the list once.
      if (st == ConnState::New) {
        std::lock_guard lock(mu);
        conns.push_back(c);
      }
    };
  });
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(RoundTrip(ts.port, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                  .find("200 OK"),
              std::string::npos);
  }
  // The request's context names its connection: a connection must not keep itself alive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto live = [&] {
    std::lock_guard lock(mu);
    return std::count_if(conns.begin(), conns.end(), [](const auto& w) { return !w.expired(); });
  };
  // The answer arrives before the server has let go of the connection, so the count is given up to
  // 5 seconds to reach zero.
  while (live() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live(), 0);
  std::lock_guard lock(mu);
  // Shows that the zero above stands for three released connections and not for an empty list.
  EXPECT_EQ(conns.size(), 3u);
}

// An idle connection gives its request state back to its worker, and the next connection
// served there takes it: nothing of one connection's request may show in another's, each
// answer goes to its own client, and the spare state keeps no connection alive.
TEST(Server, IdleConnectionsHandOnTheirRequestState) {
  std::mutex mu;
  std::vector<std::weak_ptr<Conn>> conns;
  TestServer ts(Echo(), [&](Server& s) {
    // With one worker both connections draw on the same spare request state, which is what could
    // carry something from one to the other.
    s.Workers = 1;
    s.ConnState = [&](const ConnPtr& c, ConnState st) {
      if (st == ConnState::New) {
        std::lock_guard lock(mu);
        conns.push_back(c);
      }
    };
  });
  int a = Dial(ts.port);
  // The first request fills as much of the state as it can, with a chunked body and a trailer, so
  // that there is something to leak.
  SendAll(a,
          "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n0\r\nX-In: from-a\r\n\r\n");
  std::string first = ReadAll(a, "]");
  EXPECT_NE(first.find("POST /a a [abc] T:X-In=from-a"), std::string::npos) << first;
  int b = Dial(ts.port);
  // The two connections take turns, so each request may get the state the other one has just given
  // back. A "T:" in an answer would be the trailer of the first request showing through.
  for (int i = 0; i < 3; i++) {
    SendAll(b, "GET /b HTTP/1.1\r\nHost: b\r\n\r\n");
    std::string got = ReadAll(b, "]");
    EXPECT_NE(got.find("GET /b b []"), std::string::npos) << got;
    EXPECT_EQ(got.find("T:"), std::string::npos) << got;
    SendAll(a, "GET /a2 HTTP/1.1\r\nHost: a\r\n\r\n");
    got = ReadAll(a, "]");
    EXPECT_NE(got.find("GET /a2 a []"), std::string::npos) << got;
    EXPECT_EQ(got.find("T:"), std::string::npos) << got;
  }
  // The client's own address on b is what the server sees as the remote one. Comparing the port
  // proves that the answer names this connection and not a.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&local), &len);
  SendAll(b, "GET /b HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  std::string last = ReadAll(b);
  EXPECT_NE(last.find("X-Remote: 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\r\n"),
            std::string::npos)
      << last;
  ::close(a);
  ::close(b);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto live = [&] {
    std::lock_guard lock(mu);
    return std::count_if(conns.begin(), conns.end(), [](const auto& w) { return !w.expired(); });
  };
  while (live() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live(), 0);
}

TEST(ProxyHeader, Parse) {
  // The result is an error for malformed input; otherwise it holds the parsed header and the
  // number of bytes it took.
  auto h = ParseProxyHeaderV1("PROXY TCP6 2001:db8::1 ::1 65535 443\r\nGET");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->first);
  // "PROXY TCP6 2001:db8::1 ::1 65535 443" is 36 bytes and CRLF makes 38. The "GET" behind it
  // belongs to the request and is not counted.
  EXPECT_EQ(h->second, 38u);
  EXPECT_EQ(h->first->Source.String(), "[2001:db8::1]:65535");
  // A good beginning that lacks its line end is not an error: 0 bytes consumed tells the caller to
  // read on and try again.
  EXPECT_EQ(ParseProxyHeaderV1("PROXY TCP4 1.2.3.4")->second, 0u);  // needs more
  EXPECT_TRUE(ParseProxyHeaderV1("PROXY UNKNOWN\r\n")->first->Local);
  // Each line breaks one rule: a port above 65535, IPv6 addresses under TCP4, a port with a
  // leading zero, a doubled space, a line end without CR, and a line that does not begin with
  // PROXY.
  for (std::string_view bad :
       {"PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\r\n", "PROXY TCP4 ::1 ::1 1 2\r\n",
        "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", "PROXY  TCP4\r\n",
        "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "GET / HTTP/1.1\r\n"}) {
    EXPECT_FALSE(ParseProxyHeaderV1(bad)) << bad;
  }
}

TEST(Listen, AddressInUse) {
  // Port 0 lets the system choose a free port, and Addr then names the one it chose. The first
  // listener stays open to the end of the test, so the second attempt finds that port taken.
  auto a = Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = Listen((*a)->Addr());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "listen tcp " + (*a)->Addr() + ": bind: address already in use");
}

}  // namespace
}  // namespace http
