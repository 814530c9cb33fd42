// The Engine API client: one connection per call (the daemon is local or a few calls a second
// away), Beast's blocking HTTP/1.1 over a unix socket, plain TCP or TLS. A context's end shuts
// the connection down, which ends a blocked read or write at once.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/clients/docker/docker.h"

namespace docker {

// EngineError picks one of these three by HTTP status, so that callers can tell a missing object
// or a conflict from other engine failures without reading the text.
const base::ErrorIdentity kEngineError{"docker engine error"};
const base::ErrorIdentity kNotFound{"docker not found"};
const base::ErrorIdentity kConflict{"docker conflict"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// Reads in binary mode, so the bytes arrive unchanged. An empty file gives an empty string, not an
// error.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Errorf("open %s: %s", path, std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything outside the unreserved set is percent-encoded, the slash included, so the result fits
// a query value as well as a single path segment: "a/b" becomes "a%2Fb".
std::string QueryEscape(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

// The endpoint a client dials, from its host text.
struct Endpoint {
  // When set, only path counts and the TCP fields keep their defaults.
  bool unix = false;
  std::string path;  // unix socket
  std::string host;  // TCP
  std::string port;
  bool tls = false;
};

base::Result<Endpoint> ParseHost(const ClientOptions& o) {
  Endpoint ep;
  std::string_view h = o.Host;
  auto sep = h.find("://");
  if (sep == std::string_view::npos) {
    return base::Errorf("unable to parse docker host `%s`", o.Host);
  }
  std::string_view scheme = h.substr(0, sep);
  std::string_view rest = h.substr(sep + 3);
  if (scheme == "unix") {
    if (rest.empty()) {
      return base::Errorf("unable to parse docker host `%s`", o.Host);
    }
    ep.unix = true;
    ep.path = std::string(rest);
    return ep;
  }
  if (scheme != "tcp" && scheme != "http" && scheme != "https") {
    return base::Errorf("protocol not available in docker host `%s`", o.Host);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
  // An opening bracket starts an IPv6 literal; without its closing one, host and port can't be
  // told apart.
  if (rest.starts_with('[') && rest.find(']') == std::string_view::npos) {
    return base::Errorf("unable to parse docker host `%s`", o.Host);
  }
  // TLS files or material turn TLS on for tcp and http hosts too, not just for https. This must be
  // settled before the next line, which picks the default port by it.
  ep.tls = scheme == "https" || o.TLS.has_value() || o.TLSMaterial.has_value();
  const auto [host, port] = base::net::SplitHostPortOr(rest, ep.tls ? "2376" : "2375");
  ep.host = std::string(host);
  ep.port = std::string(port);
  if (ep.host.empty()) {
    ep.host = "127.0.0.1";
  }
  return ep;
}

// The OpenSSL queue's newest reason, for messages.
std::string SSLReason() {
  // ERR_get_error takes the earliest entry off the thread's error queue, so a second call would
  // report the next one.
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Builds the client-side context that each TLS connection of a Client uses. Bad PEM text or a key
// that doesn't fit its certificate fails here, before anything is dialled.
base::Result<std::shared_ptr<asio::ssl::context>> MakeTLS(const TLSPEM& pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Without verification the peer's certificate isn't checked, and pem.CA is not even parsed.
  if (pem.InsecureSkipVerify) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // An empty CA means the system's default roots. A given CA is used in place of them, not in
    // addition.
    if (pem.CA.empty()) {
      SSL_CTX_set_default_verify_paths(native);
    } else {
      boost::system::error_code ec;
      ctx->add_certificate_authority(asio::buffer(pem.CA), ec);
      if (ec) {
        return base::Errorf("failed to append certificates from PEM: %s", ec.message());
      }
    }
  }
  // One of the two is enough to enter here, so a certificate without its key, or a key without its
  // certificate, is an error and not a silent connection without client authentication.
  if (!pem.Cert.empty() || !pem.Key.empty()) {
    boost::system::error_code ec;
    ctx->use_certificate_chain(asio::buffer(pem.Cert), ec);
    if (!ec) {
      ctx->use_private_key(asio::buffer(pem.Key), asio::ssl::context::pem, ec);
    }
    if (ec) {
      return base::Errorf("tls: failed to load the client certificate and key: %s", ec.message());
    }
    if (SSL_CTX_check_private_key(native) != 1) {
      return base::Errorf("tls: private key does not match public key: %s", SSLReason());
    }
  }
  return ctx;
}

constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// A blocking connect bounded by the dial time-out and the context's deadline (Linux ends a
// blocking connect at SO_SNDTIMEO). Leaves `sock` closed on failure.
bool ConnectOne(const base::Context& ctx, tcp::socket& sock, const tcp::endpoint& ep,
                boost::system::error_code& ec) {
  // Opened by hand because the time-out must be set on the descriptor before the connect. An
  // earlier failed try has closed the socket, so it can be opened again for an endpoint of another
  // address family.
  sock.open(ep.protocol(), ec);
  if (ec) {
    return false;
  }
  auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kDialTimeout);
  if (auto d = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(*d - base::Context::Clock::now());
    // The floor of one millisecond matters because a zero SO_SNDTIMEO means no limit at all, and a
    // deadline that has passed gives a negative value. With 5 s overdue, min(30 s, -5 s) is -5 s
    // and max lifts it to 1 ms.
    limit = std::max(std::chrono::microseconds(1000), std::min(limit, left));
  }
  int fd = sock.native_handle();
  // Splits microseconds into the two timeval parts: 2,500,000 becomes 2 s and 500,000 µs.
  timeval tv{static_cast<time_t>(limit.count() / 1000000),
             static_cast<suseconds_t>(limit.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    // Kept at once, since later calls may overwrite errno.
    int err = errno;
    ec = err == EINPROGRESS || err == EAGAIN
             ? make_error_code(asio::error::timed_out)
             : boost::system::error_code(err, boost::system::system_category());
    sock.close();
    return false;
  }
  // Zero lifts the limit again; otherwise it would also cut off later writes on this connection.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return true;
}

// One connection to the engine.
class Conn {
 public:
  using TLSStream = asio::ssl::stream<tcp::socket>;

  // Returns a connection that is ready for HTTP. A unix endpoint is connected directly; otherwise
  // the name is resolved, the addresses are tried in turn, and a handshake follows if tls is not
  // null. The Conn is on the heap before any socket is made, so the io_context its sockets refer
  // to never moves. Failures carry the network identity, except when the caller's context ended
  // during the handshake: then its own error is returned.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Endpoint& ep,
                                                  asio::ssl::context* tls,
                                                  const std::string& hostText) {
    auto c = std::unique_ptr<Conn>(new Conn());
    boost::system::error_code ec;
    if (ep.unix) {
      auto& s = c->s_.emplace<unix_socket::socket>(c->io_);
      s.connect(unix_socket::endpoint(ep.path), ec);
      if (ec) {
        return base::Errorf("Cannot connect to the Docker daemon at %s: %s", hostText, ec.message())
            .WithIdentity(&base::kNetwork);
      }
      return c;
    }
    tcp::resolver resolver(c->io_);
    auto addrs = resolver.resolve(ep.host, ep.port, ec);
    if (ec) {
      return base::Errorf("error during connect: dial tcp %s:%s: %s", ep.host, ep.port,
                          ec.message())
          .WithIdentity(&base::kNetwork);
    }
    tcp::socket sock(c->io_);
    // The first address that connects wins. ConnectOne closes the socket on failure, so an open
    // socket after the loop means success, and ec otherwise holds the reason of the last try.
    for (const auto& r : addrs) {
      if (ConnectOne(ctx, sock, r.endpoint(), ec)) {
        break;
      }
    }
    if (!sock.is_open()) {
      return base::Errorf("error during connect: dial tcp %s:%s: %s", ep.host, ep.port,
                          ec.message())
          .WithIdentity(&base::kNetwork);
    }
    if (tls == nullptr) {
      c->s_.emplace<tcp::socket>(std::move(sock));
      return c;
    }
    auto& s = c->s_.emplace<TLSStream>(std::move(sock), *tls);
    SSL* ssl = s.native_handle();
    boost::system::error_code addrErr;
    auto ip = asio::ip::make_address(ep.host, addrErr);
    // make_address fails for a name and succeeds for an IP literal. Names are sent as SNI and
    // matched against the certificate's names; SNI has no place for an address, so a literal is
    // matched against the certificate's IP entries only.
    if (addrErr) {
      SSL_set_tlsext_host_name(ssl, ep.host.c_str());
      SSL_set1_host(ssl, ep.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
    }
    {
      // A server that accepts and then says nothing must not hold the caller.
      auto [hctx, cancel] = base::WithTimeout(ctx, kHandshakeTimeout);
      int fd = s.next_layer().native_handle();
      // Shutting the descriptor down makes the blocking handshake return, whether the ten seconds
      // ran out or the caller's context ended.
      auto reg = hctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
      s.handshake(asio::ssl::stream_base::client, ec);
      // The callback is stopped before cancel ends hctx; in the other order it could shut down the
      // connection that has just been set up.
      reg.Stop();
      cancel();
      // Asks the caller's context, not hctx. If only the handshake limit ran out, ctx has no error
      // and the failure is reported as a network error below.
      if (ec && ctx.Err()) {
        return *ctx.Err();
      }
    }
    if (ec) {
      return base::Errorf("error during connect: tls handshake with %s:%s: %s", ep.host, ep.port,
                          ec.message())
          .WithIdentity(&base::kNetwork);
    }
    return c;
  }

  // Gives the descriptor of whichever socket is held, taking the one beneath the TLS layer, or -1
  // before anything is dialled.
  int NativeFD() {
    return std::visit(
        [](auto& s) -> int {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, std::monostate>) {
            return -1;
          } else if constexpr (std::is_same_v<S, TLSStream>) {
            return s.next_layer().native_handle();
          } else {
            return s.native_handle();
          }
        },
        s_);
  }

  // Shuts the socket down from any thread (a context that ends): a blocked call on it returns.
  // The callbacks that call it hold it apart from the connection, since one may still run while
  // the connection goes; the connection disarms it, under its lock, before its socket closes, so
  // that a late call never shuts a descriptor that was given out again.
  class Shutter {
   public:
    // Arms with a descriptor and disarms with -1, after which Abort does nothing.
    void Arm(int fd) {
      std::lock_guard lock(mutex_);
      fd_ = fd;
    }
    // The lock is held during the shutdown, so Arm(-1) can't return, and the socket can't be
    // closed, while a shutdown is under way. The descriptor is only shut down; closing it stays
    // with the socket that owns it.
    void Abort() {
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
      }
    }

   private:
    std::mutex mutex_;
    int fd_ = -1;
  };

  // A destructor's body runs before its members go, so the descriptor is withdrawn before s_
  // closes it.
  ~Conn() { shutter_->Arm(-1); }

  // Has to follow a successful Dial. Until then the Shutter holds -1 and an abort has no effect.
  void Arm() { shutter_->Arm(NativeFD()); }
  const std::shared_ptr<Shutter>& Aborter() const { return shutter_; }

  // Runs f on the concrete socket type, as Beast's functions are templates over the stream.
  // std::visit wants one return type for all alternatives, so f must return the same type
  // whichever socket it gets.
  template <class F>
  auto With(F&& f) {
    return std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, std::monostate>) {
            unix_socket::socket* none = nullptr;
            return f(*none);  // never: a Conn is always dialled
          } else {
            return f(s);
          }
        },
        s_);
  }

  // Belongs to the connection because a read may take in more than was asked for: bytes of the
  // body that arrive with the header wait here for the next read.
  beast::flat_buffer& Buffer() { return buf_; }

 private:
  Conn() = default;
  // Declared before s_ so that it is destroyed after the sockets that refer to it.
  asio::io_context io_;
  std::variant<std::monostate, unix_socket::socket, tcp::socket, TLSStream> s_;
  beast::flat_buffer buf_;
  std::shared_ptr<Shutter> shutter_ = std::make_shared<Shutter>();
};

