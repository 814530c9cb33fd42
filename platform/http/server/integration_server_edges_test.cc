// The server's edges that a well-behaved client never shows: slow clients against the read and
// write time-outs, "Expect: 100-continue" answered without the body, request bodies that end
// early, and unread bodies whose bytes must never be taken for the next request.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/server/server_test_util.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::ClosedByPeer;
using testing::Dial;
using testing::ReadAll;
using testing::SendAll;
using testing::Sleep;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// What the handler got from the request body, for the test thread to look at.
struct BodyLog {
  std::mutex mu;
  std::vector<std::string> results;  // "body:<bytes>" or "error:<message>"
  void Add(std::string s) {
    std::lock_guard lock(mu);
    results.push_back(std::move(s));
  }
  std::vector<std::string> Wait(size_t n, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mu);
        if (results.size() >= n) {
          return results;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu);
    return results;
  }
};

// Reads the whole body and answers with what it got; the result is logged either way.
HandlerPtr Reader(BodyLog& log) {
  return HandlerFunc::New([&log](ResponseWriter& w, Request& r) -> Task<void> {
    auto body = co_await ReadAll(*r.Body);
    if (!body) {
      log.Add("error:" + body.error().Message());
      co_await Error(w, "bad body", 400);
      co_return;
    }
    log.Add("body:" + *body);
    std::string out = "got [" + *body + "]";
    (void)co_await w.Write(out);
  });
}

