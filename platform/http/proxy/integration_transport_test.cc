// The client transport against Debian's nginx: HTTP/1.1 keep-alive, HTTP/2 over TLS (ALPN)
// and in cleartext (h2c), trailers, streamed bodies both ways, TLS verification, and CONNECT
// through a forward proxy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/client/transport.h"
#include "test/httptest/httptest.h"

namespace http {
namespace {

using httptest::Fetch;
using httptest::IOThread;
using httptest::NewRequest;
using namespace std::chrono_literals;

// H1, TLS and H2C build their URLs for PORT, PORT2 and PORT3, in that order. The h2c server has
// its own text for /hello, so the body shows which server answered.
constexpr std::string_view kConfig = R"(
  server {
    listen 127.0.0.1:{PORT};
    listen 127.0.0.1:{PORT2} ssl http2;
    ssl_certificate {CERT};
    ssl_certificate_key {KEY};
    root {DIR}/www;
    keepalive_requests 1000;
    client_max_body_size 64m;
    location = /hello { add_header X-Server nginx; return 200 "hello from nginx"; }
    location = /trailer { add_trailer X-Trailer "t-value"; return 200 "with trailer"; }
    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; }
  }
  server {
    listen 127.0.0.1:{PORT3} http2;
    root {DIR}/www;
    client_max_body_size 64m;
    location = /hello { return 200 "hello over h2c"; }
    location = /trailer { add_trailer X-Trailer "t-value"; return 200 "with trailer"; }
    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; }
  }
)";

// One nginx process and one big.bin serve the whole suite, while each test gets its own IOThread.
// Files a test uploads stay visible to later tests.
class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new httptest::Nginx(std::string(kConfig));
    // If nginx did not start, `bigBody_` stays null. That is harmless because SetUp then fails
    // each test before its body runs.
    if (nginx_->Ok()) {
      // The 3 MiB (3,145,728 bytes) are far more than HTTP/2's default flow-control window of
      // 65,535. The letters repeat after 26 bytes, so a block lost or shifted by another distance
      // changes the content.
      std::string big(3 << 20, '\0');
      for (size_t i = 0; i < big.size(); i++) {
        big[i] = char('a' + (i * 7) % 26);
      }
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the first request.
      std::ofstream(nginx_->Dir() + "/www/big.bin", std::ios::binary) << big;
      bigBody_ = new std::string(std::move(big));
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete bigBody_;
    bigBody_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(nginx_->Ok()) << nginx_->Error(); }
  std::string H1(std::string_view path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", nginx_->Port(), path);
  }
  std::string TLS(std::string_view path) const {
    return base::Sprintf("https://127.0.0.1:%d%s", nginx_->Port2(), path);
  }
  std::string H2C(std::string_view path) const {
    return base::Sprintf("h2c://127.0.0.1:%d%s", nginx_->Port3(), path);
  }
  // Verification stays on; the pool just holds the test certificate as its root.
  static TLSClientConfig TrustLocal() {
    auto pool = std::make_shared<CertPool>();
    pool->AppendCertsFromPEM(httptest::LocalhostCert().CertPEM);
    TLSClientConfig c;
    c.RootCAs = pool;
    return c;
  }
  // HTTP/2 over TLS has to be switched on with ConfigureHTTP2 before the first request.
  // HTTP2OverTLSByALPN shows the same server answering with HTTP/1.1 when it is not.
  static std::shared_ptr<Transport> H2Transport() {
    TransportOptions o;
    o.TLSClient = TrustLocal();
    auto t = Transport::New(o);
    EXPECT_TRUE(t);
    EXPECT_TRUE((*t)->ConfigureHTTP2());
    return *t;
  }

  static httptest::Nginx* nginx_;
  static std::string* bigBody_;
  IOThread io_;
};

httptest::Nginx* NginxTest::nginx_ = nullptr;
std::string* NginxTest::bigBody_ = nullptr;

TEST_F(NginxTest, HTTP1KeepAliveReuse) {
  auto t = *Transport::New();
  int reused = 0;
  for (int i = 0; i < 5; i++) {
    Request req = NewRequest("GET", H1("/hello"));
    ClientTrace trace;
    trace.GotConn = [&](const GotConnInfo& g) { reused += g.Reused ? 1 : 0; };
    req.SetContext(WithClientTrace(req.Context(), trace));
    auto f = io_.Run(Fetch(*t, req));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Body, "hello from nginx");
    EXPECT_EQ(f->Res.Header.Get("X-Server"), "nginx");
  }
  // The first request dials and the other four find its connection idle: 5 - 1 = 4.
  EXPECT_EQ(reused, 4);
}