struct Reply {
  int status = 0;
  std::string body;
};

// Takes the message from the engine's body, or makes one from the status: an empty body with 500
// gives "Error response from daemon: status 500". 404 and 409 get their own identities, and the
// status is also kept as the error's code.
base::Error EngineError(int status, std::string_view body) {
  std::string msg = decode::ErrorMessage(body);
  if (msg.empty()) {
    msg = base::Sprintf("Error response from daemon: status %d", status);
  }
  const base::ErrorIdentity* id = &kEngineError;
  if (status == 404) {
    id = &kNotFound;
  } else if (status == 409) {
    id = &kConflict;
  }
  return base::Error(std::move(msg), id).WithCode(status);
}

}  // namespace

// Client::New fills the fields and the calls only read them. Each call opens its own Conn, so
// calls share no socket or read buffer.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  ClientOptions options;
  Endpoint ep;
  std::shared_ptr<asio::ssl::context> tls;

  // Puts the version before the path: with APIVersion "1.41", "/containers/json" and "all=1" give
  // "/v1.41/containers/json?all=1". The parts must already be escaped.
  std::string Path(std::string_view path, std::string_view query = {}) const {
    std::string t = "/v" + options.APIVersion + std::string(path);
    if (!query.empty()) {
      t += '?';
      t += query;
    }
    return t;
  }

  bhttp::request<bhttp::string_body> NewRequest(bhttp::verb method, const std::string& target,
                                                std::string body) const {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    // HTTP/1.1 requires a Host header, and a unix socket has no host name, so a fixed word stands
    // in.
    req.set(bhttp::field::host, ep.unix ? std::string("docker") : ep.host + ":" + ep.port);
    // Set after the host, so a configured header of that name replaces it; the content type below
    // in turn replaces a configured one.
    for (const auto& [k, v] : options.Headers) {
      req.set(k, v);
    }
    // A POST without a body enters too, so that it states a content length of 0.
    if (!body.empty() || method == bhttp::verb::post) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = std::move(body);
      req.prepare_payload();
    }
    // The connection serves one request, so the server is told to close it after the answer.
    req.keep_alive(false);
    return req;
  }

  // The error of a failed call: the context's own once it has ended.
  static base::Error CallError(const base::Context& ctx, std::string_view what,
                               const boost::system::error_code& ec) {
    // A context that ends shuts the socket down, which shows up here as some socket error. Asking
    // the context first gives the caller the real cause.
    if (auto e = ctx.Err()) {
      return *e;
    }
    return base::Errorf("%s: %s", what, ec.message()).WithIdentity(&base::kNetwork);
  }

  // A context that has already ended is caught here, before any dialling.
  base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx) const {
    if (auto e = ctx.Err()) {
      return *e;
    }
    return Conn::Dial(ctx, ep, tls.get(), options.Host);
  }

  // Makes one round trip on a new connection, which closes on return. An HTTP error status still
  // counts as a Reply; judging it is left to Call.
  base::Result<Reply> Do(const base::Context& ctx, bhttp::verb method, std::string_view path,
                         std::string_view query = {}, std::string body = {}) const {
    auto conn = Open(ctx);
    if (!conn) {
      return conn.error();
    }
    Conn& c = **conn;
    // Arming comes before the registration, since a callback that found no descriptor would do
    // nothing and the call would stay blocked.
    c.Arm();
    auto reg = ctx.OnDone([a = c.Aborter()] { a->Abort(); });
    auto req = NewRequest(method, Path(path, query), std::move(body));
    std::string what = base::Sprintf("%s %s", std::string(req.method_string()), req.target());
    return c.With([&](auto& s) -> base::Result<Reply> {
      boost::system::error_code ec;
      bhttp::write(s, req, ec);
      if (ec) {
        return CallError(ctx, what, ec);
      }
      bhttp::response_parser<bhttp::string_body> p;
      // A longer answer makes the read fail, and the call with it; it is not cut off and passed
      // on.
      p.body_limit(options.MaxBodyBytes);
      p.header_limit(1 << 20);
      bhttp::read(s, c.Buffer(), p, ec);
      if (ec) {
        return CallError(ctx, what, ec);
      }
      Reply r{static_cast<int>(p.get().result_int()), std::move(p.get().body())};
      return r;
    });
  }

  // A call whose answer must be 2xx; its body.
  base::Result<std::string> Call(const base::Context& ctx, bhttp::verb method,
                                 std::string_view path, std::string_view query = {},
                                 std::string body = {}) const {
    // Any status outside 200 to 299 becomes an error: 204 passes with an empty body, while 304
    // doesn't.
    auto r = Do(ctx, method, path, query, std::move(body));
    if (!r) {
      return r.error();
    }
    if (r->status < 200 || r->status >= 300) {
      return EngineError(r->status, r->body);
    }
    return std::move(r->body);
  }

  static std::string FilterQuery(const Filters& filters) {
    // An empty result keeps Path from adding a question mark.
    if (filters.empty()) {
      return {};
    }
    return "filters=" + QueryEscape(EncodeFilters(filters));
  }
};

