// The HTTP server: HTTP/1.1 with keep-alive and pipelining, TLS with ALPN and a per-handshake
// certificate callback, HTTP/2 over TLS, listeners with TCP keep-alive and the PROXY protocol.
// Connections run as coroutines on the process's worker contexts (one io_context per thread);
// every worker accepts on the same bound socket through its own duplicate of the descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/stream.h"
#include "platform/http/server/tls.h"

namespace http {

extern const base::Error ErrServerClosed;  // "http: Server closed"
extern const base::Error ErrHijacked;      // "http: connection has been hijacked"
extern const base::Error
    ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
extern const base::Error ErrContentLength;  // "http: wrote more than the declared Content-Length"
extern const base::Error ErrNotSupported;   // "feature not supported"
extern const base::Error ErrAborted;        // "http: response aborted" (writes after Abort)

// What a listener stage may do on a new connection before HTTP starts, on the connection's own
// coroutine and under its header read time-out.
class ConnPreamble {
 public:
  virtual ~ConnPreamble() = default;
  // Waits until at least `n` bytes are buffered or the peer stops sending (EOF gives fewer).
  virtual Task<base::Result<std::string_view>> Peek(size_t n) = 0;
  virtual void Consume(size_t n) = 0;
  virtual const NetAddr& Peer() const = 0;  // the TCP peer
  virtual void SetRemoteAddr(std::string addr) = 0;
};

// A bound socket and the stages applied to each connection accepted on it. Wrappers add stages;
// the innermost is the TCP listener returned by Listen.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::string Addr() const = 0;
  virtual base::Status Close() = 0;
  virtual bool Closed() const = 0;
  // The bound socket every worker duplicates.
  virtual int NativeHandle() const = 0;
  // Socket options for an accepted socket (runs in the accept loop: must not block). An option
  // that accepted sockets copy from the listening one is set there once instead.
  virtual void OnAccept(int /*fd*/) const {}
  // The reading of a preamble (runs on the connection's coroutine), or none when no stage has
  // one: the connection then starts HTTP without waiting for anything first.
  virtual std::optional<Task<base::Status>> Prepare(ConnPreamble& /*c*/) const {
    return std::nullopt;
  }
};

using ListenerPtr = std::shared_ptr<Listener>;

// Binds a TCP socket on "host:port" (an empty host listens on all interfaces; port 0 picks one).
// Errors read as Go's: "listen tcp :80: bind: address already in use".
base::Result<ListenerPtr> Listen(std::string_view address);
// Accepted sockets get SO_KEEPALIVE with `period` as idle time and interval: set on the listening
// socket, whose options they copy (and on each of the connections that were already waiting to
// be accepted).
ListenerPtr KeepAliveListener(ListenerPtr inner, base::Duration period);

struct ProxyProtocolOptions {
  // Whether the peer may speak for another source; an error fails the connection.
  std::function<base::Result<bool>(const NetAddr& peer)> TrustedSource;
};
// PROXY protocol version 1: a header line at the start of a connection is removed; a trusted
// peer's header source becomes the request's RemoteAddr; a malformed header closes the
// connection; a connection without a header is left unchanged.
ListenerPtr ProxyProtocolListener(ListenerPtr inner, ProxyProtocolOptions options);

struct ProxyHeader {
  bool Local = false;  // "PROXY UNKNOWN": keep the connection's own addresses
  NetAddr Source;
  NetAddr Destination;
};
// Parses one PROXY v1 line (with its CRLF) at the start of `data`. Returns the header and its
// length, 0 when more bytes are needed, or an error for a malformed header.
base::Result<std::pair<std::optional<ProxyHeader>, size_t>> ParseProxyHeaderV1(
    std::string_view data);

