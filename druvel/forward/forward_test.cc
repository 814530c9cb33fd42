/*
 * Tests the forwarder at three levels: the websocket check and the header rewriter on requests
 * built by hand, the settings that New arrives at, and whole exchanges over loopback sockets. In
 * most of the exchanges a Front server points each request at a small backend and hands it to the
 * forwarder; the test then compares what the backend recorded with what the client read. The
 * websocket part adds its own frame parser and builder, so that a raw client and a scripted server
 * can see and send exact bytes. Backends run beside the test, so shared results sit in atomics or
 * behind a mutex, and late effects are awaited rather than read at once.
 */
#include "druvel/forward/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "druvel/forward/wsconn.h"
#include "druvel/roundrobin/round_robin.h"
#include "platform/base/fmt.h"
#include "platform/http/proxy/recorder.h"
#include "platform/http/proxy/websocket.h"
#include "platform/http/server/server_test_util.h"
#include "platform/http/server/tls.h"
#include "platform/logging/logger.h"
#include "platform/logging/writer.h"
#include "platform/testing/testing.h"
#include "test/httptest/httptest.h"

namespace druvel::forward {
namespace {

using namespace std::chrono_literals;
using httptest::BackendConn;

// Headers are added rather than set, so a name listed twice stays as two separate values in the
// listed order. The websocket cases and the joined X-Forwarded-For case depend on that.
http::Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  for (const auto& [k, v] : headers) {
    r.Header.Add(k, v);
  }
  return r;
}

// The false cases mark the edges of the match. "keep-alive" followed by a second Connection value
// "Upgrade" fails because only the first value counts, and "upgraded" fails because a list item
// must match whole, not by its beginning.
TEST(IsWebsocketRequest, FirstValuesOfConnectionAndUpgrade) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", " UPGRADE "}, {"Upgrade", "h2c, WebSocket"}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "Upgrade"}, {"Upgrade", "h2c"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebsocketRequest(MakeRequest(c.headers)), c.want);
  }
}

// Runs the rewriter alone, without a proxy behind it. That is why the distrusted plain HTTP case
// expects no X-Forwarded-For at all: for plain requests the client's address is added after the
// rewriter has run, while for websocket requests the rewriter itself appends it, as the two
// websocket cases with an X-Forwarded-For show.
TEST(HeaderRewriter, ForwardedHeaders) {
  struct Case {
    std::string name;
    bool trust;
    std::string remoteAddr;
    std::string host;
    bool tls;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> want;  // "" = absent
  };
  // One value for every header the rewriter writes, each different from what the request itself
  // would yield (port 1 against 80, for example), so a kept value and a derived one can't be
  // confused.
  const std::vector<std::pair<std::string, std::string>> forged = {
      {"X-Forwarded-For", "10.0.0.9"},        {"X-Forwarded-Proto", "https"},
      {"X-Forwarded-Host", "forged.example"}, {"X-Forwarded-Port", "1"},
      {"X-Forwarded-Server", "forged"},       {"X-Real-Ip", "10.0.0.9"}};
  const Case cases[] = {
      {"distrusted values are replaced",
       false,
       "192.0.2.7:5000",
       "app.example",
       false,
       forged,
       {{"X-Forwarded-For", ""},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "app.example"},
        {"X-Forwarded-Port", "80"},
        {"X-Forwarded-Server", "proxy"},
        {"X-Real-Ip", "192.0.2.7"}}},
      {"trusted values stay, the server name is always ours",
       true,
       "192.0.2.7:5000",
       "app.example",
       false,
       forged,
       {{"X-Forwarded-For", "10.0.0.9"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "forged.example"},
        {"X-Forwarded-Port", "1"},
        {"X-Forwarded-Server", "proxy"},
        {"X-Real-Ip", "10.0.0.9"}}},
      {"bare host over TLS",
       false,
       "192.0.2.7:5000",
       "app.example",
       true,
       {},
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Port", "443"}}},
      {"port of the Host wins",
       false,
       "192.0.2.7:5000",
       "app.example:8443",
       true,
       {},
       {{"X-Forwarded-Port", "8443"}, {"X-Forwarded-Host", "app.example:8443"}}},
      {"trusted https proto gives 443",
       true,
       "192.0.2.7:5000",
       "app.example",
       false,
       {{"X-Forwarded-Proto", "https"}},
       {{"X-Forwarded-Port", "443"}}},
      {"IPv6 zone is cut",
       false,
       "[fe80::1%eth0]:5000",
       "",
       false,
       {},
       {{"X-Real-Ip", "fe80::1"}, {"X-Forwarded-Host", ""}}},
      {"no port on the remote address: no client address",
       false,
       "192.0.2.7",
       "h",
       false,
       {},
       {{"X-Real-Ip", ""}}},
      {"websocket over https",
       true,
       "192.0.2.7:5000",
       "h",
       false,
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-For", "10.0.0.1"},
        {"X-Forwarded-For", "10.0.0.2"}},
       {{"X-Forwarded-Proto", "wss"}, {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 192.0.2.7"}}},
      {"websocket over http",
       false,
       "192.0.2.7:5000",
       "h",
       false,
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {{"X-Forwarded-Proto", "ws"}, {"X-Forwarded-For", "192.0.2.7"}}},
      {"trusted wss becomes ws",
       true,
       "192.0.2.7:5000",
       "h",
       false,
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"X-Forwarded-Proto", "wss"}},
       {{"X-Forwarded-Proto", "ws"}, {"X-Forwarded-Port", "80"}}},
  };
  for (const Case& c : cases) {
    http::Request r = MakeRequest(c.in);
    r.RemoteAddr = c.remoteAddr;
    r.SetHost(c.host);
    if (c.tls) {
      // An empty state is enough: its mere presence marks the request as having come over TLS,
      // which gives "https" and port 443 when the Host names no port.
      r.TLS = std::make_shared<http::TLSConnectionState>();
    }
    // The host name is passed in as a fixed "proxy", so the expected X-Forwarded-Server doesn't
    // depend on the machine running the test.
    HeaderRewriter(c.trust, "proxy").Rewrite(r);
    for (const auto& [k, v] : c.want) {
      EXPECT_EQ(r.Header.Get(k), v) << c.name << ": " << k;
      if (!v.empty()) {
        EXPECT_EQ(r.Header.Values(k).size(), 1u) << c.name << ": " << k;
      }
    }
  }
}