namespace {

// A streamed answer body read chunk by chunk.
class BodyStream final : public Stream {
 public:
  BodyStream(std::unique_ptr<Conn> conn, base::Context ctx,
             std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), parser_(std::move(parser)) {
    // Registered for as long as the stream lives. The connection must already be armed when it is
    // handed over.
    reg_ = ctx_.OnDone([a = conn_->Aborter()] { a->Abort(); });
  }
  ~BodyStream() override { (void)Close(); }

  // Returns at least one byte, ErrEOF at the end of the body, ErrClosed after Close, or an error.
  // buf needs room for at least one byte, as the loop only ends on data, the end or a failure.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (conn_ == nullptr) {
      return base::ErrClosed;
    }
    while (true) {
      if (parser_->is_done()) {
        return base::ErrEOF;
      }
      // The parser writes to data and lowers size by what it wrote, so both are set anew in each
      // round. With 8192 offered and 8000 left over, n is 192.
      parser_->get().body().data = buf.data();
      parser_->get().body().size = buf.size();
      boost::system::error_code ec;
      conn_->With([&](auto& s) { bhttp::read_some(s, conn_->Buffer(), *parser_, ec); });
      size_t n = buf.size() - parser_->get().body().size;
      // need_buffer only says that buf is full, which is no failure.
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      // Bytes that came along with an error are handed out first; the error counts only when there
      // are none.
      if (ec && n == 0) {
        if (ec == bhttp::error::end_of_stream) {
          return base::ErrEOF;
        }
        return Client::Impl::CallError(ctx_, "reading the answer", ec);
      }
      // A step may consume nothing but chunk framing and yield no body bytes, so the loop goes
      // round again and never returns zero.
      if (n > 0) {
        return n;
      }
    }
  }

  // Stops the callback, then drops the connection, whose absence is what Read tests for. A second
  // call is harmless, and the destructor relies on that. It must not overlap a Read on another
  // thread, since conn_ has no lock.
  base::Status Close() override {
    reg_.Stop();
    conn_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<Conn> conn_;
  base::Context ctx_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  base::ContextRegistration reg_;
};

