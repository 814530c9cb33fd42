// The server's HTTP/1.1 connection and its response writer, shared by the server's units
// (server.cc: the accept loops and the API; server_conn.cc: the connection; server_h1_writer.cc:
// the writer). Not part of the room's API; pulls in Asio.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "platform/base/context.h"
#include "platform/base/thread_shard.h"
#include "platform/http/core/h1_parser.h"
#include "platform/http/core/native.h"
#include "platform/http/core/response_framing.h"
#include "platform/http/core/stream_life.h"
#include "platform/http/server/internal/server_internal.h"
#include "platform/http/server/server.h"
#include "platform/http/server/server_worker.h"

namespace http {

namespace internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
inline constexpr size_t kBufferBeforeCommit = 4096;
inline constexpr size_t kOutFlushAt = 16 << 10;
// The response buffers an idle connection keeps, at most (see H1Writer::ReleaseIdle).
inline constexpr size_t kKeptIdle = 2048;
// The most of a large write that the writer keeps when the socket cannot take it at once.
inline constexpr size_t kKeptUnsent = 8192;
// The least a copier is told to read: less is not worth a read and a write of its own.
inline constexpr size_t kMinRoom = 4096;
// The most a copier is told to read while its client does not take writes at once: what a write
// then leaves unsent is little enough for the writer to keep (kKeptUnsent), so that no copy
// buffer waits on a slow client.
inline constexpr size_t kBehindRoom = 4096;

// A request body whose framing is broken: the connection cannot be read any further.
extern const base::ErrorIdentity kBadFraming;

struct Config {
  HandlerPtr handler;
  std::shared_ptr<TLSConfig> tls;
  base::Duration readTimeout{0}, readHeaderTimeout{0}, writeTimeout{0}, idleTimeout{0};
  h1::Limits limits;
  HTTP2Options http2;
  bool enableHTTP2 = true;
  ConnStateHook connState;
  std::function<void(std::string_view)> errorLog;
  base::Duration HeaderTimeout() const {
    return readHeaderTimeout.count() > 0 ? readHeaderTimeout : readTimeout;
  }
};

class ConnImpl;

// The connections a worker serves, linked through themselves: no allocation per connection. A
// connection leaves its list when it ends, or when it goes with its worker's loop unended.
using ConnHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using ConnList = boost::intrusive::list<ConnImpl, boost::intrusive::base_hook<ConnHook>,
                                        boost::intrusive::constant_time_size<false>>;

}  // namespace internal

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Server* owner = nullptr;
  internal::Config cfg;
  std::atomic<bool> configured{false};  // read by Close and Shutdown on other threads
  internal::WorkerPool* pool = nullptr;
  std::unique_ptr<internal::WorkerPool> ownPool;
  std::vector<internal::ConnList> conns;  // per worker; touched on that worker only
  std::vector<std::unordered_set<internal::H2Session*>> takenOver;  // h2c sessions per worker
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ListenerPtr> listeners;
  int acceptLoops = 0;
  std::atomic<bool> shutting{false};
  std::atomic<bool> keepAlives{true};
  // The connections that are not closed yet, counted where each worker changes its own cell.
  base::ShardedCount tracked;
  std::vector<std::function<void()>> onShutdown;

  void Log(std::string_view msg) const {
    if (cfg.errorLog) {
      cfg.errorLog(msg);
    }
  }
  void Hook(const ConnPtr& c, http::ConnState s) const {
    if (cfg.connState) {
      cfg.connState(c, s);
    }
  }
  void Configure(Server& s);
  template <class Fn>
  void OnEveryWorker(Fn fn) {
    for (size_t i = 0; i < pool->Size(); i++) {
      boost::asio::post(pool->Ctx(i), [self = shared_from_this(), i, fn] { fn(*self, i); });
    }
  }
  void CloseListeners() {
    std::vector<ListenerPtr> ls;
    {
      std::lock_guard lock(mu);
      ls = listeners;
    }
    for (auto& l : ls) {
      (void)l->Close();
    }
  }
  void ForEachConn(size_t worker, const std::function<void(internal::ConnImpl&)>& fn);
  // `noDelayUnset`: how many of the first connections it accepts may lack TCP_NODELAY.
  Task<void> AcceptLoop(size_t worker, ListenerPtr l, int fd, int family, int noDelayUnset);
};

