#include "platform/http/proxy/reverse_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace http {
namespace {

using httptest::BackendConn;
using httptest::Fetch;
using httptest::IOThread;
using httptest::NewRequest;
using namespace std::chrono_literals;

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A proxy in front of `backend`, served by our server (over TLS, HTTP/2 offered, when `tls`).
struct Front {
  Front(const std::string& backendURL, std::function<void(ReverseProxy&)> configure = {},
        bool tls = false, std::function<void(Server&)> configureServer = {},
        std::function<ListenerPtr(ListenerPtr)> wrap = {}) {
    proxy = std::make_shared<ReverseProxy>();
    http::URL target = *Parse(backendURL);
    proxy->Director = [target](Request& out) {
      out.MutableURL().Scheme = target.Scheme;
      out.MutableURL().Host = target.Host;
    };
    proxy->Transport = *Transport::New();
    proxy->ErrorLog = log.Sink();
    if (configure) {
      configure(*proxy);
    }
    std::shared_ptr<TLSConfig> tlsConfig;
    if (tls) {
      const auto& cert = httptest::LocalhostCert();
      TLSOptions o;
      o.Certificates = {*Certificate::FromPEM(cert.CertPEM, cert.KeyPEM)};
      tlsConfig = *TLSConfig::New(o);
    }
    server = std::make_unique<testing::TestServer>(
        proxy,
        [&](Server& s) {
          s.TLS = tlsConfig;
          if (configureServer) {
            configureServer(s);
          }
        },
        wrap);
    scheme = tls ? "https" : "http";
  }
  std::string URL(std::string_view path = "/") const {
    return base::Sprintf("%s://127.0.0.1:%d%s", scheme, server->port, path);
  }
  std::string scheme;
  LogLines log;
  std::shared_ptr<ReverseProxy> proxy;
  std::unique_ptr<testing::TestServer> server;
};

TEST(ReverseProxy, HopByHopFieldsAndForwardedFor) {
  httptest::SimpleBackend backend(
      200, "proxied", {"Connection: X-Hop", "X-Hop: secret", "Keep-Alive: timeout=5", "X-End: 1"});
  Front front(backend.server.URL());
  int fd = testing::Dial(front.server->port);
  ASSERT_GE(fd, 0);
  testing::SendAll(fd,
                   "GET /path?q=1 HTTP/1.1\r\nHost: front.example\r\n"
                   "Connection: keep-alive, X-Private\r\nX-Private: 1\r\nKeep-Alive: 300\r\n"
                   "Te: trailers, deflate\r\nProxy-Authorization: Basic eA==\r\n"
                   "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n\r\n");
  std::string got = testing::ReadAll(fd, "proxied");
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("X-End: 1"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Hop"), std::string::npos) << got;
  EXPECT_EQ(got.find("timeout=5"), std::string::npos) << got;

  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Target, "/path?q=1");
  EXPECT_EQ(r.Get("Host"), "front.example");
  EXPECT_EQ(r.Count("X-Private"), 0u);
  EXPECT_EQ(r.Count("Keep-Alive"), 0u);
  EXPECT_EQ(r.Count("Proxy-Authorization"), 0u);
  EXPECT_EQ(r.Get("Te"), "trailers");
  EXPECT_EQ(r.Count("X-Forwarded-For"), 1u);
  EXPECT_EQ(r.Get("X-Forwarded-For"), "10.0.0.1, 10.0.0.2, 127.0.0.1");
  EXPECT_EQ(r.Count("User-Agent"), 0u);
}

TEST(ReverseProxy, AnswerFieldsJoinThoseTheWriterAlreadyHas) {
  httptest::SimpleBackend backend(200, "proxied", {"X-End: 1"});
  Front front(backend.server.URL());
  auto proxy = front.proxy;
  testing::TestServer outer(HandlerFunc::New([proxy](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().Set("X-Pre", "set before");
    w.Header().Set("X-End", "0");
    co_await proxy->ServeHTTP(w, r);
  }));
  int fd = testing::Dial(outer.port);
  ASSERT_GE(fd, 0);
  testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
  std::string got = testing::ReadAll(fd, "proxied");
  ::close(fd);
  EXPECT_NE(got.find("X-Pre: set before\r\n"), std::string::npos) << got;
  size_t mine = got.find("X-End: 0\r\n"), theirs = got.find("X-End: 1\r\n");
  ASSERT_NE(mine, std::string::npos) << got;
  ASSERT_NE(theirs, std::string::npos) << got;
  EXPECT_LT(mine, theirs) << got;
}

TEST(ReverseProxy, ModifierAndTransportFailuresAnswer502) {
  httptest::SimpleBackend backend(200, "body");
  Front modifying(backend.server.URL(), [](ReverseProxy& p) {
    p.ModifyResponse = [](Response& res) -> base::Status {
      if (res.Header.Get("X-Refuse").empty()) {
        res.Header.Set("X-Modified", "yes");
        return base::Ok();
      }
      return base::Error("refused by modifier");
    };
  });
  IOThread io;
  auto client = *Transport::New();
  auto ok = io.Run(Fetch(*client, NewRequest("GET", modifying.URL())));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Res.Header.Get("X-Modified"), "yes");
  EXPECT_EQ(ok->Body, "body");