// Opens a streamed GET: the answer's header is read, its body left to the stream.
base::Result<std::unique_ptr<BodyStream>> OpenStream(const Client::Impl& impl,
                                                     const base::Context& ctx,
                                                     const std::string& target) {
  auto conn = impl.Open(ctx);
  if (!conn) {
    return conn.error();
  }
  Conn& c = **conn;
  c.Arm();
  auto reg = ctx.OnDone([a = c.Aborter()] { a->Abort(); });
  auto req = impl.NewRequest(bhttp::verb::get, target, {});
  std::string what = "GET " + target;
  // The parser keeps the framing state gained from the header, so the same object must go on to
  // read the body.
  auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
  // A followed log or the event feed has no natural size, so MaxBodyBytes does not apply to
  // streams.
  parser->body_limit(boost::none);
  boost::system::error_code ec;
  c.With([&](auto& s) {
    bhttp::write(s, req, ec);
    if (!ec) {
      bhttp::read_header(s, c.Buffer(), *parser, ec);
    }
  });
  if (ec) {
    return Client::Impl::CallError(ctx, what, ec);
  }
  int status = static_cast<int>(parser->get().result_int());
  if (status < 200 || status >= 300) {
    // Read the error body (small) to give its message.
    std::string body;
    char buf[4096];
    // The size is checked before each read of up to 4096 bytes, so the text ends up less than one
    // buffer above 1 MiB at worst. What exceeds the cap is left unread.
    while (!parser->is_done() && body.size() < (1 << 20)) {
      parser->get().body().data = buf;
      parser->get().body().size = sizeof buf;
      c.With([&](auto& s) { bhttp::read(s, c.Buffer(), *parser, ec); });
      body.append(buf, sizeof buf - parser->get().body().size);
      if (ec && ec != bhttp::error::need_buffer) {
        break;
      }
    }
    return EngineError(status, body);
  }
  // The stream registers its own callback in its constructor, so the one for the opening phase
  // ends here.
  reg.Stop();
  return std::make_unique<BodyStream>(std::move(*conn), ctx, std::move(parser));
}

