// Shared by the transport's units (transport.cc, transport_pool.cc, transport_h1.cc,
// transport_dial.cc): the pooled HTTP/1.1 connection, the per-executor pools, and the calls
// between the stages of an exchange. Not part of the room's API; pulls in Asio.
#pragma once

#include <sys/socket.h>

#include <boost/asio/execution_context.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/http/client/client_internal.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/response_parser.h"

namespace http {

struct Transport::Shared {
  TransportOptions opts;
  TLSClientConfig tls;  // the effective settings (defaults when none were given)
  std::shared_ptr<boost::asio::ssl::context> sslCtx;
  size_t maxIdle = DefaultMaxIdleConnsPerHost;
  client_internal::H2Settings h2;
};

}  // namespace http

namespace http::transport_internal {

// The reads of an answer's head take at most this much: the body's bytes past it stay in the
// socket until the body is read, so an answer whose client does not take it (an HTTP/2 stream
// whose window is shut) holds no more of it than this, and the server waits on TCP.
inline constexpr size_t kHeadRead = 4 << 10;

using namespace client_internal;

enum class SchemeKind { HTTP, HTTPS, H2C };

// An idle pooled connection is watched for readability: a server that closes it (or sends what
// nobody asked for) takes it out of service as soon as the worker sees that. A connection idle
// for at least this long is also asked once more when it is taken, for a close that came just
// now (servers close idle connections after a time-out of seconds); a close that the worker has
// not seen yet is left to the stale-connection retry.
inline constexpr auto kPeekAfterIdle = std::chrono::seconds(1);
// How long a finished response waits for its request to be written before the connection is
// given up (Go waits 50 ms too).
inline constexpr auto kWriteWaitBeforeReuse = std::chrono::milliseconds(50);

class Pool;

// Where a pooled HTTP/1.1 connection stands. The request and its answer overlap: a body
// writer may still send while the answer arrives, so "the answer is complete" and "the
// request is written" are two events, and whichever comes second ends the exchange.
enum class ConnState : uint8_t {
  kIdle,     // between exchanges (in the pool, or just taken from it)
  kWriting,  // the request is being written; its answer may be read meanwhile
  kReading,  // the request is written whole; the answer is being read
  kDone,     // the answer is complete, the request not yet written: pooled once it is
  kBroken,   // closed; carries no further exchange
};

// Whether the request body goes out after "Expect: 100-continue".
enum class ContinueState : uint8_t { kNone, kWaiting, kSend, kSkip };

// What one exchange learns on its way; reset whole when the next exchange begins.
struct ExchangeFacts {
  bool reusable = true;       // false: "Connection: close", a failed or unfinished write
  bool headReceived = false;  // the final response header has arrived
  bool requestSent = false;   // the request has started to go out
  // How the watch read ended (PersistConn::Watch), when it ended before the exchange waited for
  // it: the first read of the answer.
  std::optional<boost::system::error_code> watchEnd;
  size_t watchBytes = 0;
  ContinueState expect = ContinueState::kNone;
  size_t bytesRead = 0;  // response bytes read in this exchange
  base::Duration responseHeaderTimeout{0};
};

// One HTTP/1.1 connection to a server (or through a proxy).
struct PersistConn : std::enable_shared_from_this<PersistConn> {
  StreamPtr stream;
  int fd = -1;
  std::string remoteAddr;
  std::shared_ptr<const TLSConnectionState> tls;
  std::shared_ptr<Watchdog> wd;
  std::string key;
  std::weak_ptr<Pool> pool;
  bool proxiedHTTP = false;  // requests carry absolute URIs
  std::string proxyAuth;     // Proxy-Authorization for proxied http requests

  // Read buffer: [rpos, rend) holds bytes not parsed yet. A block of the worker's, lent only
  // while it holds bytes (an idle connection, or one whose body goes straight into its reader's
  // buffer, holds none); a head too large for one is read into a larger one of its own.
  std::unique_ptr<char[]> rbuf;
  size_t rcap = 0, rpos = 0, rend = 0;
  std::string head;                      // the request head of the exchange in progress
  std::optional<ResponseParser> parser;  // of the answer in progress

