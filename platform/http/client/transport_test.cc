/*
 * Runs the transport against scripted servers on loopback sockets and checks both what the caller
 * gets and what went over the wire. The usual path is a backend coroutine that plays the server's
 * part, an IOThread that runs the client's coroutine while the test waits, and a Transport from
 * NewTransport. The number of connections the backend accepted shows whether the pool reused,
 * dropped or replaced one. Lambdas here capture locals by reference, so a backend, promise or
 * counter has to outlive the coroutines that use it.
 */
#include "platform/http/client/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace http {
namespace {

using httptest::BackendConn;
using httptest::Fetch;
using httptest::IOThread;
using httptest::NewRequest;
using namespace std::chrono_literals;

// A failed construction is reported through EXPECT, which does not stop the function; the
// dereference below relies on the options being ones New accepts.
std::shared_ptr<Transport> NewTransport(TransportOptions o = {}) {
  auto t = Transport::New(std::move(o));
  EXPECT_TRUE(t) << t.error().Message();
  return *t;
}

// Answers each request with a fixed text; `close` closes after the first answer without saying
// so (a server dropping an idle keep-alive connection).
Task<void> Answer(BackendConn& c, std::string_view response) {
  // The loop serves one connection for as long as the client keeps it, and ends when a read or a
  // write fails. `response` is a view held across suspensions, so its text must outlive the
  // coroutine, as a string literal does.
  while (true) {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    if (!co_await c.Write(response)) {
      co_return;
    }
  }
}

// Three requests run strictly one after another, each body read to its end before the next begins.
// That lets the connection go back to the pool in between, so the backend must count one
// connection.
TEST(Transport, KeepAliveReuseAndExactRequestBytes) {
  httptest::Backend backend([](BackendConn& c) {
    return Answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Reply: 1\r\n\r\nhello");
  });
  IOThread io;
  auto t = NewTransport();
  std::vector<GotConnInfo> got;
  for (int i = 0; i < 3; i++) {
    Request req = NewRequest("GET", backend.URL() + "/a%2Fb?x=1");
    req.Header.Add("X-Custom", "v");
    ClientTrace trace;
    // Called once per exchange with the connection chosen for it; three entries in `got` at the
    // end prove that no exchange asked twice.
    trace.GotConn = [&got](const GotConnInfo& info) { got.push_back(info); };
    req.SetContext(WithClientTrace(req.Context(), trace));
    auto f = io.Run(Fetch(*t, req));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Res.StatusCode, 200);
    EXPECT_EQ(f->Res.Status, "200 OK");
    EXPECT_EQ(f->Res.Proto, "HTTP/1.1");
    EXPECT_EQ(f->Res.ContentLength, 5);
    EXPECT_EQ(f->Res.Header.Get("X-Reply"), "1");
    EXPECT_EQ(f->Body, "hello");
  }
  EXPECT_EQ(backend.Connections(), 1);
  ASSERT_EQ(got.size(), 3u);
  // The first exchange has to dial; the later ones find the connection idle in the pool.
  EXPECT_FALSE(got[0].Reused);
  EXPECT_TRUE(got[1].Reused);
  EXPECT_TRUE(got[2].WasIdle);
  EXPECT_EQ(got[0].RemoteAddr, backend.Addr());
}

// The read buffer is the worker's, lent while it holds bytes: a head too large for it, a
// chunked body and a body read straight into the caller's buffer all give it back, and the
// connection idles in the pool holding none.
TEST(Transport, PooledConnectionsGiveTheirReadBufferBack) {
  // 40 KiB serves both as a header value, which makes the head outgrow the buffer lent at first,
  // and as a plain body of known length.
  const std::string big(40 << 10, 'v');
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    while (auto r = co_await c.ReadRequest()) {
      std::string out;
      if (r->Target == "/big") {
        out = "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok";
      } else if (r->Target == "/chunked") {
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
      } else {
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
      }
      if (!co_await c.Write(out)) {
        co_return;
      }
    }
  });
  IOThread io;
  auto t = NewTransport();
  // The count is compared with its value before the first request, so the test depends on the
  // difference and not on zero.
  int64_t before = BufferStats().lent;
  // "/big" comes twice: the second time it has to grow a buffer on a connection that has already
  // given buffers back after three other answers.
  for (std::string path : {"/big", "/chunked", "/length", "/big"}) {
    auto f = io.Run(Fetch(*t, NewRequest("GET", backend.URL() + path)));
    ASSERT_TRUE(f) << path << ": " << f.error().Message();
    // The bodies are "ok" with 2 bytes, "abc" with 3, and 40960 bytes for "/length".
    EXPECT_EQ(f->Body.size(), path == "/big" ? 2u : path == "/chunked" ? 3u : big.size()) << path;
    EXPECT_EQ(BufferStats().lent, before) << path;
  }
  // One connection for four answers means that the buffers came back from a connection that stayed
  // in the pool, not from one that was closed.
  EXPECT_EQ(backend.Connections(), 1);
}