// Covers the defaults first, then the flush interval, the TLS settings and the handling of a
// failing option.
TEST(New, SettlesTheSettings) {
  auto plain = Forwarder::New();
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->Streaming());
  EXPECT_EQ((*plain)->FlushInterval(), 0ms);
  // The accessor returns the interface, so the cast is what proves that the default is a
  // HeaderRewriter; the check for null must stop the test before its fields are read.
  auto rw = std::dynamic_pointer_cast<const HeaderRewriter>((*plain)->Rewriter());
  ASSERT_NE(rw, nullptr);
  EXPECT_TRUE(rw->TrustForwardHeader);
  EXPECT_EQ(rw->Hostname, Hostname());
  EXPECT_EQ((*plain)->RoundTripper(), http::DefaultTransport());

  struct Case {
    std::vector<optSetter> opts;
    base::Duration want;
  };
  // New settles the interval after all options have run, so their order doesn't matter. In the
  // last case 250 ms is stored first, then streaming is off, and New resets the interval to zero.
  const Case cases[] = {
      {{Stream(true)}, 100ms},
      {{Stream(true), StreamingFlushInterval(250ms)}, 250ms},
      {{StreamingFlushInterval(250ms), Stream(false)}, 0ms},
  };
  for (const Case& c : cases) {
    auto f = Forwarder::New(c.opts);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->FlushInterval(), c.want);
  }

  // No option sets the TLS settings directly. New finds them by looking into the given round
  // tripper when that is an http::Transport, so the server name set here must show up in the
  // forwarder.
  http::TransportOptions to;
  to.TLSClient = http::TLSClientConfig{};
  to.TLSClient->ServerName = "backend.internal";
  to.TLSClient->NextProtos = {"h2", "http/1.1"};
  auto withTLS = Forwarder::New({RoundTripper(*http::Transport::New(to)), PassHostHeader(true)});
  ASSERT_TRUE(withTLS);
  ASSERT_TRUE((*withTLS)->TLSClientConfig());
  EXPECT_EQ((*withTLS)->TLSClientConfig()->ServerName, "backend.internal");
  EXPECT_TRUE((*withTLS)->PassHost());

  // The second option would set this flag. It must stay false, because New returns the first
  // option's error without calling the ones after it.
  bool ranAfter = false;
  auto failed = Forwarder::New({[](Forwarder&) -> base::Status { return base::NewError("bad"); },
                                [&](Forwarder&) -> base::Status {
                                  ranAfter = true;
                                  return base::Ok();
                                }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "bad");
  EXPECT_FALSE(ranAfter);
}

// Our server in front of a forwarder, pointing every request at `target` as a balancer does.
struct Front {
  // `hostOnly`: only the scheme and host change, as round robin points a request.
  explicit Front(std::string target, std::vector<optSetter> opts = {},
                 std::function<void(http::ResponseWriter&)> before = {}, bool hostOnly = false) {
    auto f = Forwarder::New(opts);
    EXPECT_TRUE(f) << (f ? "" : f.error().Message());
    forwarder = *f;
    http::URL u = *http::Parse(target);
    // The handler captures its own shared pointer instead of `this`, so the forwarder lives as
    // long as the handler does, whatever happens to the Front.
    auto fwd = forwarder;
    server = std::make_unique<http::testing::TestServer>(http::HandlerFunc::New(
        [fwd, u, before, hostOnly](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          // Retargeting works on a copy, which leaves the server's own request as it arrived. The
          // forwarder takes the request by reference, so the copy has to stay in this coroutine's
          // frame until the awaited ServeHTTP has finished.
          http::Request copy = r;
          if (hostOnly) {
            // Keeps the path and query that the server parsed, so the forwarder has no need to
            // parse the request target again.
            copy.SetURLTarget(u.Scheme, u.Host);
          } else {
            // Replaces the whole URL, path included. The forwarder then has to restore the
            // client's path and query from the request target, which is the branch in
            // ApplyRequestTarget that parses.
            copy.SetURL(u);
          }
          // Runs before the forwarder so that headers set here are already on the writer when the
          // answer, or a websocket upgrade, is written.
          if (before) {
            before(w);
          }
          co_await fwd->ServeHTTP(w, copy);
        }));
  }
  int Port() const { return server->port; }
  std::shared_ptr<Forwarder> forwarder;
  // Declared after the forwarder and therefore destroyed before it.
  std::unique_ptr<http::testing::TestServer> server;
};

// `headers` is pasted in front of the Connection line, so each header in it must bring its own
// CRLF. "Connection: close" lets a read without `until` run to the end of the connection instead
// of waiting on one that is kept alive.
std::string Get(int port, std::string_view target, std::string_view headers = "",
                std::string_view until = "") {
  return http::testing::RoundTrip(
      port,
      base::Sprintf("GET %s HTTP/1.1\r\nHost: front.example:8000\r\n%sConnection: close\r\n\r\n",
                    target, headers),
      until);
}