namespace internal {

// The body of a request on an HTTP/1.1 connection.

class ConnBody final : public Body {
 public:
  explicit ConnBody(ConnImpl* c) : conn_(c) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override;
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  void Detach() { conn_ = nullptr; }
  void Attach(ConnImpl* c) {
    conn_ = c;
    closed_ = false;
  }

 private:
  ConnImpl* conn_;
  bool closed_ = false;
};

class H1Writer final : public ResponseWriter,
                       public Flusher,
                       public Hijacker,
                       public CloseNotifier,
                       public Aborter,
                       public RoomWaiter {
 public:
  explicit H1Writer(ConnImpl& c) : c_(&c) {}
  // A spare writer serves the next connection it is lent to.
  void Bind(ConnImpl& c) { c_ = &c; }
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  Task<base::Result<size_t>> Write(std::string_view data) override;
  Flusher* AsFlusher() override { return this; }
  Hijacker* AsHijacker() override { return this; }
  CloseNotifier* AsCloseNotifier() override { return this; }
  Aborter* AsAborter() override { return this; }
  RoomWaiter* AsRoomWaiter() override { return this; }
  std::string_view TypeName() const override { return "*http.response"; }
  Task<base::Result<size_t>> WaitRoom() override;
  bool Behind() const override { return behind_; }
  void Abort() override;
  Task<base::Status> Flush() override;
  Task<base::Result<Hijacked>> Hijack() override;
  base::Context CloseNotify() override;

  void Reset() {
    header_.Renew();
    status_ = 0;
    wroteHeader_ = false;
    committed_ = false;
    chunked_ = false;
    hasLength_ = false;
    declared_ = -1;
    written_ = 0;
    pending_.clear();
    out_.clear();
    trailers_.Clear();
    handlerDone_ = false;
    behind_ = false;
  }
  // Completes the answer once the handler returned: the head of an answer not committed yet,
  // the last chunk and the trailers of a chunked one. What that leaves to send (none when the
  // answer went out with its last write) goes with FlushOut.
  void Complete();
  bool HasOut() const { return !out_.empty(); }
  Task<base::Status> FlushOut();
  bool Committed() const { return committed_; }
  // An idle connection keeps no header map and no large output buffer.
  void ReleaseIdle() {
    header_ = http::Header();
    // Buffers of an everyday answer stay (a new one per request would cost more than they
    // hold); larger ones go. Assigning an empty string would keep the capacity.
    if (out_.capacity() > kKeptIdle) {
      std::string().swap(out_);
    }
    if (pending_.capacity() > kKeptIdle) {
      std::string().swap(pending_);
    }
  }
  // Drops an answer that has not gone out.
  void Discard() {
    pending_.clear();
    out_.clear();
  }

 private:
  void Commit(bool handlerDone);
  // Why nothing may be written now (hijacked, aborted), or null with the header taken as
  // written (200 unless the handler chose).
  const base::Error* StartBody();
  bool BodyAllowed() const { return StatusAllowsBody(status_); }
  // Whether the body written so far is the whole body that `declared` (the header's length, -1
  // for none) announced, and may go out with the head at once.
  bool CompletesBody(int64_t declared) const;
  // Small writes are gathered into one send; larger ones go out from the caller's bytes, so
  // that the buffer of an answer being streamed stays small (a slow client keeps it while its
  // write waits).
  bool Coalesce(std::string_view data) const {
    return data.size() < kKeptIdle && out_.size() + data.size() < kOutFlushAt;
  }
  // What a write sends: out_ first, then the caller's pieces.
  using Pieces = std::array<std::string_view, 4>;
  // Sends what a plain socket takes at once of the pieces. What it cannot take stays in out_
  // when that is little, so that the caller's bytes are free again before a slow client has
  // read them (the next write, flush or question for room sends it first): true then, and when
  // all went. Otherwise the pieces are left as what is still to send, for SendRest, which waits.
  bool SendNow(Pieces& parts);
  Task<base::Status> SendRest(Pieces parts);
  // After a send: what small writes gathered is not kept past the usual size.
  void Sent() {
    out_.clear();
    if (out_.capacity() > kKeptIdle) {
      std::string().swap(out_);
    }
  }

  ConnImpl* c_;
  http::Header header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool hasLength_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool handlerDone_ = false;
  bool behind_ = false;  // the last large write did not go out whole at once
  std::string pending_;  // body bytes held back before the header is committed
  std::string out_;      // bytes to send, in order
  ResponseTrailers trailers_;
};

// Where a connection stands. What belongs to the request being served is in its Exchange.
enum class Phase : uint8_t {
  kOpening,   // from accept to the first request: preamble, TLS handshake, HTTP/2 by ALPN
  kHead,      // a request head is being read
  kHandler,   // the handler runs
  kAnswered,  // the handler returned: the rest of the body is drained, the answer completed
  kIdle,      // between requests, waiting for the next one's first bytes
  kHijacked,  // the handler took the stream over
  kClosed,
};

// A request body read from the connection: its framing, what is left of it, the chunked
// decoder, and "100 Continue" sent the first time the handler reads.
class BodyReader {
 public:
  void Begin(const h1::Framing& f) {
    framing_ = f;
    remaining_ = f.length;
    chunked_.Reset();
    sentContinue_ = false;
    done_ = f.kind == h1::Framing::None;
    broken_ = false;
  }
  // The body was read whole (or there is none).
  bool Done() const { return done_; }
  // The body's framing broke: the connection cannot be read any further.
  bool Broken() const { return broken_; }
  const h1::Framing& Framing() const { return framing_; }
  Task<base::Result<size_t>> Read(ConnImpl& c, std::span<char> out);
  // Reads and drops what the handler left unread, when that is cheap; else the connection
  // ends after the answer.
  Task<void> Drain(ConnImpl& c);