// An exchange waiting for its answer holds no read buffer, on a new connection as on a pooled
// one; and the answer's head is read without taking much of the body behind it: what waits for
// the body's reader in the connection's buffer is a head read's worth, the rest stays in the
// socket (a client that does not take the body then holds little of it).
TEST(Transport, AnExchangeHoldsNoBufferUntilItsAnswerComesAndItsHeadReadLeavesTheBody) {
  constexpr size_t kBody = 256 << 10;
  // `asked` counts the requests the backend has read and `answer` the ones it may reply to.
  // Request n is held until `answer` reaches n, which lets the test look at the client while it
  // waits.
  std::atomic<int> asked{0}, answer{0};
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (auto r = co_await c.ReadRequest()) {
      const int n = ++asked;
      // Waiting on a timer suspends only this coroutine; blocking here would hold up the thread
      // the backend runs on.
      while (answer.load() < n) {
        timer.expires_after(2ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      std::string out = base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", kBody);
      out.append(kBody, 'b');
      if (!co_await c.Write(out)) {
        co_return;
      }
    }
  });
  IOThread io;
  auto t = NewTransport();
  const int64_t before = BufferStats().lent;
  // Round 1 dials and round 2 takes the pooled connection, whose read was already pending while it
  // idled. Both ways of waiting must hold no buffer.
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round == 1 ? "new connection" : "pooled connection");
    std::promise<base::Result<size_t>> done;  // the bytes held past the head, once it is in
    std::atomic<size_t> read{0};
    io.Spawn([&]() -> Task<void> {
      auto res = co_await t->RoundTrip(NewRequest("GET", backend.URL()));
      if (!res) {
        done.set_value(res.error());
        co_return;
      }
      // What is lent right after the head is what the head's read brought in beyond the head
      // itself.
      const size_t held = res->Body->Lend(kBody).bytes.size();
      std::string buf(64 << 10, 0);
      // Counting starts with the lent bytes, so the sum reaches kBody only if Read goes on behind
      // them without repeating or losing any.
      size_t got = held;
      while (true) {
        auto n = co_await res->Body->Read(std::span(buf.data(), buf.size()));
        // End of stream and failure both end the loop; a body cut short shows up in the byte count
        // checked below.
        if (!n) {
          break;
        }
        got += *n;
      }
      // Stored before the promise is fulfilled, because the test's thread reads it as soon as it
      // has the value.
      read = got;
      (void)res->Body->Close();
      // This has to be the last use of the captured locals: the waiting thread leaves the round
      // after it, and they are destroyed.
      done.set_value(held);
    });
    // Gives the request up to about a second to arrive, 500 looks 2 ms apart, so that a lost
    // request fails the assertion below and does not hang the test.
    for (int i = 0; i < 500 && asked.load() < round; i++) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(asked.load(), round);
    std::this_thread::sleep_for(30ms);  // the exchange waits for its answer
    // The request is with the server and the answer is still held back, so a buffer counted here
    // would be one held merely for waiting.
    EXPECT_EQ(BufferStats().lent - before, 0);
    // Lets the backend answer this round; the next request stays blocked until the value rises
    // again.
    answer = round;
    auto held = done.get_future().get();
    ASSERT_TRUE(held) << held.error().Message();
    // Less than 4096 of the 262144 body bytes may have come along with the head.
    EXPECT_LT(*held, size_t(4 << 10));
    EXPECT_EQ(read.load(), kBody);
  }
  EXPECT_EQ(backend.Connections(), 1);
}

// Compares the whole request as text, so a header added by the transport, such as a User-Agent or
// Accept-Encoding, would fail the test. Host is the one line there that the caller did not add.
TEST(Transport, AddsNothingTheCallerDidNotAsk) {
  std::string raw;
  std::mutex mu;
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    {
      // The handler writes `raw` while the test's thread waits elsewhere, so both sides take the
      // mutex.
      std::lock_guard lock(mu);
      raw = c.Raw();
    }
    co_await c.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  IOThread io;
  auto t = NewTransport();
  Request req = NewRequest("GET", backend.URL() + "/a%2Fb?x=1");
  req.Header.Add("X-Custom", "v");
  // Added in lower case but expected as "X-Multi": the two spellings fall under one name, and the
  // values stay separate lines in the order they were added.
  req.Header.Add("x-multi", "1");
  req.Header.Add("X-Multi", "2");
  auto f = io.Run(Fetch(*t, req));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Res.StatusCode, 204);
  // A 204 answer cannot have a body, so its length is known to be 0 although the server sent no
  // Content-Length.
  EXPECT_EQ(f->Res.ContentLength, 0);
  std::lock_guard lock(mu);
  // "%%" is Sprintf's way to write one percent sign: the path must go out as /a%2Fb, neither
  // decoded to a slash nor escaped a second time.
  EXPECT_EQ(raw, base::Sprintf("GET /a%%2Fb?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Custom: "
                               "v\r\nX-Multi: 1\r\nX-Multi: 2\r\n\r\n",
                               backend.Port()));
}

// Sends four requests over one connection, one for each way a body can be framed. A wrongly framed
// body would leave the server reading the next request from the wrong place, so the later checks
// cover the earlier requests too.
TEST(Transport, RequestBodiesKnownLengthEmptyAndChunkedWithTrailers) {
  httptest::SimpleBackend backend(200, "done");
  IOThread io;
  auto t = NewTransport();

  auto post = NewRequest("POST", backend.server.URL() + "/k", "0123456789");
  ASSERT_TRUE(io.Run(Fetch(*t, post)));

  // A PUT without a body still announces Content-Length: 0, which tells the server that nothing
  // follows.
  auto empty = NewRequest("PUT", backend.server.URL() + "/e");
  ASSERT_TRUE(io.Run(Fetch(*t, empty)));

  // Unknown length (0 with a body) that turns out empty is sent as empty.
  auto unknownEmpty = NewRequest("POST", backend.server.URL() + "/u");
  unknownEmpty.Body = std::make_shared<StringBody>("");
  ASSERT_TRUE(io.Run(Fetch(*t, unknownEmpty)));

  auto pipe = std::make_shared<httptest::PipeBody>();
  auto chunked = NewRequest("POST", backend.server.URL() + "/c");
  chunked.Body = pipe;
  // -1 states that the length is unknown, which over HTTP/1.1 leads to chunked framing. The
  // trailer's name is added with an empty value now because names are announced in the head.
  chunked.ContentLength = -1;
  chunked.Trailer.Add("X-Sum", "");
  // Run blocks this thread until the answer is there, so the pieces have to come from another one.
  std::thread feeder([&] {
    pipe->Push("part1-");
    std::this_thread::sleep_for(20ms);
    pipe->Push("part2");
    // The value is set after the head went out but before Finish: trailers follow the last chunk,
    // so it has to be there when the body ends.
    chunked.Trailer.Set("X-Sum", "42");
    pipe->Finish();
  });
  auto f = io.Run(Fetch(*t, chunked));
  // The feeder uses `pipe` and `chunked` by reference and is joined before the assertion, which
  // could otherwise leave the function with the thread still running.
  feeder.join();
  ASSERT_TRUE(f) << f.error().Message();

  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Get("Content-Length"), "10");
  EXPECT_EQ(reqs[0].Body, "0123456789");
  EXPECT_EQ(reqs[1].Get("Content-Length"), "0");
  EXPECT_EQ(reqs[2].Get("Content-Length"), "0");
  EXPECT_EQ(reqs[2].Count("Transfer-Encoding"), 0u);
  EXPECT_EQ(reqs[3].Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[3].Get("Trailer"), "X-Sum");
  EXPECT_EQ(reqs[3].Body, "part1-part2");
  EXPECT_EQ(reqs[3].Get("X-Sum"), "42");
  EXPECT_EQ(backend.server.Connections(), 1);
}