// Passes a failed call's error on without running the decoder; T follows from the decoder given.
template <class T>
base::Result<T> Decoded(base::Result<std::string> body,
                        base::Result<T> (*decoder)(std::string_view)) {
  if (!body) {
    return body.error();
  }
  return decoder(*body);
}

base::Result<std::string> IDOf(base::Result<std::string> body, std::string_view key) {
  if (!body) {
    return body.error();
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so takes the
  // same error path as a missing key.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[std::string(key)].is_string()) {
    return base::Errorf("unable to decode the create answer: no %q", key);
  }
  return j[std::string(key)].get<std::string>();
}

base::Status NoBody(base::Result<std::string> body) {
  if (!body) {
    return body.error();
  }
  return base::Ok();
}

// Serves configs and secrets alike. JSON can't carry raw bytes, so Data goes as base64: "abc"
// becomes "YWJj". Empty labels are left out.
std::string SpecJSON(const ConfigSpec& spec) {
  nlohmann::json j = {{"Name", spec.Name},
                      {"Data", base::base64::StdEncoding.EncodeToString(spec.Data)}};
  if (!spec.Labels.empty()) {
    j["Labels"] = spec.Labels;
  }
  return j.dump();
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

// Checks the host text and loads the TLS material but contacts no engine; an unreachable daemon
// shows only at the first call.
base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  auto ep = ParseHost(options);
  if (!ep) {
    return ep.error();
  }
  impl->ep = std::move(*ep);
  // A unix endpoint never sets tls, so TLS options given with it are neither read nor checked.
  if (impl->ep.tls) {
    TLSPEM pem;
    if (options.TLSMaterial) {
      pem = *options.TLSMaterial;
    }
    // Files are applied after the in-memory material, so a named file replaces that part while an
    // empty path keeps it.
    if (options.TLS) {
      for (auto [path, out] :
           {std::pair{&options.TLS->CAFile, &pem.CA}, std::pair{&options.TLS->CertFile, &pem.Cert},
            std::pair{&options.TLS->KeyFile, &pem.Key}}) {
        if (path->empty()) {
          continue;
        }
        auto text = ReadFile(*path);
        if (!text) {
          return base::Errorf("could not read TLS file: %v", text.error());
        }
        *out = std::move(*text);
      }
    }
    auto tls = MakeTLS(pem);
    if (!tls) {
      return tls.error();
    }
    impl->tls = std::move(*tls);
  }
  // Moved last, as the TLS loop above still reads paths from options.
  impl->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const ClientOptions& Client::Options() const { return impl_->options; }

base::Result<SystemInfo> Client::Info(const base::Context& ctx) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/info"), decode::InfoBody);
}