 private:
  h1::Framing framing_;
  int64_t remaining_ = 0;
  h1::ChunkedDecoder chunked_;
  bool sentContinue_ = false;
  bool done_ = true;
  bool broken_ = false;
};

// Notices the client going away while a handler runs, at the cost of one pending operation on
// the socket: no coroutine, and no buffer until bytes come. Only bytes that arrive meanwhile
// are looked at: the end of the stream cancels the request's context; plain bytes are the next
// request, read into the connection's buffer and kept there; on TLS, a record is read (it may
// be the client's close_notify) by a background read. A plain connection that goes idle after
// its answer parks on this same read.
class ClientGone {
 public:
  // The handler is about to run: the watch starts at once on a plain connection, else once the
  // handler first waits for something (a handler that answers without waiting never needs it).
  void Arm(ConnImpl& c);
  void Start(ConnImpl& c);
  void Stop(ConnImpl& c);
  // A background read runs (TLS: a record arrived).
  bool Reading() const { return reading_; }
  // A wait for readability (TLS) or a read (plain) is pending.
  bool Waiting() const { return waiting_; }
  // The idle connection parks on the pending wait: its end serves what came.
  void ParkOnWait() { parks_ = true; }

 private:
  // The pending wait or read of generation `gen` ended, and was not stopped: it is no longer
  // pending.
  bool Claim(uint32_t gen);
  // A plain connection's read ended: park's end, or the client's end during the request.
  void OnRead(std::shared_ptr<ConnImpl> self, boost::system::error_code ec);
  void OnReadable(ConnImpl& c);
  static Task<void> Read(std::shared_ptr<ConnImpl> c);