// RoundTrip is used without reading the body so that the response can be checked in two states:
// after the head, and after the trailers have arrived behind the last chunk.
TEST(Transport, ChunkedResponseWithTrailersAndUntilCloseBody) {
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (r->Target == "/chunked") {
      co_await c.Write(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Check, X-Absent\r\n\r\n"
          "5\r\nhello\r\n");
      // The pause holds back the second chunk, so the head and "hello" arrive before the end of
      // the body and its trailers.
      co_await c.Sleep(10ms);
      // The chunk size is 6, for " world" with its space, and ";ext=1" is a chunk extension that
      // must not reach the body. X-Extra is sent unannounced, while the announced X-Absent never
      // comes.
      co_await c.Write("6;ext=1\r\n world\r\n0\r\nX-Check: abc\r\nX-Extra: e\r\n\r\n");
      // The connection stays usable.
      auto again = co_await c.ReadRequest();
      if (again) {
        co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    } else {
      // No length and no chunking in an HTTP/1.0 answer: the body ends when the handler returns
      // and the connection closes.
      co_await c.Write("HTTP/1.0 200 OK\r\n\r\nuntil close");
    }
  });
  IOThread io;
  auto t = NewTransport();
  auto res = io.Run([&]() -> Task<base::Result<Response>> {
    co_return co_await t->RoundTrip(NewRequest("GET", backend.URL() + "/chunked"));
  }());
  ASSERT_TRUE(res) << res.error().Message();
  // -1 stands for a length not known from the head. The framing is reported in TransferEncoding,
  // and the two headers that describe it are taken out of Header.
  EXPECT_EQ(res->ContentLength, -1);
  ASSERT_EQ(res->TransferEncoding.size(), 1u);
  EXPECT_EQ(res->TransferEncoding[0], "chunked");
  EXPECT_FALSE(res->Header.Has("Transfer-Encoding"));
  EXPECT_FALSE(res->Header.Has("Trailer"));
  // Announced trailers are known before the body is read.
  EXPECT_TRUE(res->Trailer.Has("X-Check"));
  // Two names are known at this point, X-Check and X-Absent, both from the Trailer header.
  EXPECT_EQ(res->Trailer.Len(), 2u);
  auto body = io.Run(ReadAll(*res->Body));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello world");
  // Reading to the end fills in the values: the unannounced X-Extra is added and X-Absent, which
  // got no value, is gone.
  EXPECT_EQ(res->Trailer.Get("X-Check"), "abc");
  EXPECT_EQ(res->Trailer.Get("X-Extra"), "e");
  EXPECT_FALSE(res->Trailer.Has("X-Absent"));
  auto again = io.Run(Fetch(*t, NewRequest("GET", backend.URL() + "/again")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body, "ok");
  // "/again" was answered by the second ReadRequest of the first handler, so the trailers were
  // consumed to their last byte.
  EXPECT_EQ(backend.Connections(), 1);

  auto eof = io.Run(Fetch(*t, NewRequest("GET", backend.URL() + "/eof")));
  ASSERT_TRUE(eof) << eof.error().Message();
  EXPECT_EQ(eof->Body, "until close");
  EXPECT_EQ(eof->Res.Proto, "HTTP/1.0");
  // A body ended by the close uses up its connection, which Close reports to the caller.
  EXPECT_TRUE(eof->Res.Close);
  EXPECT_EQ(eof->Res.ContentLength, -1);
}

// One chunk of 5000 bytes, announced as hex 1388, is read 7 bytes at a time. That takes at least
// 715 reads, so the decoder has to keep its place inside a chunk from one call to the next.
TEST(Transport, ChunkedBodyReadThroughASmallBuffer) {
  std::string payload(5000, 'x');
  for (size_t i = 0; i < payload.size(); i++) {
    // A running alphabet in place of one repeated letter lets the comparison notice bytes that
    // were dropped, doubled or moved.
    payload[i] = char('a' + i % 26);
  }
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    (void)co_await c.ReadRequest();
    co_await c.Write(
        base::Sprintf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n",
                      payload.size(), payload));
  });
  IOThread io;
  auto t = NewTransport();
  auto out = io.Run([&]() -> Task<base::Result<std::string>> {
    auto res = co_await t->RoundTrip(NewRequest("GET", backend.URL()));
    if (!res) {
      co_return res.error();
    }
    std::string got;
    char buf[7];
    while (true) {
      auto n = co_await res->Body->Read(buf);
      if (!n) {
        // End of stream is the one good way out; another error is passed on, so a body cut short
        // cannot pass for a complete one.
        if (n.error().Is(base::ErrEOF)) {
          co_return got;
        }
        co_return n.error();
      }
      got.append(buf, *n);
    }
  }());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, payload);
}