base::Result<VersionInfo> Client::ServerVersion(const base::Context& ctx) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/version"), decode::VersionBody);
}

base::Result<std::vector<Container>> Client::ContainerList(const base::Context& ctx,
                                                           const Filters& filters, bool all) {
  std::string q = Impl::FilterQuery(filters);
  if (all) {
    // "all=1" stands alone without filters and follows an ampersand when they are present.
    q += q.empty() ? "all=1" : "&all=1";
  }
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/containers/json", q), decode::ContainersBody);
}

base::Result<ContainerJSON> Client::ContainerInspect(const base::Context& ctx,
                                                     std::string_view id) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/containers/" + QueryEscape(id) + "/json"),
                 decode::ContainerBody);
}

base::Result<std::string> Client::ConfigCreate(const base::Context& ctx, const ConfigSpec& spec) {
  return IDOf(impl_->Call(ctx, bhttp::verb::post, "/configs/create", {}, SpecJSON(spec)), "ID");
}

base::Result<std::vector<Config>> Client::ConfigList(const base::Context& ctx,
                                                     const Filters& filters) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/configs", Impl::FilterQuery(filters)),
                 decode::ConfigsBody);
}

base::Status Client::ConfigRemove(const base::Context& ctx, std::string_view id) {
  return NoBody(impl_->Call(ctx, bhttp::verb::delete_, "/configs/" + QueryEscape(id)));
}