  httptest::SimpleBackend refusing(200, "never seen", {"X-Refuse: 1"});
  Front refused(refusing.server.URL(), [](ReverseProxy& p) {
    p.ModifyResponse = [](Response& res) -> base::Status {
      return res.Header.Get("X-Refuse").empty() ? base::Ok() : base::Status(base::Error("refused"));
    };
  });
  auto bad = io.Run(Fetch(*client, NewRequest("GET", refused.URL())));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Res.StatusCode, 502);
  EXPECT_EQ(bad->Body, "");
  ASSERT_EQ(refused.log.Get().size(), 1u);
  EXPECT_EQ(refused.log.Get()[0], "http: proxy error: refused");

  Front nowhere(base::Sprintf("http://127.0.0.1:%d", httptest::FreePort()));
  auto down = io.Run(Fetch(*client, NewRequest("GET", nowhere.URL())));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Res.StatusCode, 502);
  ASSERT_EQ(nowhere.log.Get().size(), 1u);
  EXPECT_NE(nowhere.log.Get()[0].find("connect: connection refused"), std::string::npos);

  // A custom error handler answers instead.
  Front handled(base::Sprintf("http://127.0.0.1:%d", httptest::FreePort()), [](ReverseProxy& p) {
    p.ErrorHandler = [](ResponseWriter& w, Request&, const base::Error& e) -> Task<void> {
      co_await Error(w, IsNetworkError(e) ? "network" : "other", 503);
    };
  });
  auto custom = io.Run(Fetch(*client, NewRequest("GET", handled.URL())));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->Res.StatusCode, 503);
  EXPECT_EQ(custom->Body, "network\n");
}

TEST(ReverseProxy, TrailersAnnouncedAndLate) {
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    while (true) {
      auto r = co_await c.ReadRequest();
      if (!r) {
        co_return;
      }
      if (r->Target == "/announced") {
        co_await c.Write(
            "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\ndata\r\n0\r\nX-Sum: 99\r\n\r\n");
      } else {
        co_await c.Write(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\ndata\r\n0\r\nX-Late: 7\r\n\r\n");
      }
    }
  });
  Front front(backend.URL());
  IOThread io;
  auto client = *Transport::New();
  for (std::string path : {"/announced", "/late"}) {
    auto f = io.Run(Fetch(*client, NewRequest("GET", front.URL(path))));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Body, "data");
    if (path == "/announced") {
      EXPECT_EQ(f->Res.Trailer.Get("X-Sum"), "99");
    } else {
      EXPECT_EQ(f->Res.Trailer.Get("X-Late"), "7");
    }
  }
}