TEST(Transport, BodyClosedWhileAReadWaitsEndsThatRead) {
  // A proxy closes the body of an answer whose client went away while it waits for more of it;
  // the waiting read must come back with the close, whatever framing the body has.
  struct Case {
    const char* name;
    const char* head;  // with the body's first bytes, "hello"
  };
  // None of the three bodies is complete: five of ten bytes, a chunk without the closing zero
  // chunk, and an answer whose connection stays open. After "hello" the next read therefore has to
  // wait.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nhello"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Backend backend([&](BackendConn& c) -> Task<void> {
      (void)co_await c.ReadRequest();
      co_await c.Write(tc.head);
      // Keeps the connection open well beyond the 20 ms after which the client closes, so the
      // waiting read cannot end through the server's own close.
      co_await c.Sleep(500ms);
    });
    IOThread io;
    auto t = NewTransport();
    auto out = io.Run([&]() -> Task<base::Result<std::string>> {
      auto res = co_await t->RoundTrip(NewRequest("GET", backend.URL()));
      if (!res) {
        co_return res.error();
      }
      char buf[64];
      auto first = co_await res->Body->Read(buf);
      if (!first || std::string_view(buf, *first) != "hello") {
        co_return base::Error("the first bytes did not come");
      }
      // The plain pointer is enough because `res` stays in this coroutine's frame, which is
      // suspended in the read until the close ends it.
      Body* body = res->Body.get();
      auto ex = co_await boost::asio::this_coro::executor;
      auto closer = [body]() -> Task<void> {
        co_await testing::Sleep(20ms);
        (void)body->Close();
      };
      // Spawned on the same executor, the closer gets its turn when this coroutine suspends in
      // Read; its 20 ms sleep then makes sure that the read is already waiting.
      boost::asio::co_spawn(ex, closer, boost::asio::detached);
      auto more = co_await res->Body->Read(buf);
      if (more) {
        co_return base::Error("a read after the close gave bytes");
      }
      // The error's text is returned as the successful result, so the check below can tell the
      // expected error from the failures reported above.
      co_return more.error().Message();
    }());
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "http: read on closed response body");
  }
}

// The head and the first body bytes go out at once as far as the socket takes them, what it
// does not take and the rest of the body the asynchronous way: a body far larger than a new
// socket takes, to a server that waits before it reads, arrives whole and in order, with a
// length and chunked.
TEST(Transport, LargeBodiesArriveWholeWhateverTheFirstWriteTakes) {
  std::string body(300000, 0);
  for (size_t i = 0; i < body.size(); i++) {
    // The i / 4099 term shifts the pattern by one letter every 4099 bytes, so blocks that were
    // swapped or repeated do not look alike as they would with a plain cycle of 26.
    body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  }
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    while (true) {
      // While the server sleeps nobody drains the socket, so the client's first write cannot take
      // the whole 300000 bytes and the rest has to go the asynchronous way.
      co_await c.Sleep(50ms);
      auto r = co_await c.ReadRequest();
      if (!r) {
        co_return;
      }
      // The server compares and sends back one word, which keeps the large body out of the answer.
      std::string verdict = r->Body == body ? "whole" : "broken";
      if (!co_await c.Write(base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s",
                                          verdict.size(), verdict))) {
        co_return;
      }
    }
  });
  IOThread io;
  auto t = NewTransport();
  for (bool chunked : {false, true}) {
    auto req = NewRequest("POST", backend.URL() + "/upload", body);
    if (chunked) {
      // Overriding the length that came with the text makes the transport send the same body
      // chunked.
      req.ContentLength = -1;
    }
    auto got = io.Run(Fetch(*t, req));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Body, "whole") << "chunked " << chunked;
  }
}

TEST(Transport, BodyIsWrittenWhileTheAnswerIsRead) {
  // The server echoes each piece as it arrives; the client only sends the next piece once it
  // has read the echo of the previous one. A transport that wrote the whole body first would
  // never finish.
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    // Only the head is read here. ReadRequest would wait for the body, whose later pieces the
    // client does not send before it has seen an echo.
    auto head = co_await c.ReadHead();
    if (!head) {
      co_return;
    }
    co_await c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Decode the request's chunks just enough to echo their data.
    std::string buf;
    char tmp[4096];
    while (true) {
      size_t crlf;
      // Collects bytes until the line with the chunk's size is complete; one read may bring part
      // of a chunk or more than one.
      while ((crlf = buf.find("\r\n")) == std::string::npos) {
        auto n = co_await c.ReadSome(tmp);
        if (!n) {
          co_return;
        }
        buf.append(tmp, *n);
      }
      size_t len = std::stoul(buf.substr(0, crlf), nullptr, 16);
      // A chunk takes its size line, the data and two line ends: "5\r\nping1\r\n" has crlf at 1
      // and needs 1 + 2 + 5 + 2 = 10 bytes.
      while (buf.size() < crlf + 2 + len + 2) {
        auto n = co_await c.ReadSome(tmp);
        if (!n) {
          co_return;
        }
        buf.append(tmp, *n);
      }
      std::string data = buf.substr(crlf + 2, len);
      // Drops exactly the chunk just handled; what was already read of the next one stays at the
      // front of the buffer.
      buf.erase(0, crlf + 2 + len + 2);
      // A size of 0 marks the end of the request's body, and it is answered with the same closing
      // chunk.
      if (len == 0) {
        co_await c.Write("0\r\n\r\n");
        co_return;
      }
      co_await c.Write(base::Sprintf("%x\r\n%s\r\n", data.size(), data));
    }
  });
  IOThread io;
  auto t = NewTransport();
  auto pipe = std::make_shared<httptest::PipeBody>();
  auto req = NewRequest("POST", backend.URL() + "/duplex");
  req.Body = pipe;
  req.ContentLength = -1;
  // The first piece is queued before the exchange starts, so the server has something to echo for
  // the first Read below.
  pipe->Push("ping1");
  auto out = io.Run([&]() -> Task<base::Result<std::string>> {
    auto res = co_await t->RoundTrip(req);
    if (!res) {
      co_return res.error();
    }
    std::string got;
    char buf[64];
    // Each turn reads an echo and releases the next step: after ping1 it pushes ping2, after ping2
    // it pushes ping3, and after ping3 it finishes the body.
    for (int i = 2; i <= 4; i++) {
      auto n = co_await res->Body->Read(buf);
      if (!n) {
        co_return n.error();
      }
      got.append(buf, *n);
      if (i < 4) {
        pipe->Push("ping" + std::to_string(i));
      } else {
        pipe->Finish();
      }
    }
    // Picks up whatever the three reads left and waits for the closing chunk, which comes only
    // after the request's body was finished.
    auto rest = co_await ReadAll(*res->Body);
    if (!rest) {
      co_return rest.error();
    }
    co_return got + *rest;
  }());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ping1ping2ping3");
}