base::Result<std::string> Client::SecretCreate(const base::Context& ctx, const SecretSpec& spec) {
  return IDOf(impl_->Call(ctx, bhttp::verb::post, "/secrets/create", {}, SpecJSON(spec)), "ID");
}

// Secrets go through the same decoder as configs, so a change to it affects both lists.
base::Result<std::vector<Secret>> Client::SecretList(const base::Context& ctx,
                                                     const Filters& filters) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/secrets", Impl::FilterQuery(filters)),
                 decode::ConfigsBody);
}

base::Status Client::SecretRemove(const base::Context& ctx, std::string_view id) {
  return NoBody(impl_->Call(ctx, bhttp::verb::delete_, "/secrets/" + QueryEscape(id)));
}

base::Result<std::vector<Service>> Client::ServiceList(const base::Context& ctx,
                                                       const Filters& filters) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/services", Impl::FilterQuery(filters)),
                 decode::ServicesBody);
}

// The version is the one read along with the service; the engine refuses the update if the service
// has changed since, so that edits made in parallel aren't lost.
base::Result<ServiceUpdateResponse> Client::ServiceUpdate(const base::Context& ctx,
                                                          std::string_view id, Version version,
                                                          const ServiceSpec& spec) {
  auto body = impl_->Call(ctx, bhttp::verb::post, "/services/" + QueryEscape(id) + "/update",
                          base::Sprintf("version=%d", version.Index), EncodeServiceSpec(spec));
  if (!body) {
    return body.error();
  }
  ServiceUpdateResponse out;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  // The engine has already accepted the update, so an answer that can't be read yields no warnings
  // and not an error.
  if (j.is_object() && j.contains("Warnings") && j["Warnings"].is_array()) {
    for (const auto& w : j["Warnings"]) {
      if (w.is_string()) {
        out.Warnings.push_back(w.get<std::string>());
      }
    }
  }
  return out;
}

base::Status Client::ServiceRemove(const base::Context& ctx, std::string_view id) {
  return NoBody(impl_->Call(ctx, bhttp::verb::delete_, "/services/" + QueryEscape(id)));
}

// Returns the log body as the engine sends it, with no splitting of its frames. The caller owns
// the stream, and dropping it closes the connection.
base::Result<std::unique_ptr<Stream>> Client::ServiceLogs(const base::Context& ctx,
                                                          std::string_view id,
                                                          const LogsOptions& o) {
  std::vector<std::string> q;
  auto flag = [&](std::string_view name, bool on) {
    // Options that are off are left out, not sent as 0.
    if (on) {
      q.push_back(std::string(name) + "=1");
    }
  };
  flag("stdout", o.ShowStdout);
  flag("stderr", o.ShowStderr);
  flag("timestamps", o.Timestamps);
  flag("details", o.Details);
  flag("follow", o.Follow);
  for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"since", &o.Since},
                             {"until", &o.Until},
                             {"tail", &o.Tail}}) {
    if (!value->empty()) {
      q.push_back(std::string(name) + "=" + QueryEscape(*value));
    }
  }
  std::string query;
  for (const auto& part : q) {
    // Joins the parts in the order they were added: stdout, follow and a tail of 100 give
    // "stdout=1&follow=1&tail=100".
    query += (query.empty() ? "" : "&") + part;
  }
  // OpenStream takes a finished target, unlike Call, so the version prefix is added here.
  auto s = OpenStream(*impl_, ctx, impl_->Path("/services/" + QueryEscape(id) + "/logs", query));
  if (!s) {
    return s.error();
  }
  return std::unique_ptr<Stream>(std::move(*s));
}

base::Result<std::vector<Task>> Client::TaskList(const base::Context& ctx, const Filters& filters) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/tasks", Impl::FilterQuery(filters)),
                 decode::TasksBody);
}

base::Result<std::vector<Network>> Client::NetworkList(const base::Context& ctx,
                                                       const Filters& filters) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/networks", Impl::FilterQuery(filters)),
                 decode::NetworksBody);
}

base::Result<std::string> Client::NetworkCreate(const base::Context& ctx,
                                                const NetworkCreateOptions& create) {
  nlohmann::json j = {{"Name", create.Name}, {"CheckDuplicate", create.CheckDuplicate}};
  // Without a driver the key is left out, and the choice is the engine's.
  if (!create.Driver.empty()) {
    j["Driver"] = create.Driver;
  }
  // This answer spells its key "Id", not "ID" as for configs and secrets, and the lookup is
  // case-sensitive.
  return IDOf(impl_->Call(ctx, bhttp::verb::post, "/networks/create", {}, j.dump()), "Id");
}