TEST(ReverseProxy, FlushIntervalSendsSlowBodiesAsTheyCome) {
  // Known length, a first part at once and the rest once the client has the first part (or, when
  // it does not come, after `hold`): whether the client read the first part before the rest was
  // sent tells whether the proxy flushed it, however slow the build.
  std::atomic<bool> clientHasFirst{false};
  std::atomic<bool> restSent{false};
  std::atomic<int64_t> holdMs{0};
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    std::string ct = r->Target == "/events" ? "Content-Type: text/event-stream\r\n" : "";
    co_await c.Write("HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 10\r\n\r\nfirst");
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs.load());
    while (!clientHasFirst && std::chrono::steady_clock::now() < until) {
      co_await c.Sleep(5ms);
    }
    restSent = true;
    co_await c.Write("later");
  });
  struct Case {
    base::Duration interval;
    std::string path;
    bool early;  // the first part arrives before the rest is sent
  };
  const Case cases[] = {
      {50ms, "/", true},
      {base::Duration(-1), "/", true},
      {0ms, "/events", true},
      {0ms, "/", false},
  };
  IOThread io;
  auto client = *Transport::New();
  for (const auto& c : cases) {
    clientHasFirst = false;
    restSent = false;
    // A flushed first part ends the hold at once; one held by the proxy lasts it out.
    holdMs = c.early ? 10000 : 600;
    Front front(backend.URL(), [&](ReverseProxy& p) { p.FlushInterval = c.interval; });
    auto firstEarly = io.Run([&]() -> Task<base::Result<bool>> {
      auto res = co_await client->RoundTrip(NewRequest("GET", front.URL(c.path)));
      if (!res) {
        co_return res.error();
      }
      char buf[16];
      auto n = co_await res->Body->Read(buf);
      if (!n) {
        co_return n.error();
      }
      bool early = !restSent;
      clientHasFirst = true;
      auto rest = co_await ReadAll(*res->Body);
      if (!rest || std::string(buf, *n) + *rest != "firstlater") {
        co_return base::Error("wrong body");
      }
      co_return early;
    }());
    ASSERT_TRUE(firstEarly) << firstEarly.error().Message();
    EXPECT_EQ(*firstEarly, c.early) << c.path << " interval " << c.interval.count();
  }
}

TEST(ReverseProxy, PeriodicFlushesNeverOverlapWrites) {
  // Many small pieces with a flush interval shorter than the gaps between them.
  std::string want;
  for (int i = 0; i < 300; i++) {
    want += base::Sprintf("piece-%03d;", i);
  }
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    co_await c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 300; i++) {
      std::string p = base::Sprintf("piece-%03d;", i);
      co_await c.Write(base::Sprintf("%x\r\n%s\r\n", p.size(), p));
      if (i % 10 == 0) {
        co_await c.Sleep(1ms);
      }
    }
    co_await c.Write("0\r\n\r\n");
  });
  // Known length on the way out, so the proxy's own flush timer does the work.
  Front front(backend.URL(), [](ReverseProxy& p) {
    p.FlushInterval = 1ms;
    p.ModifyResponse = [](Response& res) -> base::Status {
      res.ContentLength = 3000;
      res.Header.Set("Content-Length", "3000");
      return base::Ok();
    };
  });
  IOThread io;
  auto client = *Transport::New();
  for (int i = 0; i < 5; i++) {
    auto f = io.Run(Fetch(*client, NewRequest("GET", front.URL())));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Body, want);
  }
}