TEST(Forwarder, ForwardedHeadersInBothTrustModes) {
  for (bool trust : {false, true}) {
    httptest::SimpleBackend backend;
    Front front(backend.server.URL(),
                {Rewriter(std::make_shared<HeaderRewriter>(trust, "proxy-host"))});
    std::string got = Get(front.Port(), "/",
                          "X-Forwarded-For: 10.9.9.9\r\nX-Real-Ip: 10.9.9.9\r\n"
                          "X-Forwarded-Server: forged\r\n");
    ASSERT_NE(got.find("200 OK"), std::string::npos) << got;
    auto reqs = backend.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const httptest::ParsedRequest& r = reqs[0];
    EXPECT_EQ(r.Get("X-Forwarded-For"), trust ? "10.9.9.9, 127.0.0.1" : "127.0.0.1");
    EXPECT_EQ(r.Count("X-Forwarded-For"), 1u);
    EXPECT_EQ(r.Get("X-Real-Ip"), trust ? "10.9.9.9" : "127.0.0.1");
    EXPECT_EQ(r.Get("X-Forwarded-Server"), "proxy-host");
    EXPECT_EQ(r.Get("X-Forwarded-Proto"), "http");
    // The backend's own address doesn't appear here although passHost is off: rewriteRequest runs
    // the rewriter before it replaces the Host. The port 8000 below likewise comes from the Host
    // header, not from the port the front listens on.
    EXPECT_EQ(r.Get("X-Forwarded-Host"), "front.example:8000");
    EXPECT_EQ(r.Get("X-Forwarded-Port"), "8000");
  }
}

TEST(Forwarder, HostAndClientPathReachTheServer) {
  httptest::SimpleBackend backend;
  // A path on the server's URL is not joined with the client's.
  Front plain(backend.server.URL() + "/api");
  Front passing(backend.server.URL() + "/api", {PassHostHeader(true)});
  // Escaped, and plain (sent as it came).
  // Pointed at the server only: a target nothing changed goes as it came.
  Front pointed(backend.server.URL(), {}, {}, true);
  // The targets hold escapes that decoding and encoding again could change: "%2F" in the path must
  // not turn into a slash, "+" must stay as it is, and "%7e" must neither be decoded nor change
  // its letter case.
  for (const std::string target : {"/a%2Fb/c%20d?x=%2F&y=1+2", "/plain/p?x=1&y", "/p?", "/%7e"}) {
    SCOPED_TRACE(target);
    // The backend keeps recording across targets. Since Get waits for each answer, the three
    // requests of this round sit at `before`, `before + 1` and `before + 2`, in the order they are
    // sent below.
    size_t before = backend.Requests().size();
    ASSERT_NE(Get(plain.Port(), target).find("200 OK"), std::string::npos);
    ASSERT_NE(Get(passing.Port(), target).find("200 OK"), std::string::npos);
    ASSERT_NE(Get(pointed.Port(), target).find("200 OK"), std::string::npos);
    auto reqs = backend.Requests();
    ASSERT_EQ(reqs.size(), before + 3);
    // Parsing "/p?" leaves an empty query, and the target rebuilt from the parts has no question
    // mark. Only the front that changes just scheme and host sends "/p?" on unchanged.
    const std::string joined = target == "/p?" ? "/p" : target;  // the server's URL has no "?"
    EXPECT_EQ(reqs[before].Target, joined);
    EXPECT_EQ(reqs[before].Get("Host"), backend.server.Addr());
    EXPECT_EQ(reqs[before + 1].Target, joined);
    EXPECT_EQ(reqs[before + 1].Get("Host"), "front.example:8000");
    EXPECT_EQ(reqs[before + 2].Target, target);
  }
}

TEST(Forwarder, TrailersPass) {
  httptest::Backend backend([](BackendConn& c) -> http::Task<void> {
    if (!co_await c.ReadRequest()) {
      co_return;
    }
    (void)co_await c.Write(
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n");
  });
  Front front(backend.URL(), {Stream(true)});
  // Reads until the trailer line and the blank line after it, since the trailer is the last thing
  // the answer carries.
  std::string got = Get(front.Port(), "/", "Te: trailers\r\n", "X-Sum: 42\r\n\r\n");
  size_t body = got.find("hello");
  ASSERT_NE(body, std::string::npos) << got;
  // The search starts at the body, so the field counts only if it follows the data. Sent as an
  // ordinary header it would stand before "hello" and not be found.
  EXPECT_NE(got.find("X-Sum: 42", body), std::string::npos) << got;
}

TEST(Forwarder, StreamingFlushesEveryInterval) {
  // A body of known length whose second half comes late: only periodic flushes let the first
  // half reach the client before the server is done.
  constexpr auto kLate = 800ms;
  httptest::Backend backend([&](BackendConn& c) -> http::Task<void> {
    if (!co_await c.ReadRequest()) {
      co_return;
    }
    (void)co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    // The pause sits between the two halves of a body whose length is announced as 10, so the
    // proxy holds five bytes and knows that more will come.
    co_await c.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kLate));
    (void)co_await c.Write("world");
  });
  struct Case {
    std::vector<optSetter> opts;
    bool early;
  };
  // The second case asks for a 10 ms interval with streaming off. New drops that interval, so the
  // first half has to wait for the end of the body.
  const Case cases[] = {
      {{Stream(true)}, true},
      {{Stream(false), StreamingFlushInterval(10ms)}, false},
  };
  for (const Case& c : cases) {
    Front front(backend.URL(), c.opts);
    int fd = http::testing::Dial(front.Port());
    ASSERT_GE(fd, 0);
    // Taken before the request is sent, so the measured time includes the server's whole pause.
    const auto start = std::chrono::steady_clock::now();
    http::testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: f\r\n\r\n");
    std::string got = http::testing::ReadAll(fd, "hello");
    const auto firstHalf = std::chrono::steady_clock::now() - start;
    // When nothing is flushed early, one read can bring both halves. Reading again would then wait
    // for bytes that never come, so the second read happens only if "world" is still missing.
    if (got.find("world") == std::string::npos) {
      got += http::testing::ReadAll(fd, "world");
    }
    ::close(fd);
    EXPECT_NE(got.find("helloworld"), std::string::npos) << got;
    // With an 800 ms pause, an early first half must arrive within 500 ms, which leaves room for
    // the 100 ms default interval on a slow machine. A late one must take at least 750 ms; the 50
    // ms allow for imprecise timers.
    if (c.early) {
      EXPECT_LT(firstHalf, kLate - 300ms);
    } else {
      EXPECT_GE(firstHalf, kLate - 50ms);
    }
  }
}