base::Status Client::NetworkRemove(const base::Context& ctx, std::string_view idOrName) {
  return NoBody(impl_->Call(ctx, bhttp::verb::delete_, "/networks/" + QueryEscape(idOrName)));
}

base::Result<std::vector<Node>> Client::NodeList(const base::Context& ctx, const Filters& filters) {
  return Decoded(impl_->Call(ctx, bhttp::verb::get, "/nodes", Impl::FilterQuery(filters)),
                 decode::NodesBody);
}

base::Status Client::NodeUpdate(const base::Context& ctx, std::string_view id, Version version,
                                const NodeSpec& spec) {
  // Labels are sent even when empty, while the other fields go only when set. A caller who changes
  // one thing should therefore fill in the node's present labels.
  nlohmann::json j = {{"Labels", spec.Labels}};
  if (!spec.Name.empty()) {
    j["Name"] = spec.Name;
  }
  if (!spec.Role.empty()) {
    j["Role"] = spec.Role;
  }
  if (!spec.Availability.empty()) {
    j["Availability"] = spec.Availability;
  }
  return NoBody(impl_->Call(ctx, bhttp::verb::post, "/nodes/" + QueryEscape(id) + "/update",
                            base::Sprintf("version=%d", version.Index), j.dump()));
}

// Opens the feed, then leaves reading and decoding to a detached thread that sends into out. The
// thread holds the stream, the context and its copy of the channels but nothing of the Client, so
// it may outlast it. It runs until the feed ends, something fails or ctx ends.
EventStream Client::Events(const base::Context& ctx, const Filters& filters) {
  EventStream out;
  auto stream = OpenStream(*impl_, ctx, impl_->Path("/events", Impl::FilterQuery(filters)));
  if (!stream) {
    // Sent before the caller has the channels, so Errors must take one value without a receiver
    // waiting.
    out.Errors.Send(stream.error());
    out.Errors.Close();
    out.Events.Close();
    return out;
  }
  // The reader owns the connection; it ends with the stream or the context.
  std::thread([s = std::shared_ptr<BodyStream>(std::move(*stream)), ctx, out]() {
    // Holds the bytes after the last newline, as a read may end in the middle of an event.
    std::string pending;
    char buf[8192];
    // Each path out of the thread ends here, once. The context's error takes precedence, and it is
    // sent before Events closes, so whoever sees Events closed can find the reason in Errors.
    auto fail = [&](base::Error err) {
      out.Errors.Send(ctx.Err().value_or(std::move(err)));
      out.Errors.Close();
      out.Events.Close();
    };
    while (true) {
      auto n = s->Read(buf);
      // The feed's ordinary end arrives as ErrEOF and is reported through Errors as well.
      if (!n) {
        return fail(n.error());
      }
      pending.append(buf, *n);
      size_t start = 0;
      // Takes each complete line in turn. With {"a":1}, a newline and {"b" pending, nl is 7 and
      // start becomes 8; the erase below then leaves {"b" for the next read.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        // A view into pending, valid until the erase after the loop; the event is decoded before
        // that.
        std::string_view line(pending.data() + start, nl - start);
        if (line.empty() || line == "\r") {
          continue;
        }
        auto ev = decode::EventBody(line);
        if (!ev) {
          return fail(ev.error());
        }
        // Stays false if the context ends first or the channel refuses the event. A consumer that
        // stops receiving therefore holds this thread here until ctx ends.
        bool sent = false;
        base::Select()
            .Send(out.Events, std::move(*ev), [&](bool ok) { sent = ok; })
            .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
            .Wait();
        if (!sent) {
          return fail(base::ErrCanceled);
        }
      }
      pending.erase(0, start);
      // Complete lines are gone by now, so the limit of 16,777,216 bytes applies to a single
      // unfinished event and keeps a feed without newlines from filling memory.
      if (pending.size() > (16 << 20)) {
        return fail(base::NewError("docker event too large"));
      }
    }
  }).detach();
  return out;
}

}  // namespace docker