// Whether the peer sends anything within `d`.
bool QuietFor(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

TEST(ServerTimeouts, ReadTimeoutCoversHeaderAndBodyButNotTheAnswer) {
  BodyLog log;
  TestServer ts(HandlerFunc::New([&log](ResponseWriter& w, Request& r) -> Task<void> {
                  auto body = co_await ReadAll(*r.Body);
                  if (!body) {
                    log.Add("error:" + body.error().Message());
                    co_return;
                  }
                  if (r.URL().Path == "/slow-answer") {
                    co_await Sleep(600ms);  // past the read time-out: reading is over
                  }
                  std::string out = "got [" + *body + "]";
                  (void)co_await w.Write(out);
                }),
                [](Server& s) {
                  s.ReadTimeout = std::chrono::milliseconds(300);
                  s.ReadHeaderTimeout = base::Duration(0);  // the read time-out covers the header
                });
  // A header that never ends: closed without an answer.
  {
    int fd = Dial(ts.port, 3000);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n");
    auto t0 = Clock::now();
    EXPECT_EQ(ReadAll(fd), "");
    EXPECT_LT(Clock::now() - t0, 2s);
    ::close(fd);
  }
  // A body that stalls: the handler's read fails, it never sees a whole body.
  {
    int fd = Dial(ts.port, 3000);
    SendAll(fd, "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab");
    auto got = log.Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("error:")) << got[0];
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  // Every request of a keep-alive connection gets its own time-out from its own first byte.
  {
    int fd = Dial(ts.port, 3000);
    for (int i = 0; i < 4; i++) {
      std::string n = std::to_string(i);
      SendAll(fd, "POST /again HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n" + n);
      std::string want = "got [" + n + "]";
      std::string again = ReadAll(fd, want);
      EXPECT_NE(again.find(want), std::string::npos) << "request " << i << ": " << again;
      std::this_thread::sleep_for(150ms);
    }
    ::close(fd);
  }
  // A handler slower than the read time-out still answers; the connection ends after it, and
  // the answer says so.
  {
    int fd = Dial(ts.port, 3000);
    SendAll(fd, "POST /slow-answer HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok");
    std::string out = ReadAll(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("got [ok]")) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    ::close(fd);
  }
}

TEST(ServerTimeouts, WriteTimeoutEndsAnAnswerTheClientDoesNotRead) {
  std::atomic<bool> failed{false};
  std::atomic<int64_t> failedAfterMs{-1};
  TestServer ts(
      HandlerFunc::New([&](ResponseWriter& w, Request&) -> Task<void> {
        auto t0 = Clock::now();
        const std::string chunk(64 << 10, 'x');
        for (int i = 0; i < 1024; i++) {  // 64 MiB: far beyond the socket buffers
          auto n = co_await w.Write(chunk);
          if (!n) {
            failed = true;
            break;
          }
        }
        failedAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      }),
      [](Server& s) { s.WriteTimeout = std::chrono::milliseconds(300); });
  int fd = Dial(ts.port, 5000);
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 500 && failedAfterMs.load() < 0; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed) << "the handler wrote 64 MiB to a client that reads nothing";
  EXPECT_GE(failedAfterMs.load(), 0);
  EXPECT_LT(failedAfterMs.load(), 4000);
  // The connection is gone: what the client reads now ends well before 64 MiB.
  size_t total = 0;
  char buf[65536];
  while (true) {
    ssize_t n = testing::Recv(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    total += static_cast<size_t>(n);
  }
  EXPECT_LT(total, size_t(64) << 20);
  ::close(fd);
}

TEST(ServerExpectContinue, InterimAnswerOnlyForAReaderAndOnlyToHTTP11) {
  BodyLog log;
  TestServer ts(HandlerFunc::New([&log](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL().Path == "/refuse") {
      co_await Error(w, "too large", 413);  // decided from the header alone
      co_return;
    }
    if (r.URL().Path == "/late") {
      co_await Sleep(300ms);  // the client must not be told to send before the handler asks
    }
    auto body = co_await ReadAll(*r.Body);
    std::string out = "got [";
    if (body) {
      log.Add("body:" + *body);
      out += *body;
    } else {
      log.Add("error:" + body.error().Message());
    }
    out += "]";
    (void)co_await w.Write(out);
  }));
  // "100 Continue" goes out when the handler starts reading, not when the request arrives.
  {
    int fd = Dial(ts.port, 3000);
    SendAll(fd,
            "POST /late HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(QuietFor(fd, 150ms)) << "100 Continue sent before the handler read the body";
    EXPECT_EQ(ReadAll(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    SendAll(fd, "hello");
    EXPECT_NE(ReadAll(fd, "got [hello]").find("got [hello]"), std::string::npos);
    ::close(fd);
  }
  // A final status decided without the body: no interim answer, and the connection ends, since
  // the client may or may not send the body it announced.
  {
    int fd = Dial(ts.port, 3000);
    SendAll(fd,
            "PUT /refuse HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
            "Content-Length: 10000000\r\n\r\n");
    std::string out = ReadAll(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    ::close(fd);
  }
  // An HTTP/1.0 client does not know the interim answer: its expectation is ignored and its
  // body, sent at once, read as it stands.
  {
    int fd = Dial(ts.port, 3000);
    SendAll(fd,
            "POST /old HTTP/1.0\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"
            "abc");
    std::string out = ReadAll(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK\r\n")) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("got [abc]"), std::string::npos) << out;
    ::close(fd);
  }
  // Any other expectation is refused before the handler runs.
  {
    int fd = Dial(ts.port, 3000);
    SendAll(fd, "POST /odd HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\nabc");
    std::string out = ReadAll(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 417 Expectation Failed\r\n")) << out;
    ::close(fd);
  }
  auto got = log.Wait(2);
  EXPECT_EQ(got, (std::vector<std::string>{"body:hello", "body:abc"}));
}

TEST(ServerRequestBodies, ShortBodyIsAnErrorNeverAWholeBody) {
  // The client stops sending (half-close) before its body is complete.
  struct Case {
    std::string_view name;
    std::string_view request;
  };
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello"},
      {"chunked without the last chunk",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"chunked cut inside a chunk",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello"},
      {"chunked cut inside the trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
       "X-T: 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyLog log;
    TestServer ts(Reader(log));
    int fd = Dial(ts.port, 3000);
    SendAll(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    std::string out = ReadAll(fd);
    ::close(fd);
    auto got = log.Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("error:")) << got[0];
    EXPECT_EQ(out.find("got ["), std::string::npos) << out;
  }
}

TEST(ServerRequestBodies, UnreadBodyBytesAreNeverParsedAsARequest) {
  // Every body here is made of requests; whatever the server does with a body its handler left
  // unread (drain it, or end the connection), it must never serve one of them.
  constexpr std::string_view kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  auto requests = [&](size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      out += kSmuggled;
    }
    return out;
  };
  auto chunked = [](std::string_view body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 4096) {
      std::string_view piece = body.substr(at, 4096);
      out += base::Sprintf("%x\r\n", piece.size());
      out += piece;
      out += "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string small = requests(1000);
  const std::string large = requests(600 << 10);  // beyond what the server drains
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string data;
    bool nextServed;  // the pipelined request after the body gets its answer
  };
  const Case cases[] = {
      {"small unread",
       base::Sprintf("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n", small.size()) +
           small + next,
       true},
      {"small partly read",
       base::Sprintf("POST /partial HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n",
                     small.size()) +
           small + next,
       true},
      {"small chunked unread",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(small) + next,
       false},
      {"large unread",
       base::Sprintf("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n", large.size()) +
           large + next,
       false},
      {"large partly read",
       base::Sprintf("POST /partial HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n",
                     large.size()) +
           large + next,
       false},
      {"large chunked unread",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(large) + next,
       false},
      // The client sends its body without waiting for the interim answer nobody sends.
      {"expect-continue unread",
       base::Sprintf("POST /a HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                     "Content-Length: %d\r\n\r\n",
                     small.size()) +
           small + next,
       false},
  };
  std::atomic<int> smuggled{0};
  TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL().Path == "/smuggled") {
      smuggled++;
    }
    if (r.URL().Path == "/partial") {
      char buf[10];
      (void)co_await r.Body->Read(buf);
    }
    std::string out = "answer " + r.URL().Path;
    (void)co_await w.Write(out);
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(ts.port, 3000);
    // The server may stop reading before the client is done sending: send from another thread.
    std::thread sender([&] { SendAll(fd, c.data); });
    std::string out = ReadAll(fd);
    sender.join();
    ::close(fd);
    EXPECT_EQ(out.find("/smuggled"), std::string::npos) << out.substr(0, 2000);
    if (c.nextServed) {
      size_t first = out.find("answer /");
      EXPECT_NE(first, std::string::npos) << out;
      EXPECT_NE(out.find("answer /next", first + 1), std::string::npos) << out;
    }
  }
  EXPECT_EQ(smuggled.load(), 0);
}

TEST(ServerAnswers, ShortOrLongerThanTheirLengthEndTheConnection) {
  std::atomic<int> overrunFailed{0};
  TestServer ts(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().Set("Content-Length", "10");
    std::string body = r.URL().Path == "/short" ? "hello" : std::string(20, 'x');
    auto n = co_await w.Write(body);
    if (!n && n.error().Is(ErrContentLength)) {
      overrunFailed++;
    }
  }));
  for (std::string_view path : {"/short", "/long"}) {
    SCOPED_TRACE(path);
    int fd = Dial(ts.port, 3000);
    // A second request waits behind the first: it must not be answered on this connection,
    // where its answer would complete the first one's body.
    SendAll(fd, "GET " + std::string(path) +
                    " HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string out = ReadAll(fd);
    ::close(fd);
    size_t body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << out;
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_NE(out.find("Content-Length: 10\r\n"), std::string::npos) << out;
    EXPECT_LT(out.size() - body - 4, 10u) << out;
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
  }
  EXPECT_EQ(overrunFailed.load(), 1);
}

}  // namespace
}  // namespace http