// A client that stops reading a large answer: the proxy waits for it holding no copy buffer and
// no read buffer, however the body is copied (what the client did not take of the last write
// stays with the writer).
TEST(ReverseProxy, SlowClientHoldsNoBuffer) {
  std::atomic<int64_t> sent{0};
  const std::string piece(64 << 10, 'x');
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    auto st = co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    while (st) {
      st = co_await c.Write(piece);
      sent += int64_t(piece.size());
    }
  });
  // A small send buffer takes part of the copier's first full write, before it asks for room.
  struct Case {
    base::Duration interval;
    bool smallSendBuffer;
  };
  for (const Case& tc : {Case{50ms, false}, Case{0ms, false}, Case{50ms, true}, Case{0ms, true}}) {
    base::Duration interval = tc.interval;
    SCOPED_TRACE(tc.smallSendBuffer ? "small send buffer" : "default send buffer");
    Front front(
        backend.URL(), [&](ReverseProxy& p) { p.FlushInterval = interval; }, false, {},
        [&](ListenerPtr l) -> ListenerPtr {
          if (!tc.smallSendBuffer) {
            return l;
          }
          return std::make_shared<testing::SmallSendBuffer>(std::move(l));
        });
    int64_t before = BufferStats().lent;
    sent = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(front.server->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    char head[512];
    ASSERT_GT(testing::Recv(fd, head, sizeof head), 0);
    // Every socket buffer on the way fills up; then nothing moves any more.
    int64_t last = -1;
    for (int still = 0; still < 10;) {
      std::this_thread::sleep_for(20ms);
      int64_t now = sent.load();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    EXPECT_GT(last, int64_t(piece.size()));
    EXPECT_LE(BufferStats().lent - before, 0) << "interval " << interval.count();
    ::close(fd);
  }
}

// A client that reads slowly for a while makes the copier wait for room and read small pieces
// (what a write leaves unsent is kept by the writer); once it reads fast again, the copier goes
// back to full reads. The answer arrives whole and in order through both ways of copying.
TEST(ReverseProxy, ClientThatSpeedsUpAfterReadingSlowlyGetsTheWholeAnswer) {
  auto byteAt = [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 5000) % 26); };
  constexpr size_t kSize = 8 << 20, kPiece = 64 << 10;
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    auto st = co_await c.Write(base::Sprintf(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n", kSize));
    std::string piece(kPiece, 0);
    for (size_t at = 0; st && at < kSize; at += kPiece) {
      for (size_t i = 0; i < kPiece; i++) {
        piece[i] = byteAt(at + i);
      }
      st = co_await c.Write(piece);
    }
  });
  for (base::Duration interval : {base::Duration(0ms), base::Duration(50ms)}) {
    Front front(backend.URL(), [&](ReverseProxy& p) { p.FlushInterval = interval; });
    int fd = testing::Dial(front.server->port, 5000, 4096);
    ASSERT_GE(fd, 0);
    testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string got;
    char buf[64 << 10];
    auto readSome = [&](size_t most) {
      ssize_t n = testing::Recv(fd, buf, most);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      }
      return n > 0;
    };
    // Slowly: every socket on the way fills, and the copier waits on the client.
    for (int i = 0; i < 150 && readSome(1024); i++) {
      std::this_thread::sleep_for(2ms);
    }
    while (readSome(sizeof buf)) {
    }
    ::close(fd);
    size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    std::string_view body = std::string_view(got).substr(head + 4);
    ASSERT_EQ(body.size(), kSize) << "interval " << interval.count();
    size_t good = 0;
    while (good < kSize && body[good] == byteAt(good)) {
      good++;
    }
    EXPECT_EQ(good, kSize) << "first wrong byte, interval " << interval.count();
  }
}

// The server ends its answer early while the client does not read: the copier, which reads the
// server only once the client makes room, still finds the end and fails the answer, and it
// holds no buffer meanwhile.
TEST(ReverseProxy, ServerGoneWhileTheClientIsStalledFailsTheAnswer) {
  constexpr size_t kSent = 1 << 20;
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    auto st = co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    const std::string piece(64 << 10, 'x');
    for (size_t at = 0; st && at < kSent; at += piece.size()) {
      st = co_await c.Write(piece);
    }
    c.Close();
  });
  Front front(backend.URL(), {}, false, [](Server& s) { s.Workers = 1; });
  int64_t before = BufferStats().lent;
  int fd = testing::Dial(front.server->port, 10000, 4096);
  ASSERT_GE(fd, 0);
  testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  char buf[64 << 10];
  ASSERT_GT(testing::Recv(fd, buf, 512), 0);
  std::this_thread::sleep_for(300ms);  // every socket on the way fills; the server may be gone
  EXPECT_LE(BufferStats().lent - before, 0);
  ssize_t n;
  while ((n = testing::Recv(fd, buf, sizeof buf)) > 0) {
  }
  ::close(fd);
  EXPECT_EQ(n, 0) << "the connection must end, not wait for the rest";
}