// The answer to HEAD announces 10 bytes that do not follow. A client that waited for them would
// hang, and one that misread the framing could not send the second request over the same
// connection.
TEST(Transport, HeadAndNoContentAnswersHaveNoBody) {
  httptest::SimpleBackend backend(200, "0123456789");
  IOThread io;
  auto t = NewTransport();
  for (int i = 0; i < 2; i++) {
    auto f = io.Run(Fetch(*t, NewRequest("HEAD", backend.server.URL())));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Res.ContentLength, 10);
    EXPECT_EQ(f->Body, "");
  }
  EXPECT_EQ(backend.server.Connections(), 1);
}

// A loopback port that refuses connections for as long as this lives: bound, never listening.
// A port that was only found free may meanwhile be taken, or chosen as the source port of the
// very connection that dials it, which then connects to itself.
class RefusingPort {
 public:
  // Binding to port 0 lets the system pick a free port and getsockname tells which. Without a
  // listen() the kernel refuses connections to it.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  // Stays 0 when bind or getsockname fails, which the test asserts against before it dials.
  int port_ = 0;
};

// Callers tell errors apart by identity, by kind and by text, so the test goes through failures of
// the dial, of the answer and of the request itself.
TEST(Transport, ErrorIdentities) {
  IOThread io;
  auto t = NewTransport();
  // Must live until the dial is over: its destructor frees the port.
  RefusingPort refusing;
  int closedPort = refusing.Port();
  ASSERT_NE(closedPort, 0);
  auto refused =
      io.Run(Fetch(*t, NewRequest("GET", base::Sprintf("http://127.0.0.1:%d/", closedPort))));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNetworkError(refused.error()));
  EXPECT_FALSE(refused.error().Timeout());
  EXPECT_EQ(refused.error().Message(),
            base::Sprintf("dial tcp 127.0.0.1:%d: connect: connection refused", closedPort));

  // A server that closes without answering: the end-of-stream error itself.
  httptest::Backend silent([](BackendConn& c) -> Task<void> { (void)co_await c.ReadRequest(); });
  auto eof = io.Run(Fetch(*t, NewRequest("GET", silent.URL())));
  ASSERT_FALSE(eof);
  // The identity is compared, not the text, so the caller can recognise the plain end of stream
  // without unwrapping a network error.
  EXPECT_EQ(eof.error().Identity(), &base::kEOF);

  httptest::Backend garbage([](BackendConn& c) -> Task<void> {
    (void)co_await c.ReadRequest();
    co_await c.Write("SSH-2.0-OpenSSH\r\n\r\n");
  });
  auto bad = io.Run(Fetch(*t, NewRequest("GET", garbage.URL())));
  ASSERT_FALSE(bad);
  // The connection worked and the peer spoke something other than HTTP, so this must not count as
  // a network error.
  EXPECT_FALSE(IsNetworkError(bad.error()));
  EXPECT_NE(bad.error().Message().find("malformed HTTP response"), std::string::npos);

  // `change` spoils one thing in an otherwise valid request and `want` is the complete message
  // expected for it.
  struct Case {
    std::function<void(Request&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Request& r) { r.MutableURL().Scheme = "ftp"; }, "unsupported protocol scheme \"ftp\""},
      {[](Request& r) { r.MutableURL().Host = ""; }, "http: no Host in request URL"},
      {[](Request& r) { r.SetMethod("BAD METHOD"); }, "net/http: invalid method \"BAD METHOD\""},
      {[](Request& r) { r.Header.AddRaw("Bad Name", "x"); },
       "net/http: invalid header field name \"Bad Name\""},
      {[](Request& r) { r.Header.Add("X-Split", "a\r\nInjected: 1"); },
       "net/http: invalid header field value for \"X-Split\""},
      {[](Request& r) { r.ContentLength = 5; }, "http: Request.ContentLength=5 with nil Body"},
  };
  httptest::SimpleBackend ok;
  for (const auto& c : cases) {
    Request req = NewRequest("GET", ok.server.URL());
    c.change(req);
    auto r = io.Run(Fetch(*t, req));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The requests were aimed at a working server and none arrived, so they were refused before
  // anything was written.
  EXPECT_TRUE(ok.Requests().empty());
}

TEST(Transport, CancelledRequestYieldsTheContextError) {
  httptest::Backend slow([](BackendConn& c) -> Task<void> {
    (void)co_await c.ReadRequest();
    // Far longer than the test is willing to wait, so a request that ends early was ended by its
    // context and not by the server.
    co_await c.Sleep(5000ms);
  });
  IOThread io;
  auto t = NewTransport();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Request req = NewRequest("GET", slow.URL());
  req.SetContext(ctx);
  // Run blocks this thread, so the cancel comes from another one; 50 ms later the request is
  // normally waiting for its answer.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = io.Run(Fetch(*t, req));
  canceller.join();
  ASSERT_FALSE(r);
  // The bound lies between the cancel at 50 ms and the server's 5 s, so it fails if the cancel did
  // not interrupt the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.error().Identity(), ErrRequestCanceled.Identity());
  EXPECT_EQ(r.error().Message(), "context canceled");

  // A context that ends by its deadline gives the deadline error, a time-out.
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 50ms);
  Request dreq = NewRequest("GET", slow.URL());
  dreq.SetContext(dctx);
  auto d = io.Run(Fetch(*t, dreq));
  dcancel();
  ASSERT_FALSE(d);
  // A deadline is told apart from a cancel: it has its own identity and reports Timeout().
  EXPECT_EQ(d.error().Identity(), &base::kDeadlineExceeded);
  EXPECT_TRUE(d.error().Timeout());
}

