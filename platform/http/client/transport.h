// The client transport: sends requests to servers over pooled keep-alive connections, HTTP/1.1
// and HTTP/2 (by ALPN over TLS, or "h2c" prior knowledge over TCP), through proxies, with the
// time-outs of Go's transport. The forwarder, health checks and http::Client call it.
//
// One Transport may be used from any executor at once: each executor (worker io_context or the
// background context) keeps its own pool of connections, so a connection is only ever touched
// from the executor that dialled it. It adds nothing the caller did not ask for: no
// User-Agent, no Accept-Encoding, no decompression.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/client/tls_client.h"
#include "platform/http/client/trace.h"
#include "platform/http/core/request.h"
#include "platform/http/core/response_writer.h"
#include "platform/http/core/stream.h"
#include "platform/http/core/url.h"

namespace http {

// What a cancelled request yields: the cancelled context's own error (base::ErrCanceled, "context
// canceled"), unwrapped, so callers can compare identities. A request whose context passed its
// deadline yields base::ErrDeadlineExceeded, a time-out.
extern const base::Error& ErrRequestCanceled;

// Network failures (dial, TLS I/O, read, write, the response-header time-out) carry
// base::kNetwork; Timeout() tells a time-out apart. Go's texts: "dial tcp 10.0.0.1:80: connect:
// connection refused", "dial tcp 10.0.0.1:80: i/o timeout", "net/http: TLS handshake timeout",
// "net/http: timeout awaiting response headers", "read tcp a->b: read: connection reset by peer".
bool IsNetworkError(const base::Error& err);

// An answer whose framing broke (status line, fields, chunked body): the server is at fault
// (a bad gateway for a proxy), and the connection it came on is never reused.
extern const base::ErrorIdentity kMalformedResponse;
bool IsMalformedResponse(const base::Error& err);

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and returns the answer once its header has arrived; the body streams from the
  // connection (read it to the end or drop it: an unfinished body closes the connection).
  // Reads req.Body but never changes `req`. Call from a coroutine on any executor; read the
  // response body on the same executor.
  virtual Task<base::Result<Response>> RoundTrip(const Request& req) = 0;
};

using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Chooses the proxy for a request; nullopt: connect directly.
using ProxyFunc = std::function<base::Result<std::optional<URL>>(const Request&)>;

// Go's proxy settings from the environment: HTTP_PROXY for http URLs, HTTPS_PROXY for https,
// NO_PROXY exceptions ("*", host names matching themselves and their subdomains, ".domain",
// IP addresses, CIDR ranges, each with an optional port). localhost and loopback addresses are
// never proxied. A value without a scheme means "http://value".
struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;  // REQUEST_METHOD is set: HTTP_PROXY may be client-controlled, refuse it

  // Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy, REQUEST_METHOD.
  static ProxyConfig FromEnvironment();
  // The proxy for a URL (scheme "http" or "https"; others are never proxied).
  base::Result<std::optional<URL>> ProxyForURL(const URL& u) const;
};

// The environment's proxy settings, read once per process (as Go does); empty when they name
// no proxy.
ProxyFunc ProxyFromEnvironment();
// Always the given proxy.
ProxyFunc ProxyURL(URL proxy);

struct TransportOptions {
  ProxyFunc Proxy;  // empty: no proxy
  base::Duration DialTimeout{std::chrono::seconds(30)};
  base::Duration KeepAlive{std::chrono::seconds(30)};  // TCP keep-alive period; <0: off
  // Dual-stack dialling: the other address family starts after this delay.
  base::Duration FallbackDelay{std::chrono::milliseconds(300)};
  base::Duration TLSHandshakeTimeout{std::chrono::seconds(10)};
  // How long to wait for "100 Continue" before sending the body anyway.
  base::Duration ExpectContinueTimeout{std::chrono::seconds(1)};
  // From the end of writing the request to the response header; 0: none.
  base::Duration ResponseHeaderTimeout{0};
  base::Duration IdleConnTimeout{std::chrono::seconds(90)};  // 0: idle connections never expire
  // Idle connections kept per host in each executor's pool; 0: DefaultMaxIdleConnsPerHost.
  int MaxIdleConnsPerHost = 0;
  size_t MaxResponseHeaderBytes = 1 << 20;
  bool DisableKeepAlives = false;
  // Absent: the system's roots and no ALPN (HTTP/1.1 only) until ConfigureHTTP2.
  std::optional<http::TLSClientConfig> TLSClient;
};

inline constexpr int DefaultMaxIdleConnsPerHost = 64;

class Transport final : public RoundTripper {
 public:
  // Fails when the TLS settings hold a certificate or key that does not parse.
  static base::Result<std::shared_ptr<Transport>> New(TransportOptions options = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Task<base::Result<Response>> RoundTrip(const Request& req) override;

  const TransportOptions& Options() const;
  // The TLS client settings (a copy), absent when none were given.
  std::optional<http::TLSClientConfig> TLSConfig() const;
  // Replaces the TLS client settings whole, ALPN offer included. Like every setting, change it
  // before the transport is used.
  base::Status SetTLSConfig(std::optional<http::TLSClientConfig> config);
  // Offers HTTP/2 over TLS: adds "h2" and "http/1.1" to the ALPN list (Go's
  // http2.ConfigureTransport).
  base::Status ConfigureHTTP2();
  // Sends requests of `scheme` through `rt` (Go's RegisterProtocol). Call before use.
  void RegisterProtocol(std::string scheme, RoundTripperPtr rt);
  // Closes the idle connections of every executor's pool (on each executor, asynchronously).
  void CloseIdleConnections();

  struct Shared;
  struct Exchange;  // what one exchange settles before it waits (transport.cc)

 private:
  explicit Transport(TransportOptions options);
  // One exchange on this transport's own connections.
  Task<base::Result<Response>> Exchanged(const Request& req);
  // Validates the request and finds the pool and key of its exchange (nothing waits).
  std::optional<base::Error> Prepare(const Request& req, const boost::asio::any_io_executor& ex,
                                     Exchange& x) const;
  void Rebuild();

  struct Registry;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<const Shared> shared_;
  std::map<std::string, RoundTripperPtr, std::less<>> protocols_;
};

using TransportPtr = std::shared_ptr<Transport>;

// The process's default transport: options as TransportOptions gives them, proxies from the
// environment, HTTP/2 offered over TLS.
const TransportPtr& DefaultTransport();

// The body of a "101 Switching Protocols" answer: the server connection, handed over to the
// caller. Read gives the bytes the server sent after its answer; Write sends to the server.
class UpgradeBody final : public Body {
 public:
  UpgradeBody(StreamPtr conn, std::string buffered);
  Task<base::Result<size_t>> Read(std::span<char> buf) override;
  Task<base::Status> Write(std::string_view data);
  base::Status Close() override;
  // Takes the stream and the bytes already read past the answer (Identity stays null).
  Hijacked Take();

 private:
  StreamPtr conn_;
  std::string buffered_;
  size_t pos_ = 0;
};

// The upgraded connection of a 101 answer, or null.
UpgradeBody* AsUpgradeBody(const Response& res);

}  // namespace http