// The body bytes the upstream connection read along with the head are written to the client
// from that connection's buffer. While a slow client's write waits on them, neither the
// connection nor its buffer may serve another exchange: the next answer would be read over them.
TEST(ReverseProxy, BodyWrittenFromTheUpstreamBufferStaysPutWhileTheClientIsSlow) {
  constexpr size_t kSize = 30000;  // read with its head at once, more than the sockets take
  httptest::Backend backend([&](BackendConn& c) -> Task<void> {
    while (true) {
      auto r = co_await c.ReadRequest();
      if (!r) {
        co_return;
      }
      std::string answer = base::Sprintf(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n", kSize);
      answer.append(kSize, r->Target == "/a" ? 'a' : 'b');
      if (!co_await c.Write(answer)) {
        co_return;
      }
    }
  });
  // One worker: the other requests run where the slow one's write waits, on its pools.
  Front front(
      backend.URL(), {}, false, [](Server& s) { s.Workers = 1; },
      [](ListenerPtr l) { return std::make_shared<testing::SmallSendBuffer>(std::move(l)); });
  int slow = testing::Dial(front.server->port, 10000, 4096);
  ASSERT_GE(slow, 0);
  testing::SendAll(slow, "GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // its answer fills the sockets, the rest waits
  auto bodyOf = [](const std::string& out) {
    size_t head = out.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : out.substr(head + 4);
  };
  for (int i = 0; i < 3; i++) {
    std::string b = testing::RoundTrip(front.server->port,
                                       "GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(b), std::string(kSize, 'b'));
  }
  std::string a = bodyOf(testing::ReadAll(slow));
  ::close(slow);
  ASSERT_EQ(a.size(), kSize);
  EXPECT_EQ(a.find_first_not_of('a'), std::string::npos);
}

// A client that trusts the test certificate and offers HTTP/2 when asked to.
std::shared_ptr<Transport> ClientFor(bool tls, bool h2) {
  TransportOptions o;
  if (tls) {
    auto pool = std::make_shared<CertPool>();
    pool->AppendCertsFromPEM(httptest::LocalhostCert().CertPEM);
    o.TLSClient = TLSClientConfig{};
    o.TLSClient->RootCAs = pool;
    o.TLSClient->NextProtos = {h2 ? "h2" : "http/1.1"};
  }
  return *Transport::New(o);
}

TEST(H2Server, BodiesOfSmallAndLargeWritesArriveWholeAndInOrder) {
  // Small writes are buffered, large ones framed from the handler's own bytes once what came
  // before has gone out (pauses let it): both kinds, interleaved, must reach the client in
  // order, with the trailer after them.
  std::string want;
  std::vector<std::string> pieces;
  for (size_t size : {100, 70000, 3, 5000, 16384, 1, 300000, 20000}) {
    std::string p(size, '\0');
    for (size_t i = 0; i < size; i++) {
      p[i] = static_cast<char>('a' + (want.size() + i) % 23);
    }
    want += p;
    pieces.push_back(std::move(p));
  }
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "with pauses" : "back to back");
    testing::TestServer ts(
        HandlerFunc::New([&pieces, pause](ResponseWriter& w, Request&) -> Task<void> {
          w.Header().Set("Trailer", "X-Count");
          for (const std::string& p : pieces) {
            if (auto n = co_await w.Write(p); !n) {
              co_return;
            }
            if (pause) {
              co_await testing::Sleep(5ms);
            }
          }
          w.Header().Set("X-Count", std::to_string(pieces.size()));
        }),
        [](Server& s) {
          const auto& cert = httptest::LocalhostCert();
          TLSOptions o;
          o.Certificates = {*Certificate::FromPEM(cert.CertPEM, cert.KeyPEM)};
          s.TLS = *TLSConfig::New(o);
        });
    IOThread io;
    auto client = ClientFor(true, true);
    auto f =
        io.Run(Fetch(*client, NewRequest("GET", base::Sprintf("https://127.0.0.1:%d/", ts.port))));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Res.ProtoMajor, 2);
    ASSERT_EQ(f->Body.size(), want.size());
    EXPECT_TRUE(f->Body == want) << "the body differs";
    EXPECT_EQ(f->Res.Trailer.Get("X-Count"), std::to_string(pieces.size()));
  }
}