TEST_F(NginxTest, HTTP2OverTLSByALPN) {
  auto t = H2Transport();
  auto f = io_.Run(Fetch(*t, NewRequest("GET", TLS("/hello"))));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Res.Proto, "HTTP/2.0");
  EXPECT_EQ(f->Res.ProtoMajor, 2);
  EXPECT_EQ(f->Body, "hello from nginx");
  ASSERT_TRUE(f->Res.TLS);
  EXPECT_EQ(f->Res.TLS->NegotiatedProtocol, "h2");

  // Without the HTTP/2 offer the same server speaks HTTP/1.1.
  TransportOptions o;
  o.TLSClient = TrustLocal();
  auto h1 = *Transport::New(o);
  auto f1 = io_.Run(Fetch(*h1, NewRequest("GET", TLS("/hello"))));
  ASSERT_TRUE(f1) << f1.error().Message();
  EXPECT_EQ(f1->Res.Proto, "HTTP/1.1");
}

TEST_F(NginxTest, HTTP2ConcurrentStreamsShareOneConnection) {
  auto t = H2Transport();
  // The coroutine uses its captures through the closure, a temporary that lives until the full
  // statement ends. That is enough because Run returns only once the result is there.
  auto results = io_.Run([&]() -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Open the connection first so that every request finds it.
    auto first = co_await Fetch(*t, NewRequest("GET", TLS("/hello")));
    std::vector<std::string> out(20);
    int done = 0;
    int reused = 0;
    for (int i = 0; i < 20; i++) {
      // `i` is copied because the loop moves on before the coroutine is done. The rest is captured
      // by reference, and the counters have no lock, so this relies on `ex` not running two of
      // these coroutines at the same moment.
      boost::asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            Request req = NewRequest("GET", TLS(i % 2 ? "/hello" : "/big.bin"));
            ClientTrace trace;
            trace.GotConn = [&](const GotConnInfo& g) { reused += g.Reused ? 1 : 0; };
            req.SetContext(WithClientTrace(req.Context(), trace));
            auto f = co_await Fetch(*t, req);
            // Long bodies are reduced to their size, such as "big:3145728", to keep failure
            // messages readable. A failed request leaves its error text in the slot, where the
            // comparison below shows it.
            out[i] = f ? (f->Body.size() > 100 ? base::Sprintf("big:%d", f->Body.size()) : f->Body)
                       : f.error().Message();
            done++;
          },
          boost::asio::detached);
    }
    boost::asio::steady_timer timer(ex);
    // The wait hands the executor to the spawned coroutines. Leaving before all 20 are done would
    // destroy locals they still refer to.
    while (done < 20) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    out.push_back(base::Sprintf("reused:%d", reused));
    co_return out;
  }());
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(results[i], i % 2 ? "hello from nginx" : base::Sprintf("big:%d", bigBody_->size()))
        << i;
  }
  // The opening request carries no trace and is not counted, so all 20 traced ones must report a
  // reused connection. This entry was added after the 20 bodies.
  EXPECT_EQ(results.back(), "reused:20");
}

TEST_F(NginxTest, H2CPriorKnowledge) {
  // Neither a TLS setup nor ConfigureHTTP2 is needed here: the "h2c" scheme in the URL makes the
  // transport speak HTTP/2 from the first byte.
  auto t = *Transport::New();
  auto f = io_.Run(Fetch(*t, NewRequest("GET", H2C("/hello"))));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Res.Proto, "HTTP/2.0");
  EXPECT_EQ(f->Body, "hello over h2c");
  auto big = io_.Run(Fetch(*t, NewRequest("GET", H2C("/big.bin"))));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_TRUE(big->Body == *bigBody_);
}

TEST_F(NginxTest, TrailersOverHTTP1AndHTTP2) {
  auto h1 = *Transport::New();
  auto h2 = H2Transport();
  struct Case {
    std::shared_ptr<Transport> t;
    std::string url;
  };
  // One transport serves both the "http" and the "h2c" case, since the URL's scheme picks the
  // protocol for each request.
  const Case cases[] = {{h1, H1("/trailer")}, {h2, TLS("/trailer")}, {h1, H2C("/trailer")}};
  for (const auto& c : cases) {
    auto f = io_.Run(Fetch(*c.t, NewRequest("GET", c.url)));
    ASSERT_TRUE(f) << c.url << ": " << f.error().Message();
    EXPECT_EQ(f->Body, "with trailer") << c.url;
    EXPECT_EQ(f->Res.Trailer.Get("X-Trailer"), "t-value") << c.url;
  }
}