// Each of the three time-outs gets its own transport with just that limit set, and a server that
// stalls in the matching phase: after the request, before the handshake, or before the connection
// is accepted.
TEST(Transport, TimeOutsFire) {
  IOThread io;
  // Response header time-out.
  httptest::Backend slow([](BackendConn& c) -> Task<void> {
    (void)co_await c.ReadRequest();
    co_await c.Sleep(3000ms);
  });
  TransportOptions o;
  // The clock for this limit starts once the request is written (see RequestWritten), and the
  // server stays silent for 3 s after that.
  o.ResponseHeaderTimeout = 100ms;
  auto t = NewTransport(o);
  auto r = io.Run(Fetch(*t, NewRequest("GET", slow.URL())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "net/http: timeout awaiting response headers");
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_TRUE(IsNetworkError(r.error()));

  // TLS handshake time-out: the server accepts and says nothing.
  httptest::Backend mute([](BackendConn& c) -> Task<void> { co_await c.Sleep(3000ms); });
  TransportOptions to;
  to.TLSHandshakeTimeout = 100ms;
  auto tt = NewTransport(to);
  // The URL says https but the backend never sends a byte, so the client's side of the handshake
  // waits for a reply until its limit passes.
  auto tr = io.Run(Fetch(*tt, NewRequest("GET", mute.URL("https"))));
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error().Message(), "net/http: TLS handshake timeout");
  EXPECT_TRUE(tr.error().Timeout());

  // Dial time-out: a listener whose accept queue is full never completes the handshake.
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor full(ctx);
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  full.open(ep.protocol());
  full.bind(ep);
  // The smallest backlog, and nobody calls accept, so a few connections are enough to fill the
  // queue.
  full.listen(0);
  int port = full.local_endpoint().port();
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    // Non-blocking, so that connect returns at once even for the fillers that never get through.
    // The sockets stay open during the dial to keep their places in the queue.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  TransportOptions dopt;
  dopt.DialTimeout = 200ms;
  auto dt = NewTransport(dopt);
  auto start = std::chrono::steady_clock::now();
  auto d = io.Run(Fetch(*dt, NewRequest("GET", base::Sprintf("http://127.0.0.1:%d/", port))));
  ASSERT_FALSE(d);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(d.error().Timeout()) << d.error().Message();
  // The dial's limit is reported as "i/o timeout" with the address, which sets it apart from the
  // refused connection in ErrorIdentities.
  EXPECT_EQ(d.error().Message(), base::Sprintf("dial tcp 127.0.0.1:%d: i/o timeout", port));
  for (int fd : fillers) {
    ::close(fd);
  }
}

TEST(Transport, HostNamesAreResolved) {
  // The backend listens on 127.0.0.1 only; where "localhost" also names ::1 the refused
  // address must not hold the dial up (see DialEndpoints for the racing itself).
  httptest::SimpleBackend backend(200, "v4");
  IOThread io;
  TransportOptions o;
  // Set above the bound checked at the end, so a dial that sat out the fallback delay before
  // trying the next address would fail the test.
  o.FallbackDelay = 2s;
  auto t = NewTransport(o);
  auto start = std::chrono::steady_clock::now();
  auto f = io.Run(
      Fetch(*t, NewRequest("GET", base::Sprintf("http://localhost:%d/", backend.server.Port()))));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Body, "v4");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Whether `done` holds within 10 s, looking every millisecond.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the time is up: the condition may have come true during the final sleep.
  return done();
}

// Covers the two ways the pool gets rid of a healthy connection: Put finds the host's idle list
// full, or the sweep finds the connection idle for too long.
TEST(Transport, IdleConnectionsExpireAndAreCapped) {
  struct Counting {
    // Counts connections whose next read failed, which here means that the client closed them. It
    // is declared before the backend because the handler uses it, so it is built first and
    // destroyed last.
    std::atomic<int> closedByClient{0};
    httptest::Backend backend{[this](BackendConn& c) -> Task<void> {
      while (true) {
        auto r = co_await c.ReadRequest();
        if (!r) {
          closedByClient++;
          co_return;
        }
        if (r->Target == "/slow") {
          // Keeps the first request busy long enough for the second to start, which forces a
          // second connection.
          co_await c.Sleep(100ms);
        }
        co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
      }
    }};
  };
  IOThread io;
  {
    // Two at once need two connections; only one may stay idle, and the next request takes it.
    Counting capped;
    TransportOptions o;
    // Zero turns expiry off: Expired() is then false and ArmSweep() sets no timer, so a close seen
    // in this block comes from the cap.
    o.IdleConnTimeout = 0s;
    o.MaxIdleConnsPerHost = 1;
    auto t = NewTransport(o);
    auto both = io.Run([&]() -> Task<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The spawned coroutine uses this promise by reference, so the outer one may not return
      // before the result is in.
      std::promise<bool> p1;
      auto f1 = p1.get_future();
      boost::asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            auto r = co_await Fetch(*t, NewRequest("GET", capped.backend.URL() + "/slow"));
            p1.set_value(bool(r));
          },
          boost::asio::detached);
      auto r2 = co_await Fetch(*t, NewRequest("GET", capped.backend.URL() + "/slow"));
      // Polls and sleeps as a coroutine. Blocking on the future would stop the very thread that
      // has to finish the other request.
      while (f1.wait_for(0s) != std::future_status::ready) {
        co_await testing::Sleep(5ms);
      }
      co_return r2&& f1.get();
    }());
    EXPECT_TRUE(both);
    EXPECT_EQ(capped.backend.Connections(), 2);
    // Whichever connection comes back second finds the one idle place taken and is closed; the
    // close reaches the server a little later, hence the wait.
    EXPECT_TRUE(Eventually([&] { return capped.closedByClient.load() == 1; }));
    ASSERT_TRUE(io.Run(Fetch(*t, NewRequest("GET", capped.backend.URL()))));
    // Still two: the third request used the connection that was kept.
    EXPECT_EQ(capped.backend.Connections(), 2);
    EXPECT_EQ(capped.closedByClient.load(), 1);
  }
  {
    // The one kept goes away after the idle time-out; the next request dials again.
    Counting expiring;
    TransportOptions o;
    // Put() arms the sweep for one period when the connection goes idle. It is closed when that
    // timer fires, without another request having to come along.
    o.IdleConnTimeout = 150ms;
    o.MaxIdleConnsPerHost = 1;
    auto t = NewTransport(o);
    ASSERT_TRUE(io.Run(Fetch(*t, NewRequest("GET", expiring.backend.URL()))));
    EXPECT_TRUE(Eventually([&] { return expiring.closedByClient.load() == 1; }));
    ASSERT_TRUE(io.Run(Fetch(*t, NewRequest("GET", expiring.backend.URL()))));
    EXPECT_EQ(expiring.backend.Connections(), 2);
  }
}