TEST(H2Server, AnIdleConnectionServesAgainAfterHandingBackItsBuffers) {
  // Between requests the connection has no stream open and gives its buffers' pages back; the
  // next requests (large fields both ways, the client's indexed, large bodies) find it whole.
  std::atomic<int> conns{0};
  testing::TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
                           std::string big(r.Header.Get("X-Big"));
                           w.Header().Set("X-Echo", big + std::string(5000, 'e'));
                           (void)co_await w.Write(std::string(100000 + big.size(), 'b'));
                         }),
                         [&](Server& s) {
                           const auto& cert = httptest::LocalhostCert();
                           TLSOptions o;
                           o.Certificates = {*Certificate::FromPEM(cert.CertPEM, cert.KeyPEM)};
                           s.TLS = *TLSConfig::New(o);
                           s.ConnState = [&](const ConnPtr&, ConnState st) {
                             conns += st == ConnState::New;
                           };
                         });
  IOThread io;
  auto client = ClientFor(true, true);
  for (size_t size : {3000, 10, 3000, 7000}) {
    auto req = NewRequest("GET", base::Sprintf("https://127.0.0.1:%d/", ts.port));
    req.Header.Set("X-Big", std::string(size, 'q'));
    auto f = io.Run(Fetch(*client, std::move(req)));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Res.ProtoMajor, 2);
    EXPECT_EQ(f->Res.Header.Get("X-Echo"), std::string(size, 'q') + std::string(5000, 'e'));
    EXPECT_EQ(f->Body, std::string(100000 + size, 'b'));
  }
  EXPECT_EQ(conns.load(), 1);
}

TEST(H2Client, RequestBodiesArriveWholeAndInOrder) {
  // The client frames request bodies from its read buffers, and the server copies DATA
  // straight into a waiting reader's buffer: bodies of one frame, of many buffers and past the
  // flow-control windows must arrive as sent.
  testing::TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
                           auto body = co_await ReadAll(*r.Body);
                           if (!body) {
                             co_await Error(w, body.error().Message(), 400);
                             co_return;
                           }
                           (void)co_await w.Write(*body);
                         }),
                         [&](Server& s) {
                           const auto& cert = httptest::LocalhostCert();
                           TLSOptions o;
                           o.Certificates = {*Certificate::FromPEM(cert.CertPEM, cert.KeyPEM)};
                           s.TLS = *TLSConfig::New(o);
                         });
  IOThread io;
  auto client = ClientFor(true, true);
  for (size_t size : {1, 16384, 100000, 1000003}) {
    std::string sent(size, '\0');
    for (size_t i = 0; i < size; i++) {
      sent[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    }
    auto f = io.Run(
        Fetch(*client, NewRequest("POST", base::Sprintf("https://127.0.0.1:%d/", ts.port), sent)));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Res.ProtoMajor, 2);
    ASSERT_EQ(f->Body.size(), size);
    EXPECT_TRUE(f->Body == sent) << "the body of " << size << " bytes differs";
  }
}