TEST(Forwarder, TransportFailuresBecomeAnswers) {
  // Accepts the request and then stays quiet for 3 s, far longer than the 200 ms header timeout
  // set below, so the timeout is what ends the exchange.
  httptest::Backend silent([](BackendConn& c) -> http::Task<void> {
    if (co_await c.ReadRequest()) {
      co_await c.Sleep(3000ms);
    }
  });
  http::TransportOptions to;
  to.ResponseHeaderTimeout = 200ms;
  auto transport = *http::Transport::New(to);
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  };
  // The first target is a free port where nothing listens, so connecting fails and gives 502. The
  // second connects but gets no response head in time, which gives 504.
  const Case cases[] = {
      {base::Sprintf("http://127.0.0.1:%d", httptest::FreePort()), "502 Bad Gateway",
       "Bad Gateway"},
      {silent.URL(), "504 Gateway Timeout", "Gateway Timeout"},
  };
  for (const Case& c : cases) {
    // The response modifier sees the error handler's answer like any other.
    Front front(c.target, {RoundTripper(transport), ResponseModifier([](http::Response& res) {
                             // Records the status the modifier was given, which proves that it ran
                             // on the error answer and not on some other response.
                             res.Header.Set("X-Seen", std::to_string(res.StatusCode));
                             return base::Ok();
                           })});
    std::string got = Get(front.Port(), "/");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << got;
    // The search begins at the blank line after the head, because the status line contains the
    // same words and would match even if the body were empty.
    EXPECT_NE(got.find(c.body, got.find("\r\n\r\n")), std::string::npos) << got;
    EXPECT_NE(got.find("X-Seen: " + c.status.substr(0, 3)), std::string::npos) << got;
  }
}

TEST(Forwarder, CancelledClientGets499) {
  httptest::Backend silent([](BackendConn& c) -> http::Task<void> {
    if (co_await c.ReadRequest()) {
      co_await c.Sleep(3000ms);
    }
  });
  auto f = *Forwarder::New();
  // This test calls the forwarder directly, without a server, so it has to supply what a server
  // would fill in: the request target, the remote address and the context.
  http::Request r = httptest::NewRequest("GET", silent.URL());
  r.SetRequestURI("/slow");
  r.RemoteAddr = "127.0.0.1:4000";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  r.SetContext(ctx);
  // Cancels after 150 ms, when the request should already be waiting for the silent backend. The
  // thread holds its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  http::Recorder w;
  httptest::IOThread io;
  const auto start = std::chrono::steady_clock::now();
  io.Run(f->ServeHTTP(w, r));
  // The thread must be joined before it goes out of scope, since destroying a std::thread that is
  // still joinable terminates the program.
  canceller.join();
  // The backend sleeps for 3 s, so finishing earlier shows that the cancellation ended the
  // exchange and not the backend.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(w.Code, 499);
  EXPECT_EQ(w.Body, "Client Closed Request");
}

// Puts the real balancer in front, to show that the scheme and host it sets are enough for the
// forwarder and that the client's path and query survive.
TEST(Forwarder, BehindRoundRobin) {
  httptest::SimpleBackend a(200, "a"), b(200, "b");
  auto f = *Forwarder::New({Stream(true)});
  auto rr = *roundrobin::RoundRobin::New(f);
  ASSERT_TRUE(rr->UpsertServer(*http::Parse(a.server.URL()), {roundrobin::Weight(1)}));
  ASSERT_TRUE(rr->UpsertServer(*http::Parse(b.server.URL()), {roundrobin::Weight(2)}));
  http::testing::TestServer front(rr);
  std::string bodies;
  for (int i = 0; i < 3; ++i) {
    std::string got = Get(front.port, "/p?q=1");
    // Each body is one letter, so the last byte of the answer names the server that gave it.
    bodies += got.substr(got.size() - 1);
  }
  EXPECT_EQ(bodies, "bab");  // the interleaved order for weights 1 and 2
  ASSERT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(a.Requests()[0].Target, "/p?q=1");
}