TEST(Transport, StaleConnectionIsRetriedOnlyWhenSafe) {
  // Every connection answers one request, then takes the next one and closes without answering:
  // the connection went stale between requests as far as the client can tell.
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    (void)co_await c.ReadRequest();
  });
  IOThread io;
  auto t = NewTransport();
  // Uses up the one answer of the first connection and leaves it idle in the pool.
  ASSERT_TRUE(io.Run(Fetch(*t, NewRequest("GET", backend.URL()))));
  // Goes out on the pooled connection, which the server closes without answering. A GET may be
  // repeated, so it is sent again on a second connection and the caller sees no error.
  auto again = io.Run(Fetch(*t, NewRequest("GET", backend.URL())));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(backend.Connections(), 2);
  // A POST on the stale connection is not sent twice.
  auto post = io.Run(Fetch(*t, NewRequest("POST", backend.URL(), "data")));
  ASSERT_FALSE(post);
  // The POST went to the second connection, whose one answer the repeated GET had used. The server
  // may have acted on the request, so the caller gets the end of stream; the unchanged count shows
  // that nothing was dialled for a second try.
  EXPECT_EQ(post.error().Identity(), &base::kEOF);
  EXPECT_EQ(backend.Connections(), 2);
}

TEST(Transport, ServerThatClosedAnIdleConnectionIsNotUsed) {
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (r) {
      co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  IOThread io;
  auto t = NewTransport();
  ASSERT_TRUE(io.Run(Fetch(*t, NewRequest("GET", backend.URL()))));
  // Time for the server's close to arrive: the idle connection's watch read ends, WatchEnded
  // closes the connection, and GetIdle passes over it.
  std::this_thread::sleep_for(30ms);
  // The POST cannot be retried, so the closed connection must be noticed before it is used.
  auto post = io.Run(Fetch(*t, NewRequest("POST", backend.URL(), "data")));
  ASSERT_TRUE(post) << post.error().Message();
  EXPECT_EQ(backend.Connections(), 2);
}

TEST(Transport, ExpectContinue) {
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    while (true) {
      // Only the head is read, so the handler can decide about the body before the client sends
      // it. That is the whole point of the Expect header.
      auto head = co_await c.ReadHead();
      if (!head) {
        co_return;
      }
      if (head->Target == "/reject") {
        // Answered without the body and the connection kept open: what the client announced
        // and never sent leaves it unusable for another request.
        co_await c.Write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      if (head->Target == "/continue") {
        co_await c.Write("HTTP/1.1 100 Continue\r\n\r\n");
      }
      // "/silent" says nothing and waits for the body the client sends after its time-out.
      std::string body;
      char buf[64];
      size_t want = std::stoul(head->Get("Content-Length"));
      // Reads as many bytes as the head announced. The echo then shows that the body came once and
      // complete, both after a 100 and after the client's own time-out.
      while (body.size() < want) {
        auto n = co_await c.ReadSome(buf);
        if (!n) {
          co_return;
        }
        body.append(buf, *n);
      }
      co_await c.Write(
          base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", body.size(), body));
    }
  });
  IOThread io;
  TransportOptions o;
  // How long the client waits for a 100 before it sends the body unasked; "/silent" depends on it.
  o.ExpectContinueTimeout = 100ms;
  auto t = NewTransport(o);
  for (std::string path : {"/continue", "/silent"}) {
    auto req = NewRequest("PUT", backend.URL() + path, "payload");
    req.Header.Set("Expect", "100-continue");
    bool got100 = false;
    ClientTrace trace;
    trace.Got100Continue = [&] { got100 = true; };
    req.SetContext(WithClientTrace(req.Context(), trace));
    auto f = io.Run(Fetch(*t, req));
    ASSERT_TRUE(f) << path << ": " << f.error().Message();
    EXPECT_EQ(f->Body, "payload");
    // The trace fires for a real 100 answer and not when the wait merely runs out.
    EXPECT_EQ(got100, path == "/continue");
  }
  auto rej = NewRequest("PUT", backend.URL() + "/reject", "payload");
  rej.Header.Set("Expect", "100-continue");
  // Taken before the refused request, which still travels on the connection the two earlier ones
  // shared.
  int before = backend.Connections();
  auto f = io.Run(Fetch(*t, rej));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Res.StatusCode, 417);
  auto next = io.Run(Fetch(*t, NewRequest("PUT", backend.URL() + "/silent", "again")));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Body, "again");
  // One more connection: the server still expects the 7 bytes of "payload" that were announced, so
  // the old connection could not carry another request and a new one was dialled.
  EXPECT_EQ(backend.Connections(), before + 1);
}

TEST(Transport, SwitchingProtocolsHandsTheConnectionOver) {
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r || r->Get("Upgrade") != "echo") {
      co_return;
    }
    // "hi!" leaves in the same write as the head. The client may already hold those bytes in its
    // read buffer, and they must reach the reader of the upgraded connection.
    co_await c.Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhi!");
    char buf[64];
    while (true) {
      auto n = co_await c.ReadSome(buf);
      if (!n) {
        co_return;
      }
      co_await c.Write(std::string_view(buf, *n));
    }
  });
  IOThread io;
  auto t = NewTransport();
  auto out = io.Run([&]() -> Task<base::Result<std::string>> {
    auto req = NewRequest("GET", backend.URL() + "/up");
    req.Header.Set("Connection", "Upgrade");
    req.Header.Set("Upgrade", "echo");
    auto res = co_await t->RoundTrip(req);
    if (!res) {
      co_return res.error();
    }
    if (res->StatusCode != 101) {
      co_return base::Errorf("status %d", res->StatusCode);
    }
    // Null unless the response carries an upgraded connection; the body can then be written to as
    // well as read.
    UpgradeBody* up = AsUpgradeBody(*res);
    if (up == nullptr) {
      co_return base::Error("no upgrade body");
    }
    std::string got;
    char buf[64];
    auto n = co_await up->Read(buf);
    got.append(buf, *n);
    co_await up->Write("echo me");
    // Ten bytes are due, 3 of "hi!" and 7 of "echo me", in however many reads they come.
    while (got.size() < 10) {
      auto m = co_await up->Read(buf);
      if (!m) {
        co_return m.error();
      }
      got.append(buf, *m);
    }
    (void)up->Close();
    co_return got;
  }());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "hi!echo me");
}