  ConnState state = ConnState::kIdle;
  bool watching = false;  // the watch read is pending (Watch)
  uint32_t watchGen = 0;  // a read of an older generation was stopped
  // The exchange waiting for the watch read, the first read of its answer.
  std::optional<asio::detail::awaitable_thread<Executor>> answerWaiter;
  ExchangeFacts x;
  SteadyClock::time_point idleSince{};
  // Expect: 100-continue (made on the first exchange that asks for it).
  std::unique_ptr<Wake> continueSig;
  std::unique_ptr<asio::steady_timer> continueTimer;

  ~PersistConn() {
    if (stream) {
      stream->Close();
    }
    ReturnBuf();
  }
  bool Broken() const { return state == ConnState::kBroken; }
  void Close() {
    state = ConnState::kBroken;
    if (stream) {
      stream->Close();
    }
  }
  // A new exchange: the request is about to be written.
  void Begin(bool closeAfter, base::Duration responseHeaderTimeout) {
    state = ConnState::kWriting;
    x = ExchangeFacts{};
    x.reusable = !closeAfter;
    x.responseHeaderTimeout = responseHeaderTimeout;
  }
  // The request went out whole (ok) or could not be written. Pools the connection when its
  // answer was already complete.
  void RequestWritten(bool ok);
  // The answer is complete: back to the pool, or wait for the request's writer first.
  void AnswerDone();
  // Settles the expectation of "100 Continue" once: the body goes out or not.
  void DecideContinue(bool send) {
    if (x.expect == ContinueState::kWaiting) {
      x.expect = send ? ContinueState::kSend : ContinueState::kSkip;
      continueSig->Notify();
    }
  }