TEST(ReverseProxy, BrokenUpstreamBodyIsNotPassedOffAsWhole) {
  // The backend dies in the middle of its body; the client must see the answer fail, whatever
  // the framing the backend used and the protocol the client speaks.
  struct Case {
    std::string_view name;
    std::string_view head;  // the backend's header and first body bytes
    bool tls;
    bool h2;
  };
  constexpr std::string_view kChunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  constexpr std::string_view kLength = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nhello";
  const Case cases[] = {
      {"http/1.1, chunked", kChunked, false, false},
      {"http/1.1, length", kLength, false, false},
      {"http/1.1 over tls, chunked", kChunked, true, false},
      {"h2, chunked", kChunked, true, true},
      {"h2, length", kLength, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Backend backend([head = tc.head](BackendConn& c) -> Task<void> {
      (void)co_await c.ReadRequest();
      co_await c.Write(head);
      co_await c.Sleep(20ms);
      c.Close();
    });
    Front front(backend.URL(), {}, tc.tls);
    IOThread io;
    auto client = ClientFor(tc.tls, tc.h2);
    auto f = io.Run(Fetch(*client, NewRequest("GET", front.URL())));
    ASSERT_FALSE(f) << "a cut body was taken for a whole one: " << f->Body;
    if (tc.h2) {
      EXPECT_NE(f.error().Message().find("INTERNAL_ERROR"), std::string::npos)
          << f.error().Message();
    } else {
      // Either the body is cut (the header went out) or the answer never starts.
      EXPECT_TRUE(f.error().Is(&base::kUnexpectedEOF) || f.error().Is(base::ErrEOF) ||
                  IsNetworkError(f.error()))
          << f.error().Message();
    }
  }
}

TEST(ReverseProxy, BackendSendingMoreThanItsLengthIsNotReused) {
  // Bytes past an answer's Content-Length would be read as the next answer on the connection:
  // the transport must take a fresh connection for the next request, however soon it comes.
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    while (true) {
      auto r = co_await c.ReadRequest();
      if (!r) {
        co_return;
      }
      if (!co_await c.Write(
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 500 Bogus\r\n")) {
        co_return;
      }
    }
  });
  Front front(backend.URL());
  for (int i = 0; i < 3; i++) {
    std::string got = testing::RoundTrip(front.server->port,
                                         "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nabc")) << i << ": " << got;
  }
}

TEST(ReverseProxy, UpgradesAreRelayedAfter101) {
  httptest::Backend backend([](BackendConn& c) -> Task<void> {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    if (r->Get("Upgrade") != "echo" || r->Get("Connection") != "Upgrade") {
      co_await c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    std::string proto = r->Target == "/wrong" ? "other" : "echo";
    co_await c.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + proto +
                     "\r\nConnection: Upgrade\r\nX-Up: 1\r\n\r\n");
    char buf[256];
    while (true) {
      auto n = co_await c.ReadSome(buf);
      if (!n) {
        co_return;
      }
      co_await c.Write("echo:" + std::string(buf, *n));
    }
  });
  testing::StateLog states;
  auto proxy = std::make_shared<ReverseProxy>();
  URL target = *Parse(backend.URL());
  proxy->Director = [target](Request& out) {
    out.MutableURL().Scheme = target.Scheme;
    out.MutableURL().Host = target.Host;
  };
  proxy->Transport = *Transport::New();
  LogLines log;
  proxy->ErrorLog = log.Sink();
  testing::TestServer front(proxy, [&](Server& s) { s.ConnState = states.Hook(); });

  int fd = testing::Dial(front.port);
  ASSERT_GE(fd, 0);
  testing::SendAll(fd,
                   "GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string head = testing::ReadAll(fd, "\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Up: 1"), std::string::npos) << head;
  testing::SendAll(fd, "ping");
  EXPECT_EQ(testing::ReadAll(fd, "echo:ping"), "echo:ping");
  ::close(fd);
  // The relay ends with the client, and reports the hijacked connection closed.
  for (int i = 0; i < 100; i++) {
    auto s = states.Get();
    if (!s.empty() && s.back() == "closed") {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  auto s = states.Get();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), "closed");
  EXPECT_NE(std::find(s.begin(), s.end(), "hijacked"), s.end());

  // A server that switches to another protocol than asked is refused.
  int fd2 = testing::Dial(front.port);
  testing::SendAll(
      fd2, "GET /wrong HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string refused = testing::ReadAll(fd2, "\r\n\r\n");
  ::close(fd2);
  EXPECT_NE(refused.find("HTTP/1.1 502"), std::string::npos) << refused;
  auto lines = log.Get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "http: proxy error: backend tried to switch protocol \"other\" when \"echo\" was "
            "requested");
}

}  // namespace
}  // namespace http