// HTTP/2 settings and abuse limits (TLS and cleartext alike).
struct HTTP2Options {
  uint32_t MaxConcurrentStreams = 250;
  uint32_t InitialWindowSize = 1 << 20;
  uint32_t MaxFrameSize = 16384;
  uint32_t MaxHeaderListSize = 64 << 10;
  // Client RST_STREAM frames: a burst, then this many per second ("rapid reset").
  uint32_t ResetBurst = 1000;
  uint32_t ResetsPerSecond = 33;
  // SETTINGS and PING frames from the client: a burst, then this many per second.
  uint32_t ControlFrameBurst = 1000;
  uint32_t ControlFramesPerSecond = 100;
  // RST_STREAM frames the server sends for the client's own stream errors (WINDOW_UPDATE 0,
  // DATA on a stream the client ended, a malformed head, ...): a burst, then this many per
  // second. Each may have started a handler that the reset cancels.
  uint32_t ProvokedResetBurst = 10;
  uint32_t ProvokedResetsPerSecond = 1;
  // The HPACK dynamic table for the answers' header fields, kept for the connection's life
  // (idle ones too). 0: none; answers are static-table references and literals not indexed,
  // and no header block starts with a table size update.
  uint32_t HeaderTableSize = 0;
};

using ConnStateHook = std::function<void(const ConnPtr&, ConnState)>;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings: set them before Serve.
  std::string Addr;  // for ListenAndServe
  HandlerPtr Handler;
  std::shared_ptr<TLSConfig> TLS;  // null: cleartext
  // Go's meanings: read = the whole request from its first byte; header = the request line and
  // header (falls back to read when zero); write = from the end of the request header to the
  // end of the response; idle = between requests (zero: none). Zero means no limit.
  base::Duration ReadTimeout{0};
  base::Duration ReadHeaderTimeout{std::chrono::seconds(60)};
  base::Duration WriteTimeout{0};
  base::Duration IdleTimeout{0};
  size_t MaxHeaderBytes = 64 << 10;  // request line and header; beyond: 431
  size_t MaxHeaderCount = 100;       // beyond: 431
  HTTP2Options HTTP2;
  bool EnableHTTP2 = true;  // offer "h2" to TLS clients that ask for it
  ConnStateHook ConnState;
  std::function<void(std::string_view message)> ErrorLog;
  // Worker threads of this server; 0 shares the process's default workers (one per core).
  int Workers = 0;

  // Serves until Shutdown or Close; returns ErrServerClosed then, or the error that stopped it.
  base::Status Serve(ListenerPtr listener);
  base::Status ListenAndServe();
  // Stops accepting, closes idle connections and waits for active ones (GOAWAY on HTTP/2);
  // returns the context's error when it ends first. Callable from any thread.
  base::Status Shutdown(const base::Context& ctx);
  // Closes every listener and every connection the server still tracks (not hijacked ones).
  base::Status Close();
  void SetKeepAlivesEnabled(bool enabled);
  void RegisterOnShutdown(std::function<void()> fn);
  // Whether Shutdown or Close has been called.
  bool ShuttingDown() const;
  // Calls the ConnState hook (for owners of hijacked connections reporting their end).
  void ReportConnState(const ConnPtr& c, http::ConnState s) const;

  // Serves HTTP/2 on a connection taken over from this server (cleartext h2c), with this
  // server's HTTP/2 limits and idle time-out and `handler` for every stream. `preread` holds
  // bytes that stand before the stream's own (the client preface and any frames). Ends when the
  // connection ends or the server closes; the caller closes the stream.
  Task<base::Status> ServeHTTP2(Stream& conn, std::string preread, HandlerPtr handler,
                                const base::Context& ctx);
  // As ServeHTTP2, with the stream handed over and nothing waiting while the connection is
  // served: it returns at once, and an idle connection holds no coroutine. `ended` runs on the
  // connection's worker once the connection has ended (the stream is closed then, and freed
  // with the connection).
  Task<void> StartHTTP2(StreamPtr conn, std::string preread, HandlerPtr handler,
                        const base::Context& ctx, std::function<void()> ended);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