  size_t Buffered() const { return rend - rpos; }
  // Takes an empty read buffer when the connection holds none.
  void TakeBuf() {
    if (!rbuf) {
      rbuf.reset(http::internal::TakeBlock());
      rcap = kCopyBufferSize;
      rpos = rend = 0;
    }
  }
  // Gives the read buffer back when it holds nothing.
  void ReleaseIfEmpty() {
    if (rpos == rend) {
      ReturnBuf();
    }
  }
  void Compact() {
    if (rpos > 0) {
      if (rend > rpos) {
        std::memmove(rbuf.get(), rbuf.get() + rpos, rend - rpos);
      }
      rend -= rpos;
      rpos = 0;
    }
  }
  // Reads more into the buffer, growing it up to `limit`, at most `most` bytes; 0 at the limit.
  Task<base::Result<size_t>> Fill(size_t limit, size_t most = SIZE_MAX);
  // The idle connection's watch: while it is pooled, anything readable on the socket (the
  // server's close, or bytes nobody asked for) closes it. On a plain connection it reads into
  // the read buffer (lent only once bytes come) and stays pending when the connection is taken:
  // it is the first read of the next answer, with no read to cancel and none to start. Over TLS
  // it is stopped before the connection is used (KeepsWatch).
  void Watch();
  void Unwatch();
  bool KeepsWatch() const;
  // The first read of the answer, by the watch read: `co_await AwaitWatch{this}` waits for it
  // when it is still pending (taking the coroutine over, as Asio's operations do); WatchRead
  // then tells what it read into the buffer, or why it ended, as Fill tells.
  struct AwaitWatch {
    PersistConn* c;
    asio::detail::awaitable_thread<Executor>* operator()(
        asio::detail::awaitable_frame_base<Executor>* f) const {
      c->answerWaiter.emplace(std::move(*f->detach_thread()));
      return nullptr;
    }
  };
  base::Result<size_t> WatchRead();
  // The watch read ended: the answer's first read for the exchange, else the connection's end.
  void WatchEnded(boost::system::error_code ec);
  // Whether the server may still use this idle connection: no EOF and no unexpected bytes.
  bool StillUsable() const {
    if (fd < 0) {
      return true;
    }
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  void ToPool();
  void ReturnBuf() {
    if (rcap == kCopyBufferSize) {
      http::internal::GiveBlock(rbuf.release());
    }
    rbuf.reset();
    rcap = rpos = rend = 0;
  }
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct HostPool {
  std::vector<std::shared_ptr<PersistConn>> idle;  // oldest first
  std::vector<std::shared_ptr<H2Conn>> h2;
  bool h2Dialing = false;
  std::vector<Wake*> h2Waiters;
};

// The connections of one transport on one executor. Used only from that executor.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::shared_ptr<const Transport::Shared> shared, const Executor& ex)
      : shared_(std::move(shared)), ex_(ex), sweep_(ex) {}

  const Transport::Shared& shared() const { return *shared_; }
  const Executor& executor() const { return ex_; }

  // An idle connection to `key` that is still usable, or null.
  std::shared_ptr<PersistConn> GetIdle(std::string_view key);
  // Keeps a finished connection for reuse, or closes it (pool full, closed, broken).
  void Put(const std::shared_ptr<PersistConn>& pc);
  // An HTTP/2 connection to `key` with room for a stream, or null.
  std::shared_ptr<H2Conn> FindH2(std::string_view key);
  void AddH2(std::string_view key, std::shared_ptr<H2Conn> c);
  HostPool& Host(std::string_view key);
  void CloseIdle();
  void Shutdown();

 private:
  // The host's pool, or null; the last one found is kept at hand (a request mostly goes to the
  // host the one before went to, and each asks for it more than once).
  HostPool* Find(std::string_view key);
  bool Expired(SteadyClock::time_point since, SteadyClock::time_point now) const;
  void ArmSweep();
  void Sweep();

  std::shared_ptr<const Transport::Shared> shared_;
  Executor ex_;
  std::unordered_map<std::string, HostPool, StringHash, std::equal_to<>> hosts_;
  HostPool* last_ = nullptr;  // an element of hosts_ (whose elements never move), or null
  std::string lastKey_;
  asio::steady_timer sweep_;
  bool sweepArmed_ = false;
  bool closed_ = false;
};

// Changes whenever an execution context's pools go away, so that cached pool pointers are
// looked up again.
extern std::atomic<uint64_t> gPoolEpoch;

// Every pool of every transport used on one execution context. Asio shuts services down while
// the context's objects still exist, so sockets close before their context goes away.
class PoolService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // How a transport reaches this service from another thread, as long as it lives.
  struct Link {
    std::mutex mu;
    PoolService* svc = nullptr;
    Executor ex;
  };

  explicit PoolService(asio::execution_context& ctx);

  Pool* Find(uint64_t transportID);
  Pool* Create(uint64_t transportID, std::shared_ptr<const Transport::Shared> shared,
               const Executor& ex);
  void Remove(uint64_t transportID);
  void CloseIdle(uint64_t transportID);
  const std::shared_ptr<Link>& link() const { return link_; }

 private:
  void shutdown() override;

  std::shared_ptr<Link> link_;
  std::unordered_map<uint64_t, std::shared_ptr<Pool>> pools_;
};

// --- the stages of an exchange ----------------------------------------------------------------

struct Plan {
  SchemeKind kind = SchemeKind::HTTP;
  std::string_view host;  // Host header value
  bool closeAfter = false;
};

// Sends the request and reads the answer's header on an HTTP/1.1 connection. *retryable is set
// when the failure happened on a reused connection before the server answered anything and the
// request may be sent again.
Task<base::Result<Response>> H1RoundTrip(std::shared_ptr<PersistConn> pc, const Request& req,
                                         const Plan& plan, const Transport::Shared& sh,
                                         const ClientTrace* trace, bool reused, bool* retryable);

// A new connection: HTTP/1.1 or, by ALPN or h2c, HTTP/2.
struct Dialed {
  std::shared_ptr<PersistConn> h1;
  std::shared_ptr<H2Conn> h2;
};

// Dials `host`:`port` (through `proxy` when given), with TLS for https.
Task<base::Result<Dialed>> DialConn(Pool& pool, std::string_view key, SchemeKind kind,
                                    const std::string& host, const std::string& port,
                                    const URL* proxy, const Request& req);

}  // namespace http::transport_internal