// Plain http goes to the proxy as an ordinary request with the full URL in its first line, not
// through a tunnel. The test looks at the request on both sides of the proxy.
TEST(Transport, ForwardProxyForHTTPWithCredentials) {
  httptest::SimpleBackend backend(200, "via proxy");
  httptest::ForwardProxy proxy("Basic dXNlcjpwYXNz");
  IOThread io;
  TransportOptions o;
  auto pu = Parse(proxy.URL());
  ASSERT_TRUE(pu);
  // The credentials are part of the proxy's URL; the transport makes the Proxy-Authorization
  // header out of them.
  pu->User = Userinfo::UserPassword("user", "pass");
  o.Proxy = ProxyURL(*pu);
  auto t = NewTransport(o);
  auto f = io.Run(Fetch(*t, NewRequest("GET", backend.server.URL() + "/p?q=1")));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Body, "via proxy");
  auto lines = proxy.RequestLines();
  ASSERT_EQ(lines.size(), 1u);
  // The proxy sees the absolute URL, because it has to know where to connect; the backend gets
  // just the path and query.
  EXPECT_EQ(lines[0], "GET " + backend.server.URL() + "/p?q=1");
  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/p?q=1");
  // The credentials are meant for the proxy and must not travel on to the backend.
  EXPECT_EQ(reqs[0].Count("Proxy-Authorization"), 0u);

  // Without credentials the proxy's refusal comes back as the answer.
  TransportOptions bare;
  bare.Proxy = ProxyURL(*Parse(proxy.URL()));
  auto bt = NewTransport(bare);
  auto refused = io.Run(Fetch(*bt, NewRequest("GET", backend.server.URL())));
  ASSERT_TRUE(refused);
  // The refusal is an HTTP answer like any other, so Fetch succeeds and the caller has to look at
  // the status.
  EXPECT_EQ(refused->Res.StatusCode, 407);
}

TEST(ProxyConfig, EnvironmentRules) {
  struct Case {
    ProxyConfig cfg;
    std::string url;
    std::string want;  // proxy URL or "" for none
  };
  ProxyConfig base{"proxy:3128", "https://secure.example:8443", "", false};
  auto with = [&](std::string noProxy) {
    ProxyConfig c = base;
    c.NoProxy = std::move(noProxy);
    return c;
  };
  // The entries come in pairs around a boundary: "example.com" covers sub.example.com but not
  // notexample.com, ".example.com" leaves out the bare domain, and port 80 is taken from the
  // scheme where port 81 does not fit. The CGI case expects an error, not the absence of a proxy.
  const Case cases[] = {
      {base, "http://example.com/", "http://proxy:3128"},
      {base, "https://example.com/", "https://secure.example:8443"},
      {base, "http://localhost:8080/", ""},
      {base, "http://127.0.0.1/", ""},
      {base, "http://[::1]:80/", ""},
      {with("*"), "http://example.com/", ""},
      {with("example.com"), "http://sub.example.com/", ""},
      {with("example.com"), "http://example.com/", ""},
      {with("example.com"), "http://notexample.com/", "http://proxy:3128"},
      {with(".example.com"), "http://example.com/", "http://proxy:3128"},
      {with("*.example.com"), "http://a.example.com/", ""},
      {with("example.com:81"), "http://example.com/", "http://proxy:3128"},
      {with("example.com:80"), "http://example.com/", ""},
      {with("10.0.0.0/8, 192.168.1.1"), "http://10.1.2.3/", ""},
      {with("10.0.0.0/8, 192.168.1.1"), "http://192.168.1.1:8080/", ""},
      {with("10.0.0.0/8, 192.168.1.1"), "http://11.0.0.1/", "http://proxy:3128"},
      {with("2001:db8::/32"), "http://[2001:db8::5]/", ""},
      {ProxyConfig{"proxy:3128", "", "", true}, "http://example.com/", "error"},
      {ProxyConfig{"", "", "", false}, "http://example.com/", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.url);
    ASSERT_TRUE(u);
    auto p = c.cfg.ProxyForURL(*u);
    if (c.want == "error") {
      EXPECT_FALSE(p) << c.url;
      continue;
    }
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(*p ? (*p)->String() : "", c.want) << c.url << " no_proxy=" << c.cfg.NoProxy;
  }
}

// One transport serves several execution contexts, and a connection stays in the pool of the
// context it was made on. The running count of connections shows which pool was used.
TEST(Transport, PoolsArePerExecutorAndDieWithTheirContext) {
  httptest::SimpleBackend backend;
  auto t = NewTransport();
  {
    IOThread a;
    IOThread b;
    ASSERT_TRUE(a.Run(Fetch(*t, NewRequest("GET", backend.server.URL()))));
    ASSERT_TRUE(b.Run(Fetch(*t, NewRequest("GET", backend.server.URL()))));
    ASSERT_TRUE(a.Run(Fetch(*t, NewRequest("GET", backend.server.URL()))));
    // `a` and `b` dialled once each, and the third request found a's connection idle. Leaving the
    // block destroys both contexts, and PoolService::shutdown closes their pools.
    EXPECT_EQ(backend.server.Connections(), 2);
  }
  // The contexts are gone with their pools; the transport still works on a new one.
  IOThread c;
  ASSERT_TRUE(c.Run(Fetch(*t, NewRequest("GET", backend.server.URL()))));
  // The third connection belongs to the new context `c`; nothing is taken over from the two that
  // ended.
  EXPECT_EQ(backend.server.Connections(), 3);
  t->CloseIdleConnections();
  // Leaves time for the close to take effect on c's own thread before the next request looks into
  // the pool.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Run(Fetch(*t, NewRequest("GET", backend.server.URL()))));
  // With the idle connection closed, the same context has to dial again, and the transport remains
  // usable.
  EXPECT_EQ(backend.server.Connections(), 4);
}

}  // namespace
}  // namespace http
