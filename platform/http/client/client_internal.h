// Internal to the client side of platform/http (transport, HTTP/2 client, websocket, client):
// Asio-level pieces they share. Include only from those .cc files: it pulls in Asio and SSL.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client/tls_client.h"
#include "platform/http/client/trace.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/native.h"
#include "platform/http/core/request.h"
#include "platform/http/core/stream.h"
#include "platform/http/core/wake.h"

namespace http::client_internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Executor = asio::any_io_executor;
using SteadyClock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// --- errors -------------------------------------------------------------------------------

// "ip:port" texts of both ends ("[v6]:port"); left empty when unknown.
void EndpointTexts(const asio::basic_socket<tcp>& s, std::string& local, std::string& remote);
// A network error with the time-out flag ("net/http: TLS handshake timeout" ...).
base::Error NetTimeout(std::string message);
// The error of a cancelled or expired request context (ErrCanceled / ErrDeadlineExceeded).
base::Error ContextError(const base::Context& ctx);

// The TLS contexts built from a configuration, cached by value (building one means parsing
// certificates); the system's roots are loaded once per process.
base::Result<std::shared_ptr<asio::ssl::context>> ClientSSLContext(const TLSClientConfig& c);

// --- deadlines and cancellation ------------------------------------------------------------

// Ends the operation in progress when a time-out fires or the request's context ends. The
// phase in progress installs a canceler (close the socket, reset the stream); after a failed
// operation the caller asks Err() first: a fired watchdog explains the failure.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(const Executor& ex) : timer_(ex), ex_(ex) {}
  ~Watchdog();
  // Fires with `err` after `d` (d <= 0: disarms).
  void Arm(base::Duration d, base::Error err);
  void Disarm();
  // Fires when the context ends (posted to this watchdog's executor).
  void Watch(const base::Context& ctx);
  void Unwatch();
  void SetCanceler(std::function<void()> fn) { canceler_ = std::move(fn); }
  void Fire(base::Error err);
  const std::optional<base::Error>& Err() const { return err_; }
  // Forgets an earlier firing (a connection going back to the pool).
  void Reset();

 private:
  // What the end of a watched context needs to reach the watchdog. The thread that ends the
  // context holds this while it posts, never the watchdog itself: were it the last owner, the
  // watchdog's timer would go on that thread, maybe after its io_context is gone. The executor
  // is untracked for the same reason.
  struct Relay {
    Executor ex;
    std::weak_ptr<Watchdog> dog;
  };

  asio::steady_timer timer_;
  Executor ex_;
  std::optional<base::Error> err_;
  std::function<void()> canceler_;
  std::shared_ptr<Relay> relay_;
  base::ContextRegistration reg_;
  base::Context watched_;
  uint64_t armGen_ = 0;
};

// --- bodies ------------------------------------------------------------------------------------

// Response bodies of the transport say when the rest of the body is already in memory, so
// that a copier can take it without waiting (and without a flush timer).
// True when reading `body` to its end cannot wait on the network.
bool BodyRestIsBuffered(const Body& body);
// True when the next Read of `body` cannot wait on the network.
bool BodyReadIsReady(const Body& body);
// Reads at least one byte of `body`, as Read does, into a buffer of `pool` held in `into` (one
// it holds already is used), at most `max` bytes (0: a whole buffer). An HTTP/1.1 answer read
// straight from a plain connection takes the buffer only once the server's bytes have come, so
// that a copier waiting for the server holds none; other bodies take it first. The caller gives
// back what `into` holds afterwards.
Task<base::Result<size_t>> ReadBodyPooled(Body& body, BufferPool& pool, Buffer& into, size_t max);

// --- dialling -----------------------------------------------------------------------------

struct DialOptions {
  base::Duration Timeout{0};
  base::Duration KeepAlive{0};
  base::Duration FallbackDelay{0};
};

// Resolves `host` and connects to `port` on one of its addresses (in order; each address gets
// its share of the time left). Errors read as Go's ("dial tcp 127.0.0.1:1: connect: connection
// refused", "dial tcp: lookup x: no such host", "dial tcp a:80: i/o timeout").
Task<base::Result<tcp::socket>> DialTCP(std::string_view host, std::string_view port,
                                        const DialOptions& opt, Watchdog& wd);

// Runs the TLS handshake on `sock` with `name` as SNI and the name to verify (unless skipped).
Task<base::Result<StreamPtr>> HandshakeTLS(tcp::socket sock, const TLSClientConfig& cfg,
                                           asio::ssl::context& ctx, std::string_view name,
                                           base::Duration timeout, Watchdog& wd,
                                           std::shared_ptr<const TLSConnectionState>* state);

// Connects to one of `endpoints`: those of the first one's family in order, the others after
// FallbackDelay (at once when the first family fails); the first connection wins.
Task<base::Result<tcp::socket>> DialEndpoints(std::vector<tcp::endpoint> endpoints,
                                              const DialOptions& opt, Watchdog& wd);

// --- HTTP/2 client connection ---------------------------------------------------------------

struct H2Settings {
  uint32_t StreamWindow = 1 << 20;
  uint32_t ConnWindow = 16 << 20;
  uint32_t MaxHeaderListSize = 1 << 20;
};

// What the transport hands to one HTTP/2 exchange.
struct H2RequestInfo {
  std::string_view Scheme;     // ":scheme"
  std::string_view Authority;  // ":authority"
  base::Duration ResponseHeaderTimeout{0};
  base::Duration ExpectContinueTimeout{0};
  const ClientTrace* Trace = nullptr;
};

class H2Conn {
 public:
  virtual ~H2Conn() = default;
  // Starts the connection's read and write loops and sends the preface.
  static base::Result<std::shared_ptr<H2Conn>> New(StreamPtr stream, const H2Settings& s,
                                                   const Executor& ex,
                                                   std::shared_ptr<const TLSConnectionState> tls);
  // Whether a new stream may start now (not closing, below the peer's stream limit).
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool Closed() const = 0;
  virtual size_t ActiveStreams() const = 0;
  // When the last stream ended (for the idle time-out).
  virtual SteadyClock::time_point IdleSince() const = 0;
  // Sends one request on a new stream. A failure before the server took the stream (refused
  // by GOAWAY or REFUSED_STREAM) carries kH2Retryable: the request may go to a new connection.
  virtual Task<base::Result<Response>> RoundTrip(const Request& req, const H2RequestInfo& info) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual void Close() = 0;
};

extern const base::ErrorIdentity kH2Retryable;

}  // namespace http::client_internal