TEST_F(NginxTest, StreamedRequestBodiesArriveWhole) {
  auto h1 = *Transport::New();
  auto h2 = H2Transport();
  struct Case {
    std::shared_ptr<Transport> t;
    std::string base;
  };
  const Case cases[] = {{h1, H1("")}, {h2, TLS("")}, {h1, H2C("")}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes a new file, because nginx answers 201 for a created file but 204 for one it
    // replaces.
    std::string path = base::Sprintf("/dav/upload%d.bin", n++);
    auto pipe = std::make_shared<httptest::PipeBody>();
    Request put = NewRequest("PUT", c.base + path);
    put.Body = pipe;
    // Marks the length as unknown, so the body has to be streamed without a Content-Length.
    put.ContentLength = -1;
    // Run blocks this thread until the request ends, so the body is fed from another. The
    // 3,145,728 bytes go out in 32 pieces, the last of 45,728, where substr stops at the end by
    // itself.
    std::thread feeder([&] {
      for (size_t off = 0; off < bigBody_->size(); off += 100000) {
        pipe->Push(bigBody_->substr(off, 100000));
      }
      pipe->Finish();
    });
    auto f = io_.Run(Fetch(*c.t, put));
    // Joined before the assertion: a failing ASSERT_TRUE returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    feeder.join();
    ASSERT_TRUE(f) << c.base << ": " << f.error().Message();
    EXPECT_EQ(f->Res.StatusCode, 201) << c.base << " " << f->Body;
    auto back = io_.Run(Fetch(*c.t, NewRequest("GET", c.base + path)));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->Body == *bigBody_) << c.base << " got " << back->Body.size();
  }
}

TEST_F(NginxTest, TLSVerification) {
  // Untrusted root.
  auto other = std::make_shared<CertPool>();
  // The pool holds only a certificate unrelated to the server's, so no chain to a known root can
  // be built.
  other->AppendCertsFromPEM(httptest::OtherCert().CertPEM);
  TransportOptions o;
  o.TLSClient = TLSClientConfig{};
  o.TLSClient->RootCAs = other;
  auto t = *Transport::New(o);
  auto f = io_.Run(Fetch(*t, NewRequest("GET", TLS("/hello"))));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  // A name the certificate does not hold.
  TransportOptions wrong;
  wrong.TLSClient = TrustLocal();
  wrong.TLSClient->ServerName = "example.com";
  auto w = *Transport::New(wrong);
  auto fw = io_.Run(Fetch(*w, NewRequest("GET", TLS("/hello"))));
  ASSERT_FALSE(fw);
  EXPECT_EQ(fw.error().Message(),
            "tls: failed to verify certificate: x509: certificate is not valid for example.com");

  // Skipping verification, and the right root by name.
  TransportOptions skip;
  skip.TLSClient = TLSClientConfig{};
  // No RootCAs are given, so the request succeeds only because verification is skipped.
  skip.TLSClient->InsecureSkipVerify = true;
  ASSERT_TRUE(io_.Run(Fetch(**Transport::New(skip), NewRequest("GET", TLS("/hello")))));
  TransportOptions byName;
  byName.TLSClient = TrustLocal();
  auto bn = io_.Run(
      Fetch(**Transport::New(byName),
            NewRequest("GET", base::Sprintf("https://localhost:%d/hello", nginx_->Port2()))));
  ASSERT_TRUE(bn) << bn.error().Message();
  // With no ServerName set, the name is taken from the URL's host.
  EXPECT_EQ(bn->Res.TLS->ServerName, "localhost");
}

TEST_F(NginxTest, ProxyConnectTunnelsTLS) {
  httptest::ForwardProxy proxy;
  auto t = H2Transport();
  // Putting the transport's own TLS configuration back has to succeed even after ConfigureHTTP2.
  ASSERT_TRUE(t->SetTLSConfig(t->TLSConfig()));
  // Starts from the first transport's options to keep its TLS settings. The new transport still
  // needs its own ConfigureHTTP2 call.
  TransportOptions o = t->Options();
  o.Proxy = ProxyURL(*Parse(proxy.URL()));
  auto pt = *Transport::New(o);
  ASSERT_TRUE(pt->ConfigureHTTP2());
  for (int i = 0; i < 3; i++) {
    auto f = io_.Run(Fetch(*pt, NewRequest("GET", TLS("/hello"))));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Body, "hello from nginx");
    EXPECT_EQ(f->Res.Proto, "HTTP/2.0");
  }
  auto lines = proxy.RequestLines();
  // Three requests but a single CONNECT: the later ones reuse the HTTP/2 connection inside the
  // first tunnel.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], base::Sprintf("CONNECT 127.0.0.1:%d", nginx_->Port2()));
}

}  // namespace
}  // namespace http

#include "platform/http/proxy/reverse_proxy.h"
#include "platform/http/server/server_test_util.h"

