// Dialling for the transport: TCP (through an HTTP proxy when one is set, with CONNECT for
// https), the TLS handshake, and the choice between HTTP/1.1 and HTTP/2 that it settles.
#include <boost/beast/http/error.hpp>

#include "platform/base/net.h"
#include "platform/http/client/internal/transport_conn.h"

namespace http::transport_internal {

namespace beast = boost::beast;

namespace {

// Lets SetBasicAuth build the value on a scratch request and reads it back. Both ways of using a
// proxy need it: the CONNECT request, and the proxyAuth kept on a connection that carries plain
// http.
std::string BasicAuthValue(const Userinfo& u) {
  Request tmp;
  tmp.SetBasicAuth(u.Username(), u.Password().first);
  return std::string(tmp.Header.Get("Authorization"));
}

// Opens a tunnel through an HTTP proxy with CONNECT.
Task<base::Status> ProxyConnect(tcp::socket& sock, std::string_view target, const URL& proxy,
                                const Transport::Shared& sh, Watchdog& wd) {
  std::string req = "CONNECT ";
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += target;
  req += "\r\n";
  if (proxy.User) {
    req += "Proxy-Authorization: ";
    req += BasicAuthValue(*proxy.User);
    req += "\r\n";
  }
  req += "\r\n";
  // Closing the socket makes a pending write or read finish with an error. The canceler holds a
  // reference to the caller's socket, which is moved into a stream later, so every return below
  // clears it first.
  wd.SetCanceler([&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  // One timer covers both the write and the wait for the whole answer. The default DialTimeout
  // gives 30 seconds; zero or a negative one gives a minute.
  auto timeout = sh.opts.DialTimeout > base::Duration::zero()
                     ? sh.opts.DialTimeout
                     : base::Duration(std::chrono::minutes(1));
  wd.Arm(timeout, NetTimeout("net/http: timeout awaiting proxy CONNECT response"));
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
  if (wec) {
    wd.Disarm();
    wd.SetCanceler(nullptr);
    // The watchdog's error comes first, because the write error may only be the result of its
    // closing the socket.
    co_return wd.Err() ? *wd.Err() : NetOpError("write", "", proxy.Host, wec);
  }
  http::Header h;
  ResponseParser parser(h, sh.opts.MaxResponseHeaderBytes);
  parser.skip(true);
  std::string buf;
  buf.resize(4096);
  size_t have = 0;
  while (!parser.is_header_done()) {
    // The limit is checked only when the buffer is full, before it doubles. With the default 1 MiB
    // limit it grows from 4096 to 1048576 bytes and fails once that is full.
    if (have == buf.size()) {
      if (buf.size() >= sh.opts.MaxResponseHeaderBytes) {
        wd.Disarm();
        wd.SetCanceler(nullptr);
        co_return base::Error("proxy: response header too large");
      }
      buf.resize(buf.size() * 2);
    }
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple);
    if (ec) {
      wd.Disarm();
      wd.SetCanceler(nullptr);
      if (wd.Err()) {
        co_return *wd.Err();
      }
      co_return ec == asio::error::eof ? base::ErrEOF : NetOpError("read", "", proxy.Host, ec);
    }
    have += n;
    boost::system::error_code pec;
    parser.put(asio::buffer(buf.data(), have), pec);
    // need_more only means the header is incomplete: the next round reads more and parses again
    // from the start of buf.
    if (pec && pec != beast::http::error::need_more) {
      wd.Disarm();
      wd.SetCanceler(nullptr);
      co_return base::Errorf("proxy: malformed response to CONNECT: %s", pec.message());
    }
  }
  wd.Disarm();
  wd.SetCanceler(nullptr);
  if (parser.Status() != 200) {
    // A status text of "407 Proxy Authentication Required" yields the error "Proxy Authentication
    // Required".
    std::string status = parser.StatusText();
    size_t sp = status.find(' ');
    if (sp == std::string::npos) {
      co_return base::Error("unknown status code");
    }
    co_return base::Error(status.substr(sp + 1));
  }
  co_return base::Ok();
}

}  // namespace

// Connects to the proxy or the host, opens a tunnel for https through a proxy, does the TLS
// handshake, then picks the protocol. On success exactly one of h1 and h2 is set. One watchdog
// serves every stage.
Task<base::Result<Dialed>> DialConn(Pool& pool, std::string_view key, SchemeKind kind,
                                    const std::string& host, const std::string& port,
                                    const URL* proxy, const Request& req) {
  const Transport::Shared& sh = pool.shared();
  auto ex = co_await asio::this_coro::executor;
  auto wd = std::make_shared<Watchdog>(ex);
  wd->Watch(req.Context());
  DialOptions dopt{sh.opts.DialTimeout, sh.opts.KeepAlive, sh.opts.FallbackDelay};
  std::string dialHost = host, dialPort = port;
  if (proxy) {
    if (proxy->Scheme != "http") {
      co_return base::Errorf("proxyconnect: unsupported proxy scheme %q", proxy->Scheme);
    }
    auto [ph, pp] = base::net::SplitHostPortOr(proxy->Host, "80");
    dialHost = ph;
    dialPort = pp;
  }
  auto sock = co_await DialTCP(dialHost, dialPort, dopt, *wd);
  if (!sock) {
    co_return proxy ? base::Errorf("proxyconnect tcp: %v", sock.error()).WithCause(sock.error())
                    : sock.error();
  }
  // Read while sock still owns the descriptor; the socket is moved into the stream below.
  int fd = sock->native_handle();
  std::string target = base::net::JoinHostPort(host, port);
  // Only https needs a tunnel. Plain http goes to the proxy itself, and Prepare sets no proxy for
  // h2c.
  if (proxy && kind == SchemeKind::HTTPS) {
    if (auto st = co_await ProxyConnect(*sock, target, *proxy, sh, *wd); !st) {
      co_return st.error();
    }
  }
  StreamPtr stream;
  std::shared_ptr<const TLSConnectionState> tls;
  if (kind == SchemeKind::HTTPS) {
    if (!sh.sslCtx) {
      co_return base::Error("tls: invalid client configuration");
    }
    // This is the URL's host, not dialHost, so behind a proxy the handshake still names the target
    // server.
    std::string name = sh.tls.ServerName.empty() ? host : sh.tls.ServerName;
    auto s = co_await HandshakeTLS(std::move(*sock), sh.tls, *sh.sslCtx, name,
                                   sh.opts.TLSHandshakeTimeout, *wd, &tls);
    if (!s) {
      co_return s.error();
    }
    stream = std::move(*s);
  } else {
    stream = NewTCPStream(std::move(*sock), StreamSide::kClient);
  }
  wd->Reset();
  Dialed d;
  // h2c is HTTP/2 without negotiation; https gets it only when ALPN settled on "h2". For plain
  // http, tls is null.
  if (kind == SchemeKind::H2C || (tls && tls->NegotiatedProtocol == "h2")) {
    auto c = H2Conn::New(std::move(stream), sh.h2, ex, tls);
    if (!c) {
      co_return c.error();
    }
    d.h2 = *c;
    co_return d;
  }
  auto pc = std::make_shared<PersistConn>();
  pc->stream = std::move(stream);
  pc->fd = fd;
  pc->remoteAddr = pc->stream->RemoteAddr();
  pc->tls = std::move(tls);
  pc->wd = std::move(wd);
  // A copy, since the caller's key may point into its Exchange, which ends before a pooled
  // connection does.
  pc->key = std::string(key);
  // Weak, so a connection does not keep its pool alive.
  pc->pool = pool.weak_from_this();
  if (proxy && kind == SchemeKind::HTTP) {
    pc->proxiedHTTP = true;
    if (proxy->User) {
      pc->proxyAuth = BasicAuthValue(*proxy->User);
    }
  }
  d.h1 = std::move(pc);
  co_return d;
}

}  // namespace http::transport_internal