  uint32_t gen_ = 0;  // a wait of an older generation was stopped
  bool reading_ = false;
  bool waiting_ = false;
  bool parks_ = false;
};

// What a connection holds only while it serves a request, and the one place a request's state
// lives: the parsed head, the request, its body, what the client-gone watch found, how the
// connection goes on after the answer, and the response writer. An idle connection holds none:
// it gives its record back to its worker's spare ones (which keep their buffers warm) and takes
// one again when the next request's bytes come.
struct Exchange {
  explicit Exchange(ConnImpl& c) : writer(c) {}
  h1::RequestHead head;
  Request req;
  std::shared_ptr<ConnBody> body;
  BodyReader reader;
  bool closeAfter = false;  // the connection ends after this answer
  bool aborted = false;     // the answer failed: the connection ends without completing it
  std::optional<base::Error> goneErr;  // why the background read ended
  Wake goneDone;                       // the background read or the watch ended
  H1Writer writer;
};

class ConnImpl final : public Conn,
                       public ConnPreamble,
                       public std::enable_shared_from_this<ConnImpl>,
                       public ConnHook {
 public:
  // `local`: the address every connection of the listener has, or empty when it must be asked.
  ConnImpl(std::shared_ptr<Server::Impl> srv, size_t worker, ServerSocket sock,
           const tcp::endpoint& peer, ListenerPtr l, const std::string& local)
      : srv_(std::move(srv)),
        ctx_(srv_->pool->Ctx(worker)),
        id_(NextID()),
        open_(std::make_unique<Opening>(std::move(sock), peer)),
        remote_(open_->peerText),
        local_(local),
        worker_(static_cast<uint32_t>(worker)),
        readDeadline_(
            srv_->pool->Deadlines(worker),
            [](void* c) { static_cast<ConnImpl*>(c)->OnReadDeadline(); }, this) {
    open_->listener = std::move(l);
  }
  ~ConnImpl() override;

  // Conn
  uint64_t ID() const override { return id_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  void ReportClosed() override { srv_->Hook(shared_from_this(), ConnState::Closed); }
  void Close() override {
    asio::post(ctx_, [self = shared_from_this()] {
      if (self->life_ && self->life_->stream) {
        self->life_->stream->CloseStream();
      } else {
        self->CloseNow();
      }
    });
  }

  // ConnPreamble: peeks at the raw socket so that nothing is buffered ahead of TLS.
  Task<base::Result<std::string_view>> Peek(size_t n) override;
  void Consume(size_t n) override { open_->consume += n; }
  const NetAddr& Peer() const override { return open_->Peer(); }
  void SetRemoteAddr(std::string addr) override { remote_ = std::move(addr); }

  // Opens the accepted connection and starts serving it.
  void Start();

  // Used by the server.
  void OnShutdown() {
    if (h2_) {
      h2_->GoAway();
      return;
    }
    if (reported_ == ConnState::Idle || reported_ == ConnState::New) {
      CloseNow();
    }
  }
  void Abort() {
    if (h2_) {
      h2_->Abort();
    }
    CloseNow();
  }

  // Used by the body and the writer, while a request is served.
  Task<base::Result<size_t>> ReadBody(std::span<char> out) { return x_->reader.Read(*this, out); }
  Task<base::Status> WriteOut(std::string_view a, std::string_view b = {}, std::string_view c = {},
                              std::string_view d = {});
  // About how many bytes the socket takes at once now (0: it is full), or none when it cannot
  // tell (TLS).
  std::optional<size_t> Room();
  // Waits until the socket takes bytes again (at once on a stream that cannot tell).
  Task<base::Status> WaitWritable();
  // Sends what a plain socket takes at once of `parts`, without waiting: how much that was, or
  // none when this cannot be done here (TLS, or the socket failed).
  std::optional<size_t> TrySend(std::span<const std::string_view> parts);
  Request& Req() { return x_->req; }
  const BodyReader& Reader() const { return x_->reader; }
  const Config& Cfg() const { return srv_->cfg; }
  bool Shutting() const { return srv_->shutting.load(std::memory_order_relaxed); }
  bool KeepAlives() const { return srv_->keepAlives.load(std::memory_order_relaxed); }
  bool IsHijacked() const { return phase_ == Phase::kHijacked; }
  // The connection ends after the answer in progress.
  void EndAfterAnswer() { x_->closeAfter = true; }
  bool EndsAfterAnswer() const { return x_->closeAfter; }
  // The answer failed: the connection ends without completing it.
  void AbortAnswer() {
    x_->aborted = true;
    x_->closeAfter = true;
  }
  bool Aborted() const { return x_ && x_->aborted; }
  Task<base::Result<Hijacked>> DoHijack();
  base::Context CloseContext() const { return ctx_ctx_; }
  void WatchClientGone() { gone_.Start(*this); }

 private:
  friend class BodyReader;
  friend class ClientGone;
  friend struct Server::Impl;

  // Unique in the process, with no count that the workers share: the thread's number above
  // the thread's own count.
  static uint64_t NextID() {
    thread_local uint64_t n = 0;
    return (uint64_t(base::ThreadNumber()) + 1) << 40 | ++n;
  }
  void SetState(ConnState s) {
    reported_ = s;
    if (srv_->cfg.connState) {
      srv_->Hook(shared_from_this(), s);
    }
  }
  void CloseNow() {
    if (stream_) {
      stream_->Close();
    } else if (open_) {
      boost::system::error_code ec;
      open_->sock.close(ec);
    }
  }
  ServerSocket* RawSocket();
  void OnReadDeadline() {
    if ((gone_.Reading() || gone_.Waiting()) && phase_ == Phase::kHandler) {
      // Go's meaning: the request's read time-out passed while the handler runs.
      x_->closeAfter = true;
      CancelContext();
      return;
    }
    CloseNow();
  }
  size_t Buffered() const { return end_ - start_; }
  // The connection's context, made for its first request and again for the first one after
  // one whose context ended.
  void NewContext();
  void EndContext();
  // After EndRequestContext: what is left of the context, if anything, is one that no one else
  // could see end, so it is let go without ending it (ending it would tell no one).
  void DropUnobservedContext();
  // A request's context ends with its request wherever that can be seen: once the request is
  // over, a context that anyone but the connection holds, waits on or is registered on ends
  // (the next request gets a new one); one that nothing else could see serves the next request
  // when that follows at once, which cannot tell it from a new one. A connection that parks
  // ends it all the same: an idle connection keeps no context (its nodes and values would
  // weigh more than the rest of it), and the next request's comes from the block cache.
  void EndRequestContext();
  void CancelContext() { cancel_.Cancel(); }
  std::string_view BufView() const { return {buf_ + start_, end_ - start_}; }
  Task<base::Status> ReadMore(size_t limit);
  Task<bool> ServeOne(bool first);
  // After a request: the next one is buffered or read (kRequest), the connection ends (kEnd),
  // or it goes idle with nothing to read yet (kPark), or it did so already on the wait that
  // watched for the client going away during the handler (kParked). The two that wait first:
  // the background read of the client-gone watch ends (kGoneRead), or TLS holds bytes already
  // decrypted and the next read takes them (kTLSPending).
  enum class Next { kRequest, kEnd, kPark, kParked, kGoneRead, kTLSPending };
  // What follows the request, as far as it is known without waiting: a plain connection knows
  // it at once, and its serving coroutine goes on with no frame for this step.
  Next NextNow();
  // The rest for kGoneRead and kTLSPending.
  Task<Next> AwaitNext(Next now);
  // Serves requests until the connection ends, or parks it when it goes idle.
  class Parked;
  Task<void> Serve(std::shared_ptr<ConnImpl> self, bool first);
  // The idle connection waits for its next request with no coroutine of its own: a read (plain)
  // or a wait (TLS) on the socket whose handler holds the connection, then Serve again.
  void Park();
  // The read or wait of a parked connection ended: serve what came, park again, or end.
  static void Unpark(std::shared_ptr<ConnImpl> c, boost::system::error_code ec);
  // Where a plain connection's reads put what comes while it waits for its client: the read
  // buffer, lent only once bytes come (see AsyncReadLazily).
  struct LazyBuffer {
    ConnImpl* c;
    boost::asio::mutable_buffer Take() const {
      c->LendBuf();
      if (c->Buffered() == 0) {
        c->start_ = c->end_ = 0;
      }
      return {c->buf_ + c->end_, c->cap_ - c->end_};
    }
    void Got(size_t n) const { c->end_ += static_cast<uint32_t>(n); }
    void GiveBack() const {
      if (c->Buffered() == 0) {
        c->ReturnBuf();
      }
    }
  };
  // The end of a parked connection: TLS close_notify, then Finish.
  Task<void> End(std::shared_ptr<ConnImpl> self);
  // kFailed: the connection ends at once; kEnded: it had all it gets (HTTP/2 served, a
  // handshake-only protocol) and ends after close_notify; kHTTP1: requests follow; kWaits: the
  // listener's preamble or the TLS handshake comes first.
  enum class Opened { kFailed, kEnded, kHTTP1, kWaits };
  // What opening needs no waiting for; all of it for a plain connection without a preamble.
  Opened OpenNow();
  // The rest, on a coroutine of its own (Run), which serves the connection then.
  Task<Opened> Open();
  Task<void> Run();
  void ReleaseIdle();
  Deadline& WriteDeadline() {
    if (!writeDeadline_) {
      writeDeadline_ = std::make_unique<Deadline>(
          readDeadline_.Queue(), [](void* c) { static_cast<ConnImpl*>(c)->CloseNow(); }, this);
    }
    return *writeDeadline_;
  }
  // The read buffer is lent by the worker only while there are bytes to read or parse.
  void LendBuf();
  void ReturnBuf();
  bool PendingInTLS();
  // The request record, taken from the worker's spare ones when there is none.
  Exchange& TakeExchange();
  // The contexts name the connection (ConnContextKey): dropped when nothing serves it any more.
  void DropContexts();
  Task<void> WriteError(const h1::ParseError& e);
  Task<void> ServeH2(Stream& s);
  void Finish();
  // A TLS connection the server ends sends close_notify first (CloseNotify); a plain one has
  // nothing to send, and no coroutine is started for it.
  bool OwesCloseNotify();
  Task<void> CloseNotify();

  std::shared_ptr<Server::Impl> srv_;
  asio::io_context& ctx_;
  uint64_t id_;
  // What only the way from accept to the first request needs: gone once the connection is open.
  struct Opening {
    Opening(ServerSocket s, const tcp::endpoint& p)
        : sock(std::move(s)), peerEndpoint(p), peerText(EndpointText(p)) {}
    // The peer as NetAddr, made only for a listener's preamble that asks.
    const NetAddr& Peer() const {
      if (!peer) {
        peer.emplace();
        peer->IP = AddrText(peerEndpoint.address());
        peer->Port = peerEndpoint.port();
      }
      return *peer;
    }
    ServerSocket sock;  // until the stream takes it
    ListenerPtr listener;
    tcp::endpoint peerEndpoint;
    std::string peerText;  // "ip:port", the stream's remote address
    mutable std::optional<NetAddr> peer;
    std::optional<Task<base::Status>> preamble;  // the listener's, while it waits to run
    size_t consume = 0;
    std::unique_ptr<char[]> peek;  // the listener's preamble (PROXY protocol) only
  };
  std::unique_ptr<Opening> open_;
  std::string remote_, local_;
  StreamPtr stream_;
  // Made when the connection is hijacked: lets Close reach the stream its new owner holds.
  std::shared_ptr<internal::StreamLife> life_;
  std::shared_ptr<const TLSConnectionState> tls_;
  Phase phase_ = Phase::kOpening;
  ConnState reported_ = ConnState::New;  // the state last told to the hook
  ClientGone gone_;
  uint32_t worker_;
  uint32_t served_ = 0;  // requests begun on this connection
  uint32_t cap_ = 0, start_ = 0, end_ = 0;
  char* buf_ = nullptr;
  Deadline readDeadline_;
  std::unique_ptr<Deadline> writeDeadline_;  // made when a write is first given a time
  base::Context ctx_ctx_;
  base::Canceler cancel_;        // empty while there is no context
  std::unique_ptr<Exchange> x_;  // while a request is served
  internal::H2Session* h2_ = nullptr;
};

}  // namespace internal

}  // namespace http