namespace http {
namespace {

// nginx ends HTTP/2 and HTTP/1.1 connections after a few requests (GOAWAY, "Connection:
// close"); requests keep flowing on new connections, one after the other and many at once.
TEST(NginxPeer, ConnectionsEndedByTheServerAreReplaced) {
  // At three requests per connection, the ten sequential requests of each scheme need at least
  // four connections (3 + 3 + 3 + 1).
  httptest::Nginx nginx(R"(
    server {
      listen 127.0.0.1:{PORT};
      listen 127.0.0.1:{PORT2} http2;
      keepalive_requests 3;
      location / { return 200 "n"; }
    }
  )");
  ASSERT_TRUE(nginx.Ok()) << nginx.Error();
  auto t = *Transport::New();
  IOThread io;
  for (std::string scheme : {"http", "h2c"}) {
    int port = scheme == "http" ? nginx.Port() : nginx.Port2();
    std::string url = base::Sprintf("%s://127.0.0.1:%d/", scheme, port);
    for (int i = 0; i < 10; i++) {
      auto f = io.Run(Fetch(*t, NewRequest("GET", url)));
      ASSERT_TRUE(f) << scheme << " " << i << ": " << f.error().Message();
      EXPECT_EQ(f->Body, "n");
    }
    // Errors are collected and checked outside, because a failing ASSERT uses a plain return,
    // which a coroutine does not allow.
    auto failures = io.Run([&]() -> Task<std::vector<std::string>> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<std::string> errs;
      int done = 0;
      for (int i = 0; i < 30; i++) {
        boost::asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              auto f = co_await Fetch(*t, NewRequest("GET", url));
              if (!f) {
                errs.push_back(f.error().Message());
              }
              done++;
            },
            boost::asio::detached);
      }
      boost::asio::steady_timer timer(ex);
      // Keeps `errs` and `done` alive until all 30 detached coroutines have finished with them.
      while (done < 30) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return errs;
    }());
    EXPECT_TRUE(failures.empty()) << scheme << ": " << failures.size()
                                  << " failed, first: " << (failures.empty() ? "" : failures[0]);
  }
}

// nginx as the backend that switches protocols (it relays to our websocket echo server) and as
// one that never answers (it waits on a silent server of ours).
TEST(NginxPeer, UpgradeRelayAndResponseHeaderTimeOut) {
  // The two backends come before nginx, because its configuration needs their addresses. They are
  // also destroyed after it.
  httptest::WebsocketEchoServer echo;
  httptest::Backend silent([](httptest::BackendConn& c) -> Task<void> {
    (void)co_await c.ReadRequest();
    // Reads the request and then stays silent for 3 s. That is longer than the client's limit of
    // 200 ms and shorter than nginx's 10 s, so the client's timeout is the one that fires.
    co_await c.Sleep(std::chrono::milliseconds(3000));
  });
  std::string conf = R"(
    server {
      listen 127.0.0.1:{PORT};
      location /ws/ {
        proxy_pass http://ECHO;
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade";
      }
      location /silent { proxy_pass http://SILENT; proxy_read_timeout 10s; }
    }
  )";
  // Each upper-case word occurs once in the text, so replacing the first match is enough. It has
  // to happen before nginx is given the configuration.
  conf.replace(conf.find("ECHO"), 4, echo.Addr());
  conf.replace(conf.find("SILENT"), 6, silent.Addr());
  httptest::Nginx nginx(conf);
  ASSERT_TRUE(nginx.Ok()) << nginx.Error();

  auto proxy = std::make_shared<ReverseProxy>();
  std::string nginxHost = base::Sprintf("127.0.0.1:%d", nginx.Port());
  // Changes only scheme and host. The path "/ws/echo" stays as it is and so reaches nginx's /ws/
  // location.
  proxy->Director = [nginxHost](Request& out) {
    out.MutableURL().Scheme = "http";
    out.MutableURL().Host = nginxHost;
  };
  proxy->Transport = *Transport::New();
  testing::TestServer front(proxy);
  httptest::WebsocketClient client;
  // The messages pass through the reverse proxy, then nginx, then the echo server, so both relays
  // have to switch protocols for the text to come back.
  ASSERT_TRUE(client.Dial(front.addr, "/ws/echo"));
  ASSERT_TRUE(client.SendText("through nginx"));
  auto m = client.Receive();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, "through nginx");
  ASSERT_TRUE(client.CloseWith(1000, "bye"));

  TransportOptions o;
  o.ResponseHeaderTimeout = std::chrono::milliseconds(200);
  // This transport talks to nginx directly, without the reverse proxy, so the error is the
  // transport's own and has to report itself as a timeout.
  auto t = *Transport::New(o);
  IOThread io;
  auto r = io.Run(Fetch(*t, NewRequest("GET", base::Sprintf("http://%s/silent", nginxHost))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_EQ(r.error().Message(), "net/http: timeout awaiting response headers");
}

}  // namespace
}  // namespace http