TEST(Forwarder, BrokenRequestFramingNeverReachesTheServer) {
  // A body framing the proxy reads one way and another reader could read another way would let
  // a second request hide in the first: each of these is refused with 400 and the connection
  // ends, and nothing after the fault reaches the server.
  httptest::SimpleBackend backend;
  auto f = *Forwarder::New();
  auto rr = *roundrobin::RoundRobin::New(f);
  ASSERT_TRUE(rr->UpsertServer(*http::Parse(backend.server.URL()), {roundrobin::Weight(1)}));
  http::testing::TestServer front(rr);
  // The head is valid in every case; only the chunked body that follows is broken. The request
  // appended after each body would be answered or forwarded if the server went on reading past the
  // fault.
  const std::string head = "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // The overflow case has 17 hex digits, which is 2^64 + 5. A parser that wrapped at 64 bits would
  // read 5, exactly the length of "hello", and accept the chunk. In the last-chunk case the next
  // request line stands where the closing blank line or a trailer should be.
  const std::pair<std::string_view, std::string> cases[] = {
      {"size line ends in LF", "5\nhello\r\n0\r\n\r\n" + smuggled},
      {"extension ends in LF", "5;x\nhello\r\n0\r\n\r\n" + smuggled},
      {"0x size", "0x5\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"negative size", "-1\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"size overflows", "10000000000000005\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"data without CRLF", "5\r\nhello" + smuggled},
      {"last chunk without CRLF", "0\r\n" + smuggled},
      {"overlong extension", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n" + smuggled},
  };
  for (const auto& [name, body] : cases) {
    int fd = http::testing::Dial(front.port, 3000);
    http::testing::SendAll(fd, head + body);
    std::string got = http::testing::ReadAll(fd);
    EXPECT_TRUE(http::testing::ClosedByPeer(fd)) << name;
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << name << ": " << got;
  }
  // Neither target may show up: the second request because it must not be parsed at all, and the
  // first because its body never became complete.
  for (const auto& r : backend.Requests()) {
    EXPECT_NE(r.Target, "/smuggled");
    EXPECT_NE(r.Target, "/first") << "a request with a broken body was passed on whole";
  }
}

TEST(Forwarder, BrokenResponseFramingIs502AndTheConnectionIsDropped) {
  struct Case {
    std::string_view name;
    std::string_view answer;
  };
  // Every answer begins with a plausible 200 head, and most break only in the chunked body. The
  // expected 502 therefore also demands that the head isn't passed to the client before the fault
  // is noticed.
  const Case cases[] = {
      {"size line ends in LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n"},
      {"0x size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n"},
      {"size overflows",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n"},
      {"data without CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX0\r\n\r\n"},
      {"CL and TE",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::atomic<int> served{0};
    httptest::Backend backend([&, answer = c.answer](BackendConn& conn) -> http::Task<void> {
      // The backend keeps serving on one connection until the peer closes it. Without this loop
      // the proxy would have to open a second connection anyway, and the check for reuse would
      // prove nothing.
      while (true) {
        auto r = co_await conn.ReadRequest();
        if (!r) {
          co_return;
        }
        served++;
        std::string_view reply =
            r->Target == "/ok" ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : answer;
        if (!co_await conn.Write(reply)) {
          co_return;
        }
      }
    });
    Front front(backend.URL());
    std::string got = Get(front.Port(), "/broken");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << c.name << ": " << got;
    std::string next = Get(front.Port(), "/ok");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 ")) << c.name << ": " << next;
    // One connection for the broken answer and a new one for "/ok". A count of 1 would mean that
    // leftover bytes of the broken answer could be taken for the start of the next.
    EXPECT_EQ(backend.Connections(), 2) << c.name << ": the broken connection was reused";
  }
}

TEST(Forwarder, DebugLinesAndRoundTrip) {
  // Capturing at debug level sends the request through serveTraced and the writer that counts
  // status and length; at info level ServeHTTP hands it straight to the proxy.
  auto out = logging::CaptureStandardLogger(logging::Level::kDebug);
  httptest::SimpleBackend backend(200, "12345");
  Front front(backend.server.URL());
  ASSERT_NE(Get(front.Port(), "/").find("12345"), std::string::npos);
  // The closing log lines can be written after the client has already read the whole answer, so
  // they are awaited instead of being looked up at once.
  EXPECT_TRUE(out->WaitFor(
      [](const std::string& s) {
        return s.find("completed ServeHttp on request") != std::string::npos &&
               s.find("trindle/druvel/forward: completed") != std::string::npos;
      },
      5s))
      << out->Contents();
  std::string logs = out->Contents();
  EXPECT_NE(logs.find("trindle/druvel/forward: begin ServeHttp on request"), std::string::npos);
  EXPECT_NE(logs.find("trindle/druvel/forward/http: begin ServeHttp on request"),
            std::string::npos);
  // The logged URL has no path because Front replaced the whole URL, and the director restores the
  // client's path only on the outgoing copy. Length 5 is the size of "12345".
  EXPECT_NE(logs.find("Round trip: " + backend.server.URL() + ", code: 200, Length: 5, duration: "),
            std::string::npos)
      << logs;
  // The standard logger is shared by the whole process. Going back to info level keeps later tests
  // off the debug path.
  logging::CaptureStandardLogger(logging::Level::kInfo);
}

// --- websocket -------------------------------------------------------------------------------

struct Frame {
  uint8_t opcode = 0;
  bool fin = false;
  std::string payload;
  // A close payload starts with the code in two bytes, high byte first: 0x0F 0xA0 gives 4000.
  // Payloads shorter than that carry no code and give 0, which is not a code a peer can send.
  int CloseCode() const {
    return payload.size() < 2 ? 0 : (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
  }
  std::string CloseReason() const { return payload.size() < 2 ? "" : payload.substr(2); }
};

// One frame from the start of `buf` (removed), or none when more bytes are needed.
std::optional<Frame> ParseFrame(std::string& buf) {
  // Each early return leaves `buf` untouched, so the caller can append more bytes and parse again
  // from the start of the same frame.
  if (buf.size() < 2) {
    return std::nullopt;
  }
  Frame f;
  f.fin = (buf[0] & 0x80) != 0;
  f.opcode = buf[0] & 0x0F;
  bool masked = (buf[1] & 0x80) != 0;
  uint64_t len = buf[1] & 0x7F;
  size_t pos = 2;
  // Lengths up to 125 stand in the second byte itself. 126 means that the real length follows in 2
  // bytes and 127 that it follows in 8, high byte first.
  if (len >= 126) {
    size_t n = len == 126 ? 2 : 8;
    if (buf.size() < pos + n) {
      return std::nullopt;
    }
    len = 0;
    for (size_t i = 0; i < n; ++i) {
      len = (len << 8) | uint8_t(buf[pos + i]);
    }
    pos += n;
  }
  // Stays all zero for an unmasked frame, so the XOR below changes nothing and both kinds share
  // one loop.
  uint8_t mask[4] = {};
  if (masked) {
    if (buf.size() < pos + 4) {
      return std::nullopt;
    }
    std::memcpy(mask, buf.data() + pos, 4);
    pos += 4;
  }
  if (buf.size() < pos + len) {
    return std::nullopt;
  }
  f.payload = buf.substr(pos, len);
  for (size_t i = 0; i < f.payload.size(); ++i) {
    f.payload[i] = char(f.payload[i] ^ mask[i & 3]);
  }
  // Removes just this frame. Bytes of a following frame that came in the same read stay at the
  // front for the next call.
  buf.erase(0, pos + len);
  return f;
}

// `first` is the complete first byte, not just the opcode: 0x81 is a final text frame, 0x01 a text
// frame with more to follow, and 0xC1 a final text frame with the RSV1 bit set. This lets tests
// build frames that a regular client would refuse to send.
std::string FrameBytes(uint8_t first, std::string_view payload, bool mask) {
  std::string out(1, char(first));
  // The length shares this byte with the mask bit and has no extended form here, so payloads must
  // stay at 125 bytes or fewer. The large message further down is built by hand for that reason.
  out.push_back(char((mask ? 0x80 : 0) | payload.size()));
  const char key[4] = {1, 2, 3, 4};
  if (mask) {
    out.append(key, 4);
  }
  for (size_t i = 0; i < payload.size(); ++i) {
    out.push_back(mask ? char(payload[i] ^ key[i & 3]) : payload[i]);
  }
  return out;
}

// A websocket client on a raw socket, to see frames exactly as the proxy sends them.
struct RawClient {
  int fd = -1;
  std::string buf;
  // Closes the one descriptor this client owns. Handshake overwrites `fd` without closing it, so
  // use each client for a single handshake.
  ~RawClient() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Sends the opening handshake; returns the answer's head (or everything up to the close).
  std::string Handshake(int port, std::string_view extra = "") {
    fd = http::testing::Dial(port);
    http::testing::SendAll(fd, base::Sprintf("GET /ws HTTP/1.1\r\nHost: front.example\r\n"
                                             "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                             "Sec-WebSocket-Version: 13\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                             "%s\r\n",
                                             extra));
    // The read can bring more than the head, such as frames the server sent right behind it. Those
    // bytes stay in `buf`, where Read and Rest look first.
    buf = http::testing::ReadAll(fd, "\r\n\r\n");
    size_t end = buf.find("\r\n\r\n");
    // Without a blank line the connection ended inside the head; the caller gets whatever came,
    // and the buffer is left empty.
    if (end == std::string::npos) {
      return std::exchange(buf, "");
    }
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    return head;
  }
  // What is buffered plus what arrives until `until` shows (or the connection ends).
  std::string Rest(std::string_view until = {}) {
    std::string got = std::exchange(buf, "");
    if (until.empty() || got.find(until) == std::string::npos) {
      got += http::testing::ReadAll(fd, until);
    }
    return got;
  }
  std::optional<Frame> Read() {
    while (true) {
      // Parsing comes before receiving, because a whole frame may already be buffered and waiting
      // for more bytes could then block without end.
      if (auto f = ParseFrame(buf)) {
        return f;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        return std::nullopt;
      }
      buf.append(tmp, size_t(n));
    }
  }
  // Frames from a client have to be masked, so the mask isn't left to the caller.
  void Send(uint8_t first, std::string_view payload) {
    http::testing::SendAll(fd, FrameBytes(first, payload, true));
  }
};

// A websocket server that answers the handshake, then sends `script` and records the frames it
// receives until the connection ends.
struct ScriptedServer {
  explicit ScriptedServer(std::string script)
      : server([this, script](BackendConn& c) -> http::Task<void> {
          auto req = co_await c.ReadHead();
          if (!req) {
            co_return;
          }
          // The accept value must be derived from the key the proxy sent on its own connection to
          // this server; otherwise the proxy would reject the handshake. The script goes out in
          // the same write, so its first frames can reach the proxy together with the head and
          // must not be lost there.
          std::string accept = http::WebsocketAcceptKey(req->Get("Sec-WebSocket-Key"));
          (void)co_await c.Write(
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
              accept + "\r\n\r\n" + script);
          std::string in;
          char tmp[4096];
          while (true) {
            auto n = co_await c.ReadSome(std::span(tmp, sizeof tmp));
            if (!n) {
              break;
            }
            in.append(tmp, *n);
            // One read may complete several frames or none, so all complete ones are taken and the
            // rest waits in `in`.
            while (auto f = ParseFrame(in)) {
              std::lock_guard lock(mu);
              received.push_back(*f);
            }
          }
          // Set only after the last frame has been stored. A test that waits for this flag and
          // then calls Received sees everything the proxy sent.
          done = true;
        }) {}
  std::vector<Frame> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::mutex mu;
  std::vector<Frame> received;
  std::atomic<bool> done{false};
  // Last on purpose: its handler uses the members above, so they must be built before it and
  // destroyed after it.
  httptest::Backend server;
};

using test::Eventually;

TEST(ForwarderWebsocket, EchoWithPingPongHeadersAndClose) {
  auto out = logging::CaptureStandardLogger(logging::Level::kInfo);
  httptest::WebsocketEchoServer echo;
  std::atomic<int> hookCalls{0};
  std::atomic<bool> hookHadConn{false};
  Front front("http://" + echo.Addr(),
              {Rewriter(std::make_shared<HeaderRewriter>(true, "proxy-host")),
               WebsocketConnectionClosedHook([&](const http::Request&, const http::ConnPtr& c) {
                 // Stored before the counter goes up, so a test that has seen the count reach 1
                 // can rely on this flag.
                 hookHadConn = c != nullptr;
                 hookCalls++;
               })},
              [](http::ResponseWriter& w) { w.Header().Set("X-Front", "1"); });

  httptest::WebsocketClient client;
  ASSERT_TRUE(
      client.Dial(base::Sprintf("127.0.0.1:%d", front.Port()), "/chat?room=1",
                  {{"Sec-WebSocket-Protocol", "chat, superchat"}, {"X-Forwarded-Proto", "https"}}));
  // The upgrade answer is written by the websocket path, not by the reverse proxy; headers already
  // set on the writer must still be part of it.
  EXPECT_EQ(client.ResponseHeader("X-Front"), "1");
  EXPECT_EQ(client.ResponseHeader("Sec-WebSocket-Protocol"), "chat");
  EXPECT_EQ(echo.LastRequestHeader("X-Forwarded-Proto"), "wss");
  EXPECT_EQ(echo.LastRequestHeader("X-Forwarded-For"), "127.0.0.1");
  // The rewriter saw the server's address as Host.
  EXPECT_EQ(echo.LastRequestHeader("X-Forwarded-Host"), echo.Addr());
  EXPECT_EQ(echo.LastRequestHeader("X-Forwarded-Port"), echo.Addr().substr(10));
  EXPECT_EQ(echo.LastRequestHeader("Host"), echo.Addr());
  EXPECT_EQ(echo.LastRequestHeader("X-Forwarded-Server"), "proxy-host");

  ASSERT_TRUE(client.SendText("hello"));
  EXPECT_EQ(client.Receive().value_or("<failed>"), "hello");
  ASSERT_TRUE(client.Ping("p1"));
  // The echo of this message marks a point in time: messages keep their order, so once "x" is
  // back, the earlier ping and its pong have made the trip too.
  ASSERT_TRUE(client.SendText("x"));
  EXPECT_EQ(client.Receive().value_or("<failed>"), "x");
  // The server got the ping and answered it; the proxy answered nothing itself.
  EXPECT_EQ(echo.Pings(), std::vector<std::string>{"p1"});
  EXPECT_EQ(client.Pongs(), std::vector<std::string>{"p1"});

  ASSERT_TRUE(client.CloseWith(1001, "bye"));
  EXPECT_TRUE(Eventually([&] { return echo.CloseCode() == 1001; })) << echo.CloseCode();
  EXPECT_TRUE(Eventually([&] { return hookCalls == 1; }));
  EXPECT_TRUE(hookHadConn);
  // A close frame from the client is a regular end, so the relay must not log it as a copying
  // error.
  EXPECT_EQ(out->Contents().find("Error when copying"), std::string::npos) << out->Contents();
}

TEST(ForwarderWebsocket, ServerGoneWithoutCloseFrame) {
  auto out = logging::CaptureStandardLogger(logging::Level::kInfo);
  httptest::WebsocketEchoServer echo;
  echo.DropAfterFirstMessage(true);
  Front front("http://" + echo.Addr());
  httptest::WebsocketClient client;
  ASSERT_TRUE(client.Dial(base::Sprintf("127.0.0.1:%d", front.Port()), "/"));
  ASSERT_TRUE(client.SendText("a"));
  EXPECT_EQ(client.Receive().value_or("<failed>"), "a");
  EXPECT_FALSE(client.Receive());
  // The connection simply ends for the client as well. Code 1006 appears in the log below but is
  // never sent, since the protocol reserves it for a connection lost without a close frame.
  EXPECT_EQ(client.PeerCloseCode(), 0);
  EXPECT_TRUE(out->WaitFor(
      [](const std::string& s) {
        return s.find(
                   "trindle/druvel/forward/websocket: Error when copying from backend to "
                   "client: websocket: close 1006 (abnormal closure): unexpected EOF") !=
               std::string::npos;
      },
      5s))
      << out->Contents();
}

TEST(ForwarderWebsocket, CloseCodesTravel) {
  struct Case {
    std::string name;
    std::string fromServer;
    int clientCode;
    std::string clientReason;
    int serverCode;  // what the proxy sent back to the server (0: no close)
  };
  // A code and reason pass through unchanged. An empty close is reported inside the proxy as 1005,
  // which may not be sent in a frame, so the client gets 1000 with that text as its reason. In the
  // last case 0xC1 sets RSV1 with no extension agreed: the client is told 1011 and the faulty
  // server 1002.
  const Case cases[] = {
      {"close with a code and reason", FrameBytes(0x88, std::string("\x0f\xa0", 2) + "app", false),
       4000, "app", 4000},
      {"close without a status", FrameBytes(0x88, "", false), 1000,
       "websocket: close 1005 (no status)", 0},
      {"a broken frame is a failure, not a normal closure", FrameBytes(0xC1, "zip", false), 1011,
       "websocket: RSV1 set", 1002},
  };
  for (const Case& c : cases) {
    // The "hi" in front shows that the relay was working before the close, so a failed handshake
    // can't pass for a closing case.
    ScriptedServer backend(FrameBytes(0x81, "hi", false) + c.fromServer);
    Front front(backend.server.URL());
    RawClient client;
    ASSERT_NE(client.Handshake(front.Port()).find("101 Switching Protocols"), std::string::npos)
        << c.name;
    auto hi = client.Read();
    ASSERT_TRUE(hi) << c.name;
    EXPECT_EQ(hi->opcode, 1);
    EXPECT_EQ(hi->payload, "hi");
    auto closing = client.Read();
    ASSERT_TRUE(closing) << c.name;
    EXPECT_EQ(closing->opcode, 8) << c.name;
    EXPECT_EQ(closing->CloseCode(), c.clientCode) << c.name;
    EXPECT_EQ(closing->CloseReason(), c.clientReason) << c.name;
    EXPECT_FALSE(client.Read()) << c.name;  // and then the connection ends
    ASSERT_TRUE(Eventually([&] { return backend.done.load(); })) << c.name;
    auto got = backend.Received();
    if (c.serverCode == 0) {
      // The answer to its own close carries no code.
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_EQ(got[0].opcode, 8);
      EXPECT_EQ(got[0].payload, "");
    } else {
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_EQ(got[0].opcode, 8) << c.name;
      EXPECT_EQ(got[0].CloseCode(), c.serverCode) << c.name;
    }
  }
}

TEST(ForwarderWebsocket, MessagesOfManyFramesAndLargeOnes) {
  ScriptedServer backend("");
  Front front(backend.server.URL());
  RawClient client;
  ASSERT_NE(client.Handshake(front.Port()).find("101"), std::string::npos);
  // A text message in two frames with a ping between them, then a 100 KB binary message.
  client.Send(0x01, "hel");
  // 0x89 is a final ping, which the protocol allows between the pieces of a message, and the 0x80
  // below is the final continuation. The ping has to get through without ending or damaging the
  // text message around it.
  client.Send(0x89, "mid");
  client.Send(0x80, "lo");
  std::string big(100000, 'z');
  std::string frame(1, char(0x82));
  // Mask bit plus 127, which announces an 8-byte length. The loop writes it high byte first:
  // 100000 is 0x186A0, so the last three bytes are 01 86 A0 and the five before them are zero.
  frame.push_back(char(0x80 | 127));
  for (int s = 56; s >= 0; s -= 8) {
    frame.push_back(char((big.size() >> s) & 0xFF));
  }
  const char key[4] = {9, 8, 7, 6};
  frame.append(key, 4);
  for (size_t i = 0; i < big.size(); ++i) {
    frame.push_back(char(big[i] ^ key[i & 3]));
  }
  http::testing::SendAll(client.fd, frame);
  client.Send(0x88, std::string("\x03\xe8", 2));
  ASSERT_TRUE(Eventually([&] { return backend.done.load(); }));
  auto got = backend.Received();
  std::string text, binary;
  int pings = 0;
  bool closed = false;
  // Frame borders aren't compared, because the proxy may cut messages differently. Payloads are
  // joined by kind instead: a continuation belongs to the text until the first binary bytes have
  // arrived, and to the binary message from then on.
  for (const Frame& f : got) {
    if (f.opcode == 9) {
      pings++;
      EXPECT_EQ(f.payload, "mid");
    } else if (f.opcode == 8) {
      closed = true;
      EXPECT_EQ(f.CloseCode(), 1000);
    } else if (f.opcode == 1 || (f.opcode == 0 && binary.empty())) {
      text += f.payload;
    } else {
      binary += f.payload;
    }
  }
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(binary, big);
  EXPECT_EQ(pings, 1);
  EXPECT_TRUE(closed);
}

TEST(ForwarderWebsocket, RefusalRelayedRaw) {
  auto out = logging::CaptureStandardLogger(logging::Level::kInfo);
  httptest::WebsocketEchoServer echo;
  echo.RefuseWith(403, "nope");
  std::atomic<int> hookCalls{0};
  Front front("http://" + echo.Addr(),
              {WebsocketConnectionClosedHook(
                  [&](const http::Request&, const http::ConnPtr&) { hookCalls++; })});
  RawClient client;
  std::string head = client.Handshake(front.Port());
  // The body can arrive together with the head or after it, so the rest is read up to the close
  // before the whole answer is checked.
  std::string rest = head + client.Rest();
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 403 Forbidden\r\n")) << rest;
  EXPECT_NE(rest.find("X-Refused: yes\r\n"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nnope")) << rest;
  // The log line holds the address in escaped quotes, so the pattern needs a literal backslash
  // before each quote.
  EXPECT_NE(out->Contents().find(base::Sprintf(
                "trindle/druvel/forward/websocket: Error dialing \\\"%s\\\": websocket: bad "
                "handshake with resp: 403 Forbidden",
                echo.Addr())),
            std::string::npos)
      << out->Contents();
  // The hook also runs when the server refuses the upgrade, once per request, even though no
  // websocket ever existed.
  EXPECT_TRUE(Eventually([&] { return hookCalls == 1; }));
}

TEST(ForwarderWebsocket, FailuresAnsweredByTheErrorHandler) {
  auto out = logging::CaptureStandardLogger(logging::Level::kInfo);
  // No server at all: the dial fails.
  Front unreachable(base::Sprintf("http://127.0.0.1:%d", httptest::FreePort()));
  RawClient client;
  std::string got = client.Handshake(unreachable.Port());
  // Waits for the body text and not for the close, since an ordinary error answer may leave the
  // connection open. The same words in the status line can't end the wait early, because Handshake
  // has already removed the head.
  got += client.Rest("Bad Gateway");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;

  // A refusal that cannot be handed over raw.
  httptest::WebsocketEchoServer echo;
  echo.RefuseWith(403, "nope");
  auto f = *Forwarder::New();
  http::Request r = httptest::NewRequest("GET", "http://" + echo.Addr());
  r.SetRequestURI("/ws");
  r.Header.Set("Connection", "Upgrade");
  r.Header.Set("Upgrade", "websocket");
  // A recorder has no connection underneath that could be taken over, so the server's 403 can't be
  // copied to it raw and the error handler answers 500 instead.
  http::Recorder w;
  httptest::IOThread io;
  io.Run(f->ServeHTTP(w, r));
  EXPECT_EQ(w.Code, 500);
  EXPECT_NE(out->Contents().find("trindle/druvel/forward/websocket: "
                                 "*httptest.ResponseRecorder can not be hijack"),
            std::string::npos)
      << out->Contents();
}

TEST(ForwarderWebsocket, SecureServerIsDialedOfferingOnlyHTTP11) {
  // A TLS server that would speak HTTP/2: its refusal tells which protocol was negotiated.
  const auto& cert = httptest::LocalhostCert();
  http::TLSOptions o;
  o.Certificates = {*http::Certificate::FromPEM(cert.CertPEM, cert.KeyPEM)};
  auto tlsConfig = *http::TLSConfig::New(o);
  http::testing::TestServer backend(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        // The negotiated protocol travels as the body of a 403. A refusal is relayed to the client
        // as it is, so the client can read which protocol the forwarder's websocket dial agreed
        // on.
        std::string proto = r.TLS ? r.TLS->NegotiatedProtocol : "no tls";
        w.WriteHeader(403);
        (void)co_await w.Write(proto);
      }),
      [&](http::Server& s) { s.TLS = tlsConfig; });
  http::TransportOptions to;
  to.TLSClient = http::TLSClientConfig{};
  auto roots = std::make_shared<http::CertPool>();
  roots->AppendCertsFromPEM(cert.CertPEM);
  to.TLSClient->RootCAs = roots;
  // Lists h2 first, so a dial that used these settings unchanged could settle on HTTP/2. New works
  // on a copy when it narrows the list to HTTP/1.1 for websockets.
  to.TLSClient->NextProtos = {"h2", "http/1.1"};
  // Dials by name because the certificate is checked against the host, and it was made for
  // localhost.
  Front front(base::Sprintf("https://localhost:%d", backend.port),
              {RoundTripper(*http::Transport::New(to))});
  RawClient client;
  std::string got = client.Handshake(front.Port());
  got += client.Rest();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhttp/1.1")) << got;
  // The forwarder's own settings are untouched.
  EXPECT_EQ(front.forwarder->TLSClientConfig()->NextProtos,
            (std::vector<std::string>{"h2", "http/1.1"}));
}

}  // namespace
}  // namespace druvel::forward
