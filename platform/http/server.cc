// The server: worker contexts, accept loops on duplicated descriptors, and the HTTP/1.1
// connection (request parsing, bodies, the response writer, keep-alive, pipelining,
// time-outs, hijacking, graceful shutdown). HTTP/2 connections are handed to h2_server.cc.
#include "platform/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <unordered_set>

#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/http/h1_parser.h"
#include "platform/http/native.h"
#include "platform/http/server_internal.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "platform/http/stream_life.h"

namespace http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
const base::ErrorIdentity kServerClosed{"http.ErrServerClosed"};
const base::ErrorIdentity kHijacked{"http.ErrHijacked"};
const base::ErrorIdentity kBodyNotAllowed{"http.ErrBodyNotAllowed"};
const base::ErrorIdentity kContentLength{"http.ErrContentLength"};
const base::ErrorIdentity kNotSupported{"http.ErrNotSupported"};
const base::ErrorIdentity kAborted{"http.ErrAborted"};
// A request body whose framing is broken: the connection cannot be read any further.
const base::ErrorIdentity kBadFraming{"http.badFraming"};
}  // namespace

const base::Error ErrServerClosed("http: Server closed", &kServerClosed);
const base::Error ErrHijacked("http: connection has been hijacked", &kHijacked);
const base::Error ErrBodyNotAllowed(
    "http: request method or response status code does not allow body", &kBodyNotAllowed);
const base::Error ErrContentLength("http: wrote more than the declared Content-Length",
                                   &kContentLength);
const base::Error ErrNotSupported("feature not supported", &kNotSupported);
const base::Error ErrAborted("http: response aborted", &kAborted);

namespace internal {
// The text is kept per thread and rebuilt when the second changes, so no lock is needed. The view
// points into the thread's string and holds until the next call on that thread; Commit copies it
// at once.
std::string_view CurrentDate() {
  thread_local time_t last = 0;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != last) {
    cached.clear();
    AppendHTTPDate(cached, std::chrono::system_clock::from_time_t(now));
    last = now;
  }
  return cached;
}

// Absent and malformed look the same to callers: "", "+5" and "12a" give -1, while "0" gives 0.
// The limit of 18 digits keeps the sum within int64_t.
int64_t DeclaredLength(const http::Header& h) {
  std::string_view cl = h.Get("Content-Length");
  if (cl.empty() || cl.size() > 18) {
    return -1;
  }
  int64_t v = 0;
  for (char ch : cl) {
    if (ch < '0' || ch > '9') {
      return -1;
    }
    v = v * 10 + (ch - '0');
  }
  return v;
}
}  // namespace internal

namespace {

// ---------------------------------------------------------------------------------------------
// Workers: one io_context per thread.

struct Worker {
  // The hint 1 tells Asio that a single thread runs this context. Handlers of one worker therefore
  // do not overlap, which lets connections keep their state without locks.
  asio::io_context ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

// The guard keeps run() from returning while a worker has nothing to do. On destruction the
// contexts are stopped before the first join, so the threads wind down side by side; handlers
// still queued are destroyed without being run.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; i++) {
      auto w = std::make_unique<Worker>();
      w->guard.emplace(w->ctx.get_executor());
      Worker* raw = w.get();
      w->thread = std::thread([raw] {
        base::BlockDispatchedSignals();
        raw->ctx.run();
      });
      workers_.push_back(std::move(w));
    }
  }
  ~WorkerPool() {
    for (auto& w : workers_) {
      w->guard.reset();
      w->ctx.stop();
    }
    for (auto& w : workers_) {
      if (w->thread.joinable()) {
        w->thread.join();
      }
    }
  }
  size_t Size() const { return workers_.size(); }
  asio::io_context& Ctx(size_t i) { return workers_[i]->ctx; }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Shared by the servers that ask for no workers of their own. hardware_concurrency may report 0,
// hence the lower bound of one.
WorkerPool& DefaultPool() {
  static WorkerPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

// Single-waiter wake-up for coroutines of one worker.
class Event {
 public:
  // The waiter is posted, not resumed in place, so the caller finishes its own step first. The
  // flag stays up until Reset: a Set that comes before Wait is not lost.
  void Set() {
    set_ = true;
    if (waiter_) {
      auto h = std::move(*waiter_);
      waiter_.reset();
      asio::post(ex_, std::move(h));
    }
  }
  void Reset() { set_ = false; }
  bool IsSet() const { return set_; }
  // There is room for one waiter, so two coroutines must not wait at the same time.
  Task<void> Wait() {
    if (set_) {
      co_return;
    }
    ex_ = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [this](auto h) { waiter_.emplace(std::move(h)); }, use_awaitable);
  }

 private:
  bool set_ = false;
  std::optional<asio::any_completion_handler<void()>> waiter_;
  asio::any_io_executor ex_;
};

// A deadline whose timer is re-armed lazily: moving it later (every request does) costs
// nothing until the old expiry comes, so a busy keep-alive connection rarely touches the
// timer queue.
class Deadline {
 public:
  Deadline(asio::io_context& ctx, std::function<void()> onExpire)
      : timer_(ctx), onExpire_(std::move(onExpire)) {}
  // due_ is the wanted expiry, armed_ the one the timer waits for. Armed for 10 s and then set to
  // 15 s, the timer fires at 10, sees that 15 has not come and arms itself again. An earlier time
  // re-arms at once.
  void Set(Clock::time_point t) {
    due_ = t;
    if (t < armed_) {
      Arm(t);
    }
  }
  // Zero or less means no time-out, which is how an unset value in the configuration takes effect.
  void After(base::Duration d) {
    if (d.count() <= 0) {
      Clear();
    } else {
      Set(Clock::now() + d);
    }
  }
  // Leaves the timer running; it wakes once, finds no due time and stops. Cancel ends the wait as
  // well.
  void Clear() { due_ = Clock::time_point::max(); }
  void Cancel() {
    due_ = Clock::time_point::max();
    armed_ = Clock::time_point::max();
    timer_.cancel();
  }

 private:
  void Arm(Clock::time_point t) {
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // Tested before this is used: destroying the timer aborts the wait, and the callback may
      // then run after the Deadline is gone.
      if (ec) {
        return;
      }
      // The timer counts as unarmed before onExpire_ runs, so a Set made from there arms it anew.
      armed_ = Clock::time_point::max();
      if (due_ == Clock::time_point::max()) {
        return;
      }
      if (Clock::now() >= due_) {
        due_ = Clock::time_point::max();
        onExpire_();
      } else {
        Arm(due_);
      }
    });
  }
  asio::steady_timer timer_;
  std::function<void()> onExpire_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
};

// 32 KiB read buffers, pooled per worker thread.
constexpr size_t kBufSize = 32 << 10;
struct BufPool {
  std::vector<char*> free;
  ~BufPool() {
    for (char* b : free) {
      delete[] b;
    }
  }
};
thread_local BufPool bufPool;
char* GetBuf() {
  if (!bufPool.free.empty()) {
    char* b = bufPool.free.back();
    bufPool.free.pop_back();
    return b;
  }
  return new char[kBufSize];
}
// The buffer joins the pool of the calling thread, up to 1024 buffers or 32 MiB. Buffers grown by
// ReadMore have another size and are freed, so GetBuf can promise kBufSize.
void PutBuf(char* b, size_t cap) {
  if (cap == kBufSize && bufPool.free.size() < 1024) {
    bufPool.free.push_back(b);
    return;
  }
  delete[] b;
}

// A dual-stack socket reports an IPv4 peer as a v4-mapped IPv6 address; it is written in the
// dotted form, so one client has one spelling.
std::string AddrText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// How much unread request body is read away after the handler to keep a connection usable; beyond
// that, closing is cheaper.
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
// A body up to this size is held back whole, so that Finish can send it with a Content-Length
// instead of in chunks.
constexpr size_t kBufferBeforeCommit = 4096;
// Body writes gather in out_ below this size and go out with the write that reaches it.
constexpr size_t kOutFlushAt = 16 << 10;

}  // namespace

// ---------------------------------------------------------------------------------------------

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

// Accept loops, posted closures and connections hold this state by shared_ptr, so it outlives a
// Server that goes first. The per-worker sets are used without a lock on their worker; mu guards
// the listeners, the loop count and the shutdown hooks.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Server* owner = nullptr;
  Config cfg;
  std::atomic<bool> configured{false};  // read by Close and Shutdown on other threads
  WorkerPool* pool = nullptr;
  std::unique_ptr<WorkerPool> ownPool;
  std::vector<std::unordered_set<ConnImpl*>> conns;  // per worker; touched on that worker only
  std::vector<std::unordered_set<internal::H2Session*>> takenOver;  // h2c sessions per worker
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ListenerPtr> listeners;
  int acceptLoops = 0;
  std::atomic<bool> shutting{false};
  std::atomic<bool> keepAlives{true};
  // Raised by Open and lowered by Finish or DoHijack. Shutdown and the destructor wait for it to
  // reach zero.
  std::atomic<int64_t> tracked{0};
  std::atomic<uint64_t> nextID{1};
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
  size_t WorkerIndex(asio::io_context& ctx) const {
    for (size_t i = 0; i < pool->Size(); i++) {
      if (&pool->Ctx(i) == &ctx) {
        return i;
      }
    }
    return 0;
  }
  // Copies the public fields once; later calls return early, so changes made to the Server after
  // the first Serve have no effect here. configured is set last: threads that see it true also
  // find the pool and the per-worker sets ready.
  void Configure(Server& s) {
    std::lock_guard lock(mu);
    if (configured) {
      return;
    }
    cfg.handler = s.Handler ? s.Handler : NotFoundHandler();
    cfg.tls = s.TLS;
    cfg.readTimeout = s.ReadTimeout;
    cfg.readHeaderTimeout = s.ReadHeaderTimeout;
    cfg.writeTimeout = s.WriteTimeout;
    cfg.idleTimeout = s.IdleTimeout;
    cfg.limits.maxHeaderBytes = s.MaxHeaderBytes;
    cfg.limits.maxHeaderCount = s.MaxHeaderCount;
    cfg.http2 = s.HTTP2;
    cfg.enableHTTP2 = s.EnableHTTP2;
    cfg.connState = s.ConnState;
    cfg.errorLog = s.ErrorLog;
    if (s.Workers > 0) {
      ownPool = std::make_unique<WorkerPool>(s.Workers);
      pool = ownPool.get();
    } else {
      pool = &DefaultPool();
    }
    conns.resize(pool->Size());
    takenOver.resize(pool->Size());
    configured = true;
  }
  // Returns before the posted functions have run. The captured pointer keeps the state alive until
  // then.
  template <class Fn>
  void OnEveryWorker(Fn fn) {
    for (size_t i = 0; i < pool->Size(); i++) {
      asio::post(pool->Ctx(i), [self = shared_from_this(), i, fn] { fn(*self, i); });
    }
  }
  // The list is copied under the lock and closed outside it, since accept loops need the same lock
  // to count themselves down.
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
  void ForEachConn(size_t worker, const std::function<void(ConnImpl&)>& fn);
  Task<void> AcceptLoop(size_t worker, ListenerPtr l, int fd, int family);
};

namespace {

// ---------------------------------------------------------------------------------------------
// The body of a request on an HTTP/1.1 connection.

class ConnBody final : public Body {
 public:
  explicit ConnBody(ConnImpl* c) : conn_(c) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override;
  // Reads nothing: what is left of the body is DrainBody's concern after the handler.
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  // Called when the handler is done. A Body handle kept by a copy of the request then gets an
  // error instead of the bytes of the next request.
  void Detach() { conn_ = nullptr; }
  void Attach(ConnImpl* c) {
    conn_ = c;
    closed_ = false;
  }

 private:
  ConnImpl* conn_;
  bool closed_ = false;
};

// Status and fields stay open to change until Commit, while pending_ gathers body bytes. From
// Commit on the head is text in out_, and body bytes join it there or go straight to the stream.
// One writer serves the connection's requests in turn, with a Reset before each.
class H1Writer final : public ResponseWriter,
                       public Flusher,
                       public Hijacker,
                       public CloseNotifier,
                       public Aborter {
 public:
  explicit H1Writer(ConnImpl& c) : c_(c) {}
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  Task<base::Result<size_t>> Write(std::string_view data) override;
  Flusher* AsFlusher() override { return this; }
  Hijacker* AsHijacker() override { return this; }
  CloseNotifier* AsCloseNotifier() override { return this; }
  Aborter* AsAborter() override { return this; }
  std::string_view TypeName() const override { return "*http.response"; }
  void Abort() override;
  Task<base::Status> Flush() override;
  Task<base::Result<Hijacked>> Hijack() override;
  base::Context CloseNotify() override;

  // The strings are cleared but keep their capacity, so a busy connection does not allocate them
  // again for the next request.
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
    trailers_.clear();
    handlerDone_ = false;
  }
  Task<base::Status> Finish();
  bool Committed() const { return committed_; }
  // An idle connection keeps no header map and no large output buffer.
  void ReleaseIdle() {
    header_ = http::Header();
    if (out_.capacity() > 256) {
      out_ = std::string();
    }
    if (pending_.capacity() > 256) {
      pending_ = std::string();
    }
  }
  // Drops an answer that has not gone out.
  void Discard() {
    pending_.clear();
    out_.clear();
  }

 private:
  void Commit(bool handlerDone);
  Task<base::Status> FlushOut();
  bool BodyAllowed() const {
    return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
  }

  ConnImpl& c_;
  http::Header header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool hasLength_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool handlerDone_ = false;
  std::string pending_;  // body bytes held back before the header is committed
  std::string out_;      // bytes to send, in order
  std::vector<std::string> trailers_;
};

}  // namespace

// Runs on one worker for its whole life. tcp_ holds the socket until Open moves it into stream_;
// after that input passes through buf_, where the unread bytes lie from start_ to end_. Bytes
// behind the current request stay there and begin the next one, which is how pipelining works.
class ConnImpl final : public Conn,
                       public ConnPreamble,
                       public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<Server::Impl> srv, asio::io_context& ctx, tcp::socket sock,
           const tcp::endpoint& peer, ListenerPtr l)
      : srv_(std::move(srv)),
        ctx_(ctx),
        listener_(std::move(l)),
        id_(srv_->nextID.fetch_add(1)),
        readDeadline_(ctx, [this] { OnReadDeadline(); }),
        writeDeadline_(ctx, [this] { CloseNow(); }),
        writer_(*this) {
    peer_.IP = AddrText(peer.address());
    peer_.Port = peer.port();
    remote_ = peer_.String();
    tcp_.emplace(std::move(sock));
    life_ = std::make_shared<internal::StreamLife>();
  }
  ~ConnImpl() override {
    if (buf_) {
      PutBuf(buf_, cap_);
    }
  }

  // Conn
  uint64_t ID() const override { return id_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  void ReportClosed() override { srv_->Hook(shared_from_this(), ConnState::Closed); }
  // Other threads may call this, as the work is posted to the connection's worker. life_ is asked
  // first because a hijacked connection has given stream_ away.
  void Close() override {
    asio::post(ctx_, [self = shared_from_this()] {
      if (self->life_->stream) {
        self->life_->stream->CloseStream();
      } else {
        self->CloseNow();
      }
    });
  }

  // ConnPreamble: peeks at the raw socket so that nothing is buffered ahead of TLS.
  Task<base::Result<std::string_view>> Peek(size_t n) override;
  // Merely counts: the peeked bytes stay in the socket until Open reads and drops them after
  // Prepare.
  void Consume(size_t n) override { consume_ += n; }
  const NetAddr& Peer() const override { return peer_; }
  void SetRemoteAddr(std::string addr) override { remote_ = std::move(addr); }

  Task<void> Run();

  // Used by the body and the writer.
  Task<base::Result<size_t>> ReadBody(std::span<char> out);
  Task<base::Status> WriteOut(std::string_view a, std::string_view b = {}, std::string_view c = {},
                              std::string_view d = {});
  // Before Open has built the stream, the raw socket is closed instead. Closing it makes pending
  // operations fail, and the coroutines waiting on them then run to their end.
  void CloseNow() {
    if (stream_) {
      stream_->Close();
    } else if (tcp_) {
      boost::system::error_code ec;
      tcp_->close(ec);
    }
  }
  bool Shutting() const { return srv_->shutting.load(std::memory_order_relaxed); }
  bool KeepAlives() const { return srv_->keepAlives.load(std::memory_order_relaxed); }
  // A connection in the middle of a request is left alone; Commit and AwaitNext see Shutting() and
  // end it after the answer.
  void OnShutdown() {
    if (h2_) {
      h2_->GoAway();
      return;
    }
    if (state_ == ConnState::Idle || state_ == ConnState::New) {
      CloseNow();
    }
  }
  void Abort() {
    if (h2_) {
      h2_->Abort();
    }
    CloseNow();
  }

  Request& Req() { return req_; }
  const Config& Cfg() const { return srv_->cfg; }
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;  // the answer failed: the connection ends without completing it
  // The request body's framing broke: the answer is 400 (when it can still be changed) and the
  // connection ends, whatever the handler made of the body.
  bool framingError_ = false;
  bool bodyDone_ = true;
  h1::Framing framing_;
  Task<base::Result<Hijacked>> DoHijack();
  base::Context CloseContext() const { return ctx_ctx_; }
  void StartBackgroundRead();

 private:
  void SetState(ConnState s) {
    state_ = s;
    if (srv_->cfg.connState) {
      srv_->Hook(shared_from_this(), s);
    }
  }
  void ArmBackgroundRead();
  tcp::socket* RawSocket();
  void OnReadable();
  void StopWatch();
  // With a handler at work and the client being watched, closing would cut off the answer, so the
  // context is cancelled and the connection ends afterwards. In other phases closing is what wakes
  // the pending read.
  void OnReadDeadline() {
    if ((bgPending_ || watching_) && inHandler_) {
      // Go's meaning: the request's read time-out passed while the handler runs.
      closeAfter_ = true;
      cancel_();
      return;
    }
    CloseNow();
  }
  size_t Buffered() const { return end_ - start_; }
  std::string_view BufView() const { return {buf_ + start_, end_ - start_}; }
  Task<base::Status> ReadMore(size_t limit);
  Task<void> BackgroundRead();
  Task<bool> ServeOne(bool first);
  Task<bool> AwaitNext();
  // kFailed: the connection ends at once; kEnded: it had all it gets (HTTP/2 served, a
  // handshake-only protocol) and ends after close_notify; kHTTP1: requests follow.
  enum class Opened { kFailed, kEnded, kHTTP1 };
  Task<Opened> Open();
  void ReleaseIdle();
  bool PendingInTLS();
  Task<void> WriteError(const h1::ParseError& e);
  Task<void> ServeH2(Stream& s);
  Task<void> DrainBody();
  void Finish();
  Task<void> CloseNotify();

  std::shared_ptr<Server::Impl> srv_;
  asio::io_context& ctx_;
  ListenerPtr listener_;
  uint64_t id_;
  NetAddr peer_;
  std::string remote_, local_;
  std::optional<tcp::socket> tcp_;
  StreamPtr stream_;
  std::shared_ptr<internal::StreamLife> life_;
  std::shared_ptr<const TLSConnectionState> tls_;
  ConnState state_ = ConnState::New;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  char* buf_ = nullptr;
  size_t cap_ = 0, start_ = 0, end_ = 0;
  size_t consume_ = 0;
  char peek_[128];
  base::Context ctx_ctx_;
  base::CancelFunc cancel_;
  h1::RequestHead head_;
  Request req_;
  std::shared_ptr<ConnBody> body_;
  int64_t remaining_ = 0;
  h1::ChunkedDecoder chunked_;
  bool sentContinue_ = false;
  bool bgPending_ = false;  // the background read coroutine runs (TLS: a record arrived)
  bool watching_ = false;   // a wait for readability is pending
  uint64_t watchGen_ = 0;   // a wait of an older generation was cancelled
  bool inHandler_ = false;
  uint64_t served_ = 0;  // requests begun on this connection
  std::optional<base::Error> bgErr_;
  Event bgDone_;
  H1Writer writer_;
  internal::H2Session* h2_ = nullptr;
  friend struct Server::Impl;
};

// Works on a copy, so fn may change the set while the loop runs.
void Server::Impl::ForEachConn(size_t worker, const std::function<void(ConnImpl&)>& fn) {
  std::vector<ConnImpl*> list(conns[worker].begin(), conns[worker].end());
  for (ConnImpl* c : list) {
    fn(*c);
  }
}

namespace {

Task<base::Result<size_t>> ConnBody::Read(std::span<char> buf) {
  if (conn_ == nullptr || closed_) {
    co_return base::Error("http: invalid Read on closed Body");
  }
  co_return co_await conn_->ReadBody(buf);
}

// "HTTP/1.1 200 OK\r\n" for the common codes, built once.
std::string_view StatusLine(int code, bool http11, std::string& scratch) {
  // This answer needs no building. Others are put together in scratch, which the returned view
  // points into, so scratch must outlive the view.
  if (http11 && code == 200) {
    return "HTTP/1.1 200 OK\r\n";
  }
  scratch = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  scratch += std::to_string(code);
  scratch.push_back(' ');
  std::string_view text = StatusText(code);
  // A code without a text, say 299, gives "HTTP/1.1 299 status code 299".
  if (text.empty()) {
    scratch += "status code " + std::to_string(code);
  } else {
    scratch += text;
  }
  scratch += "\r\n";
  return scratch;
}

// These fields frame the message or announce the trailers, so they are of no use after the body;
// names like these in "Trailer" are passed over.
bool IsBogusTrailer(std::string_view k) {
  return EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Trailer") ||
         EqualFold(k, "Content-Length");
}

// The first final status wins and later calls do nothing. It is just stored, and fields may still
// change until Commit. 101 counts as final, since no other HTTP/1.1 answer follows it.
void H1Writer::WriteHeader(int code) {
  if (wroteHeader_ || c_.hijacked_) {
    return;
  }
  if (code < 100 || code > 999) {
    code = 500;
  }
  if (code >= 100 && code < 200 && code != 101) {
    // Informational answers go out ahead of the final one.
    std::string scratch;
    // Commit appends the final head to the same string, so the order on the wire is right.
    // wroteHeader_ stays false, which leaves room for the final status.
    out_.append(StatusLine(code, true, scratch));
    header_.Write(out_);
    out_.append("\r\n");
    return;
  }
  status_ = code;
  wroteHeader_ = true;
}

// Settles how the answer is framed and turns status, fields and held bytes into text in out_. With
// handlerDone, pending_ is the whole body and its size can serve as the length; otherwise, unless
// the handler declared one, the end is marked by chunks or by closing. Sending is left to the
// callers.
void H1Writer::Commit(bool handlerDone) {
  committed_ = true;
  handlerDone_ = handlerDone;
  Request& req = c_.Req();
  http::Header& h = header_;
  bool isHEAD = req.Method() == "HEAD";
  bool bodyAllowed = BodyAllowed();
  bool http11 = req.ProtoAtLeast(1, 1);

  // Trailers announced in "Trailer" and keys with the "Trailer:" prefix.
  h.ForEachValue("Trailer", [&](std::string_view v) {
    // "X-Sum, X-Count" gives two names. Their values are looked up by Finish, when the handler has
    // had the time to set them.
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view k = v.substr(0, comma);
      while (!k.empty() && k.front() == ' ') {
        k.remove_prefix(1);
      }
      while (!k.empty() && k.back() == ' ') {
        k.remove_suffix(1);
      }
      if (!k.empty() && !IsBogusTrailer(k)) {
        trailers_.push_back(CanonicalHeaderKey(k));
      }
      if (comma == std::string_view::npos) {
        break;
      }
      v.remove_prefix(comma + 1);
    }
  });
  bool prefixed = false;
  for (const auto& f : h.Fields()) {
    if (f.Key.size() > TrailerPrefix.size() &&
        EqualFold(f.Key.substr(0, TrailerPrefix.size()), TrailerPrefix)) {
      prefixed = true;
      break;
    }
  }
  // Trailers need the chunked coding, which HTTP/1.0 lacks. When there are some, no length is
  // computed below, so that chunks are chosen.
  bool trailers = (!trailers_.empty() || prefixed) && http11 && bodyAllowed && !isHEAD;

  // These answers end with their head; framing fields would announce a body that does not come.
  if (!bodyAllowed) {
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
    if (status_ == 304) {
      h.Del("Content-Type");
    }
  }
  int64_t declared = internal::DeclaredLength(h);
  hasLength_ = declared >= 0;
  if (hasLength_) {
    declared_ = declared;
  }
  bool hasTE = h.Has("Transfer-Encoding");
  bool addLength = false;
  // The whole body is at hand, so its size is the length. For HEAD an empty pending_ proves
  // nothing about the size a GET would have, so no length is claimed then.
  if (handlerDone && !trailers && !hasTE && bodyAllowed && !hasLength_ &&
      (!isHEAD || !pending_.empty())) {
    declared_ = static_cast<int64_t>(pending_.size());
    hasLength_ = true;
    addLength = true;
  }
  chunked_ = false;
  bool addChunked = false;
  // Without a length, HTTP/1.1 gets chunks unless the handler named another coding. In the
  // remaining cases the client recognises the end by the close.
  if (bodyAllowed && !isHEAD && !hasLength_) {
    std::string_view te = h.Get("Transfer-Encoding");
    if (hasTE && EqualFold(te, "identity")) {
      h.Del("Transfer-Encoding");
      c_.closeAfter_ = true;
    } else if (http11 && (!hasTE || EqualFold(te, "chunked"))) {
      chunked_ = true;
      addChunked = !hasTE;
    } else {
      c_.closeAfter_ = true;  // the end of the body is the end of the connection
    }
  }
  // An unread request body that cannot be drained cheaply ends the connection.
  if (!c_.bodyDone_ && (c_.framing_.kind == h1::Framing::Chunked ||
                        req.ContentLength > static_cast<int64_t>(kMaxPostHandlerReadBytes))) {
    // A chunked body has no known rest, so it counts as costly here. Deciding before the head is
    // written lets the client read "Connection: close" in it.
    c_.closeAfter_ = true;
  }
  if (req.Close || c_.Shutting() || !c_.KeepAlives()) {
    c_.closeAfter_ = true;
  }
  // Sniffing needs bytes to look at. It is skipped for encoded content, whose bytes would show the
  // coding and not the type.
  bool sniff = bodyAllowed && !h.Has("Content-Type") && h.Get("Content-Encoding").empty() &&
               !hasTE && !pending_.empty();
  bool addDate = !h.Has("Date");
  bool connClose = false;
  h.ForEachValue("Connection", [&](std::string_view v) {
    connClose = connClose || HeaderValuesContainToken(std::span(&v, 1), "close");
  });
  // The handler's own "close" already stands in the fields and is obeyed without a second line. An
  // HTTP/1.0 client that asked for keep-alive has to be told that it got it; for HTTP/1.1 that is
  // the default.
  bool addClose = false, addKeepAlive = false;
  if (connClose) {
    c_.closeAfter_ = true;
  } else if (c_.closeAfter_) {
    addClose = true;
  } else if (!http11) {
    std::string_view reqConn = req.Header.Get("Connection");
    addKeepAlive = HeaderValuesContainToken(std::span(&reqConn, 1), "keep-alive");
  }

  std::string scratch;
  out_.append(StatusLine(status_, http11, scratch));
  // Keys with the prefix are trailers, whose names may be chosen late. They stay out of the head
  // and Finish writes them without the prefix.
  h.WriteSkipping(out_, [](std::string_view k) {
    return k.size() > TrailerPrefix.size() &&
           EqualFold(k.substr(0, TrailerPrefix.size()), TrailerPrefix);
  });
  if (addLength) {
    char num[24];
    auto end = std::to_chars(num, num + sizeof num, pending_.size()).ptr;
    out_.append("Content-Length: ");
    out_.append(num, end);
    out_.append("\r\n");
  }
  if (addChunked) {
    out_.append("Transfer-Encoding: chunked\r\n");
  }
  if (sniff) {
    out_.append("Content-Type: ");
    out_.append(DetectContentType(pending_));
    out_.append("\r\n");
  }
  if (addDate) {
    out_.append("Date: ");
    out_.append(internal::CurrentDate());
    out_.append("\r\n");
  }
  if (addClose) {
    out_.append("Connection: close\r\n");
  } else if (addKeepAlive) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  if (!pending_.empty() && !isHEAD && bodyAllowed) {
    if (chunked_) {
      // The held bytes become the first chunk, with the size in hex: 26 bytes are announced as
      // "1a".
      char hex[20];
      int n = std::snprintf(hex, sizeof hex, "%zx\r\n", pending_.size());
      out_.append(hex, static_cast<size_t>(n));
      out_.append(pending_);
      out_.append("\r\n");
    } else {
      out_.append(pending_);
    }
  }
  pending_.clear();
}

// out_ is emptied after a failed write too: WriteOut has then marked the connection for closing,
// and part of the bytes may already be out.
Task<base::Status> H1Writer::FlushOut() {
  if (out_.empty()) {
    co_return base::Ok();
  }
  auto st = co_await c_.WriteOut(out_);
  out_.clear();
  co_return st;
}

// Marking the answer as committed and done keeps later calls from building a head. ServeOne sees
// aborted_ and leaves out Finish.
void H1Writer::Abort() {
  if (c_.hijacked_) {
    return;
  }
  c_.aborted_ = true;
  c_.closeAfter_ = true;
  // Nothing more goes out: what the client already has stays visibly incomplete.
  pending_.clear();
  out_.clear();
  committed_ = true;
  handlerDone_ = true;
}

// Small bodies wait in pending_; the write that would pass kBufferBeforeCommit commits the head,
// and data then follows through out_ or directly. The two length tests ahead of the count refuse a
// write as a whole, so none of its bytes is counted or sent.
Task<base::Result<size_t>> H1Writer::Write(std::string_view data) {
  if (c_.hijacked_) {
    co_return ErrHijacked;
  }
  if (c_.aborted_) {
    co_return ErrAborted;
  }
  if (!wroteHeader_) {
    WriteHeader(200);
  }
  if (!BodyAllowed()) {
    co_return ErrBodyNotAllowed;
  }
  if (data.empty()) {
    co_return 0;
  }
  // With 10 declared and 8 written, a write of 3 is refused and not cut to 2.
  if (committed_ && hasLength_ && written_ + static_cast<int64_t>(data.size()) > declared_) {
    co_return ErrContentLength;
  }
  if (!committed_) {
    // Held back or not, bytes past the handler's own Content-Length never go out: the client
    // would read them as the next answer.
    int64_t declared = internal::DeclaredLength(header_);
    if (declared >= 0 && written_ + static_cast<int64_t>(data.size()) > declared) {
      co_return ErrContentLength;
    }
  }
  written_ += static_cast<int64_t>(data.size());
  if (!committed_) {
    // Writes of 3000 and 1000 bytes are held, 4000 together. Another 200 would make 4200, so the
    // head is committed with the 4000 behind it and the 200 follow.
    if (pending_.size() + data.size() <= kBufferBeforeCommit) {
      pending_.append(data);
      co_return data.size();
    }
    // Sniffing looks at what has been written so far, as the first write would show it.
    if (pending_.empty()) {
      pending_.append(data.substr(0, std::min(data.size(), kSniffLen)));
      data.remove_prefix(pending_.size());
    }
    Commit(false);
    if (hasLength_ && written_ > declared_) {
      co_return ErrContentLength;
    }
    if (data.empty()) {
      co_return written_;
    }
  }
  // The bytes of a HEAD answer count in written_ but are dropped here; the client gets the head
  // alone.
  if (c_.Req().Method() == "HEAD") {
    co_return data.size();
  }
  if (chunked_) {
    char hex[20];
    int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    // Small chunks are collected. A large one goes out in pieces together with what has gathered,
    // so its data is not copied into out_.
    if (out_.size() + data.size() < kOutFlushAt) {
      out_.append(hex, static_cast<size_t>(n));
      out_.append(data);
      out_.append("\r\n");
      co_return data.size();
    }
    auto st =
        co_await c_.WriteOut(out_, std::string_view(hex, static_cast<size_t>(n)), data, "\r\n");
    out_.clear();
    if (!st) {
      co_return st.error();
    }
    co_return data.size();
  }
  if (out_.size() + data.size() < kOutFlushAt) {
    out_.append(data);
    co_return data.size();
  }
  auto st = co_await c_.WriteOut(out_, data);
  out_.clear();
  if (!st) {
    co_return st.error();
  }
  co_return data.size();
}

// Commits before the handler is done. Without a declared length, even a short answer then goes out
// in chunks on HTTP/1.1.
Task<base::Status> H1Writer::Flush() {
  if (c_.hijacked_) {
    co_return ErrHijacked;
  }
  if (c_.aborted_) {
    co_return ErrAborted;
  }
  if (!wroteHeader_) {
    WriteHeader(200);
  }
  if (!committed_) {
    Commit(false);
  }
  co_return co_await FlushOut();
}

// Runs after the handler. A body still held in pending_ is committed here with its known size; a
// chunked answer gets its last chunk and its trailers.
Task<base::Status> H1Writer::Finish() {
  if (!wroteHeader_) {
    WriteHeader(200);
  }
  bool isHEAD = c_.Req().Method() == "HEAD";
  if (!committed_) {
    Commit(true);
  } else if (chunked_) {
    // The size 0 marks the last chunk, then come the trailer fields and an empty line. The fields
    // are read from header_ as it stands now, announced ones first and prefixed ones after.
    out_.append("0\r\n");
    for (const auto& k : trailers_) {
      header_.ForEachValue(k, [&](std::string_view v) { http::Header::AppendField(out_, k, v); });
    }
    for (const auto& f : header_.Fields()) {
      if (f.Key.size() > TrailerPrefix.size() &&
          EqualFold(f.Key.substr(0, TrailerPrefix.size()), TrailerPrefix)) {
        http::Header::AppendField(out_, CanonicalHeaderKey(f.Key.substr(TrailerPrefix.size())),
                                  f.Value);
      }
    }
    out_.append("\r\n");
  }
  if (!isHEAD && hasLength_ && BodyAllowed() && written_ != declared_) {
    c_.closeAfter_ = true;  // short body: the client would wait for the rest
  }
  co_return co_await FlushOut();
}

// A status set before, such as 101, goes out ahead of the handover. Without one no head is made,
// and the new owner of the stream speaks first.
Task<base::Result<Hijacked>> H1Writer::Hijack() {
  if (c_.hijacked_) {
    co_return ErrHijacked;
  }
  if (c_.aborted_) {
    co_return ErrAborted;
  }
  if (handlerDone_) {
    co_return base::Error("http: Hijack called after the response was sent");
  }
  if (wroteHeader_ && !committed_) {
    Commit(false);
  }
  if (auto st = co_await FlushOut(); !st) {
    co_return st.error();
  }
  co_return co_await c_.DoHijack();
}

// Starts watching the client at once instead of waiting for the posted start. The context is the
// connection's own, the one requests carry.
base::Context H1Writer::CloseNotify() {
  c_.StartBackgroundRead();
  return c_.CloseContext();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnImpl

Task<base::Result<std::string_view>> ConnImpl::Peek(size_t n) {
  // The receive leaves the bytes in the socket, so later rounds see them again from the first byte
  // on, consumed ones included: with 12 consumed and 20 seen, 8 are offered. An empty view means
  // the peer closed without sending anything.
  n = std::min(n, sizeof peek_);
  size_t last = SIZE_MAX;
  while (true) {
    auto [ec, got] = co_await tcp_->async_receive(
        asio::buffer(peek_, sizeof peek_), tcp::socket::message_peek, as_tuple(use_awaitable));
    if (ec) {
      co_return NetError(ec, "read");
    }
    if (got < consume_) {
      co_return base::Error("proxyproto: inconsistent peek");
    }
    std::string_view v(peek_ + consume_, got - consume_);
    if (v.size() >= n || got == 0) {
      co_return v;
    }
    if (got == last) {
      // Nothing new yet: a peek does not wait for more, so pause before the next one.
      asio::steady_timer t(ctx_, std::chrono::milliseconds(2));
      co_await t.async_wait(use_awaitable);
    }
    last = got;
  }
}

// Up to four pieces go to the stream in one call, so callers can put chunk framing round data
// without copying it. After a failure the client's place in the answer is unknown, so no further
// request is served.
Task<base::Status> ConnImpl::WriteOut(std::string_view a, std::string_view b, std::string_view c,
                                      std::string_view d) {
  std::string_view bufs[4] = {a, b, c, d};
  auto st = co_await stream_->WriteV(bufs);
  if (!st) {
    closeAfter_ = true;
  }
  co_return st;
}

// Makes room, then reads once. Unread bytes move to the front just when the tail is used up or
// nothing is unread. Both moving and growing invalidate earlier views of the buffer, so ServeOne
// parses from a fresh BufView() after each call.
Task<base::Status> ConnImpl::ReadMore(size_t limit) {
  if (start_ > 0 && (end_ == cap_ || start_ == end_)) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= limit) {
      co_return base::Error("http: buffer full");
    }
    // Doubles up to the limit: with a limit of 100 KiB the sizes are 32, 64 and 100 KiB.
    size_t ncap = std::min(cap_ * 2, std::max(limit, kBufSize));
    char* nb = new char[ncap];
    std::memcpy(nb, buf_, end_);
    PutBuf(buf_, cap_);
    buf_ = nb;
    cap_ = ncap;
  }
  auto n = co_await stream_->ReadSome(std::span<char>(buf_ + end_, cap_ - end_));
  if (!n) {
    co_return n.error();
  }
  end_ += *n;
  co_return base::Ok();
}

// The read that notices a client going away is started once the handler first waits for
// something. A handler that answers without waiting never needs it, and the next request is
// then read in line, without a second coroutine and wake-up per request.
void ConnImpl::ArmBackgroundRead() {
  // The posted function gets its turn when the worker is free, so the handler has suspended or
  // finished by then. The request number keeps it from acting on a later request.
  asio::post(ctx_, [self = shared_from_this(), n = served_] {
    if (self->inHandler_ && self->served_ == n) {
      self->StartBackgroundRead();
    }
  });
}

// Noticing the client going away while a handler waits costs one wait for readability on the
// socket: no coroutine and no buffer. Only bytes that arrive meanwhile are looked at: the end of
// the stream cancels the request's context; on TLS, a record is read (it may be the client's
// close_notify) by the background read; plain bytes are the next request and stay in the socket.
void ConnImpl::StartBackgroundRead() {
  // Reading ahead is allowed once the body is done, or its bytes would be taken for the next
  // request. Buffered bytes are that next request already, and a set bgDone_ means that a result
  // is waiting to be collected.
  if (bgPending_ || watching_ || bgDone_.IsSet() || !bodyDone_ || Buffered() > 0 || hijacked_ ||
      !stream_) {
    return;
  }
  if (start_ > 0) {
    start_ = end_ = 0;
  }
  bgErr_.reset();
  tcp::socket* sock = RawSocket();
  // A stream without a native socket offers nothing to wait on, so the read starts right away.
  if (sock == nullptr) {
    bgPending_ = true;
    asio::co_spawn(ctx_, BackgroundRead(), asio::detached);
    return;
  }
  watching_ = true;
  sock->async_wait(tcp::socket::wait_read,
                   [self = shared_from_this(), gen = watchGen_](boost::system::error_code ec) {
                     if (gen != self->watchGen_ || !self->watching_) {
                       return;  // stopped: the handler finished or the connection was taken
                     }
                     self->watching_ = false;
                     if (!ec) {
                       self->OnReadable();
                     }
                   });
}

// For TLS this is the TCP socket beneath the session; null for other streams and before there is
// one.
tcp::socket* ConnImpl::RawSocket() {
  if (!stream_) {
    return nullptr;
  }
  if (auto* s = NativeTCPSocket(*stream_)) {
    return s;
  }
  if (auto* t = NativeTLSStream(*stream_)) {
    return &t->next_layer();
  }
  return nullptr;
}

void ConnImpl::OnReadable() {
  tcp::socket* sock = RawSocket();
  if (sock == nullptr || hijacked_) {
    return;
  }
  char c;
  // Looks at one byte without taking it. 0 is the end of the stream, a positive count is data, and
  // EAGAIN, EWOULDBLOCK or EINTR say nothing about the client.
  ssize_t n = ::recv(sock->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    bgErr_ = n == 0 ? base::Error(base::ErrEOF) : base::Error("read: connection reset by peer");
    cancel_();  // the client went away: the request's context ends
    bgDone_.Set();
    return;
  }
  if (n > 0 && NativeTLSStream(*stream_) != nullptr && inHandler_) {
    bgPending_ = true;
    asio::co_spawn(ctx_, BackgroundRead(), asio::detached);
  }
}

// A wait that has completed but whose callback is still queued can no longer be cancelled. That
// callback finds an older generation and returns, even if a new watch has begun since.
void ConnImpl::StopWatch() {
  if (!watching_) {
    return;
  }
  watching_ = false;
  watchGen_++;
  if (tcp::socket* sock = RawSocket()) {
    boost::system::error_code ec;
    sock->cancel(ec);
  }
}

// self keeps the connection alive while this detached coroutine is suspended. Bytes it reads land
// behind end_ and begin the next request, which AwaitNext finds once bgDone_ is set.
Task<void> ConnImpl::BackgroundRead() {
  auto self = shared_from_this();
  auto n = co_await stream_->ReadSome(std::span<char>(buf_ + end_, cap_ - end_));
  bgPending_ = false;
  if (n) {
    end_ += *n;
  } else {
    bgErr_ = n.error();
    if (!hijacked_) {
      cancel_();  // the client went away: the request's context ends
    }
  }
  bgDone_.Set();
}

// Returns as soon as some bytes are there, so less than out can hold is normal. After the end,
// further calls give ErrEOF; a stream that stops inside the body gives ErrUnexpectedEOF, so a cut
// body is not taken for a whole one.
Task<base::Result<size_t>> ConnImpl::ReadBody(std::span<char> out) {
  if (bodyDone_) {
    co_return base::ErrEOF;
  }
  if (out.empty()) {
    co_return 0;
  }
  // The client holds its body back until it sees this line, so it is sent at the first read and
  // not again. Once the final head is committed, an interim answer would come too late.
  if (framing_.expectContinue && !sentContinue_ && !writer_.Committed()) {
    sentContinue_ = true;
    if (auto st = co_await WriteOut("HTTP/1.1 100 Continue\r\n\r\n"); !st) {
      co_return st.error();
    }
  }
  size_t bodyLimit = std::max(cap_, kBufSize);
  while (true) {
    if (Buffered() > 0) {
      if (framing_.kind == h1::Framing::Length) {
        // remaining_ bounds the copy so that a pipelined request stays in the buffer: with 10 left
        // and 50 buffered, at most 10 are taken.
        size_t n = std::min<size_t>({Buffered(), out.size(), static_cast<size_t>(remaining_)});
        std::memcpy(out.data(), buf_ + start_, n);
        start_ += n;
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ == 0) {
          bodyDone_ = true;
          // What arrives from here on is no longer body, so the client can be watched for going
          // away.
          StartBackgroundRead();
        }
        co_return n;
      }
      auto step = chunked_.Decode(BufView(), out);
      start_ += step.consumed;
      if (step.status == h1::ChunkedDecoder::Status::Error) {
        framingError_ = true;
        closeAfter_ = true;
        co_return base::Error(chunked_.Error(), &kBadFraming);
      }
      // The block is parsed into a map of its own first, so a broken one adds nothing to the
      // request.
      if (step.status == h1::ChunkedDecoder::Status::Done) {
        h1::ParseError perr;
        http::Header trailer;
        if (!h1::ParseFieldBlock(chunked_.Trailer(), Cfg().limits, trailer, perr)) {
          framingError_ = true;
          closeAfter_ = true;
          co_return base::Error("http: malformed trailer", &kBadFraming);
        }
        for (const auto& f : trailer.Fields()) {
          req_.Trailer.Add(f.Key, f.Value);
        }
        bodyDone_ = true;
        StartBackgroundRead();
        if (step.produced > 0) {
          co_return step.produced;
        }
        co_return base::ErrEOF;
      }
      if (step.produced > 0) {
        co_return step.produced;
      }
    }
    // Reached when the buffer is empty or the decoder needs more input before it can give out a
    // byte.
    auto st = co_await ReadMore(bodyLimit);
    if (!st) {
      closeAfter_ = true;
      if (st.error().Is(base::ErrEOF)) {
        co_return base::ErrUnexpectedEOF;
      }
      co_return st.error();
    }
  }
}

// The watch and the background read must be over before stream_ is moved, as that read uses the
// stream and buf_. Bytes already read go along in Buffered, or the new owner would miss them.
// Leaving conns and tracked here means that Shutdown does not wait for this connection.
Task<base::Result<Hijacked>> ConnImpl::DoHijack() {
  StopWatch();
  if (bgPending_) {
    if (auto* s = NativeTCPSocket(*stream_)) {
      boost::system::error_code ec;
      s->cancel(ec);
    } else if (auto* t = NativeTLSStream(*stream_)) {
      boost::system::error_code ec;
      t->next_layer().cancel(ec);
    }
    co_await bgDone_.Wait();
  }
  hijacked_ = true;
  readDeadline_.Cancel();
  writeDeadline_.Cancel();
  Hijacked h;
  h.Buffered.assign(buf_ + start_, Buffered());
  start_ = end_ = 0;
  h.Conn = std::move(stream_);
  h.Identity = shared_from_this();
  srv_->conns[srv_->WorkerIndex(ctx_)].erase(this);
  srv_->tracked.fetch_sub(1);
  SetState(ConnState::Hijacked);
  co_return h;
}

// Writes a complete answer past H1Writer, as there may be no valid request to answer. Status 400
// with the detail "x" puts "400 Bad Request: x" both in the status line and in the body, which
// ends with the connection. The five seconds bound a client that does not read.
Task<void> ConnImpl::WriteError(const h1::ParseError& e) {
  std::string text(StatusText(e.status));
  std::string msg;
  constexpr std::string_view kHeaders =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (e.status == 501) {
    msg = "HTTP/1.1 501 Not Implemented" + std::string(kHeaders) + "Unsupported transfer encoding";
  } else if (!e.text.empty()) {
    std::string status = std::to_string(e.status) + " " + text + ": " + e.text;
    msg = "HTTP/1.1 " + status + std::string(kHeaders) + status;
  } else {
    std::string status = std::to_string(e.status) + " " + text;
    msg = "HTTP/1.1 " + status + std::string(kHeaders) + status;
  }
  writeDeadline_.After(std::chrono::seconds(5));
  (void)co_await WriteOut(msg);
}

// Reads the rest of the body away so that the next request starts at the right byte. It runs
// before Finish: if it gives up, a head not yet committed can still announce the close.
Task<void> ConnImpl::DrainBody() {
  if (bodyDone_ || closeAfter_) {
    co_return;
  }
  if (framing_.expectContinue && !sentContinue_) {
    // The client still waits for "100 Continue" before it sends the body, which nobody asked
    // for: answer without it and end the connection instead of reading a body never sent.
    closeAfter_ = true;
    co_return;
  }
  if (framing_.kind == h1::Framing::Length &&
      remaining_ > static_cast<int64_t>(kMaxPostHandlerReadBytes)) {
    closeAfter_ = true;
    co_return;
  }
  char sink[8192];
  size_t total = 0;
  while (!bodyDone_) {
    auto n = co_await ReadBody(sink);
    if (!n) {
      if (!n.error().Is(base::ErrEOF)) {
        closeAfter_ = true;
      }
      co_return;
    }
    total += *n;
    // A chunked body has no size to test beforehand, so it is counted while it is read.
    if (total > kMaxPostHandlerReadBytes) {
      closeAfter_ = true;
      co_return;
    }
  }
}

// Reads and serves one request. False when the connection should end.
// Between two requests: the connection goes idle and waits for the next request's first bytes.
// With nothing buffered it holds no read buffer and no header map while it waits, only a wait
// for readability on its socket (its own small frame: the request's frame is gone by then).
Task<bool> ConnImpl::AwaitNext() {
  const Config& cfg = Cfg();
  SetState(ConnState::Idle);
  // Tested after the state became Idle: a shutdown pass that came earlier saw an active connection
  // and left it, so it has to end itself here.
  if (Shutting() || !KeepAlives()) {
    co_return false;
  }
  if (cfg.idleTimeout.count() > 0) {
    readDeadline_.After(cfg.idleTimeout);
  } else {
    readDeadline_.Cancel();  // no time-out between requests: no timer waits either
  }
  // A pipelined request is already here. Returning before ReleaseIdle keeps its bytes.
  if (Buffered() > 0) {
    co_return true;
  }
  if (bgPending_ || bgDone_.IsSet()) {
    // The background read may already be on it.
    co_await bgDone_.Wait();
    co_return !bgErr_ && Buffered() > 0;
  }
  ReleaseIdle();
  if (!PendingInTLS()) {
    tcp::socket* sock = RawSocket();
    if (sock == nullptr) {
      co_return false;
    }
    auto [ec] = co_await sock->async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    if (ec) {
      co_return false;
    }
  }
  // ReleaseIdle gave the buffer back, so one is taken again now that there is something to read.
  buf_ = GetBuf();
  cap_ = kBufSize;
  start_ = end_ = 0;
  auto rd = co_await ReadMore(cfg.limits.maxHeaderBytes + 4096);
  co_return rd.has_value();
}

// Needs a buffer without unread bytes and no background read under way, since that read writes
// into buf_. AwaitNext checks both before it calls this.
void ConnImpl::ReleaseIdle() {
  if (buf_ != nullptr) {
    PutBuf(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
  }
  start_ = end_ = 0;
  req_.Header = http::Header();
  req_.Trailer = http::Header();
  req_.RestoreLine(nullptr);
  writer_.ReleaseIdle();
}

// OpenSSL may hold decrypted bytes of a record that was larger than the last read. The socket can
// stay quiet then, and a wait for readability would miss them.
bool ConnImpl::PendingInTLS() {
  TLSSocket* t = stream_ ? NativeTLSStream(*stream_) : nullptr;
  return t != nullptr && SSL_pending(t->native_handle()) > 0;
}

// req_, writer_, head_ and the buffer are reused from request to request and made fresh on the way
// in. After the handler the order is fixed: stop the watch, detach the body, drain it, then finish
// the answer.
Task<bool> ConnImpl::ServeOne(bool first) {
  const Config& cfg = Cfg();
  bgDone_.Reset();
  auto headerStart = Clock::now();
  if (cfg.HeaderTimeout().count() > 0) {
    // On a new connection the time runs from the first wait, on later requests from the arrival of
    // their first bytes. The read time-out set below counts from the same start.
    readDeadline_.Set(headerStart + cfg.HeaderTimeout());
  } else {
    readDeadline_.Clear();
  }
  size_t scanned = 0;
  h1::ParseError perr;
  bool active = !first;
  if (active) {
    SetState(ConnState::Active);
  }
  while (true) {
    auto st = h1::ParseRequestHead(BufView(), cfg.limits, head_, perr, scanned);
    if (st == h1::HeadStatus::Complete) {
      break;
    }
    if (st == h1::HeadStatus::Error) {
      co_await WriteError(perr);
      co_return false;
    }
    auto rd = co_await ReadMore(cfg.limits.maxHeaderBytes + 4096);
    if (!rd) {
      co_return false;  // time-out, reset or end of stream: no answer, as Go
    }
    // A new connection stays New until its first byte, so a shutdown may still close one that has
    // sent nothing.
    if (!active && Buffered() > 0) {
      active = true;
      SetState(ConnState::Active);
    }
  }
  if (!active) {
    SetState(ConnState::Active);
  }
  // Fresh request values; the writer's header map and the request's are new maps whenever a
  // layer still holds the previous ones.
  req_.Header.Renew();
  req_.Trailer.Renew();
  req_.Body = NoBody();
  req_.TLS = tls_;
  req_.RemoteAddr = remote_;
  req_.SetContext(ctx_ctx_);
  if (!h1::BuildRequest(head_, req_, framing_, perr)) {
    co_await WriteError(perr);
    co_return false;
  }
  // What follows the head in the buffer is the body or the next request.
  start_ += head_.length;
  if (cfg.readTimeout.count() > 0) {
    readDeadline_.Set(headerStart + cfg.readTimeout);
  } else {
    readDeadline_.Clear();
  }
  writeDeadline_.After(cfg.writeTimeout);
  closeAfter_ = false;
  framingError_ = false;
  sentContinue_ = false;
  bodyDone_ = framing_.kind == h1::Framing::None;
  remaining_ = framing_.length;
  chunked_.Reset();
  if (!bodyDone_) {
    // req_.Body was replaced above, so a count of one means that no one else holds the old body
    // and it can be attached again. If a copy of an earlier request still has it, that one stays
    // detached and a new body is made.
    if (!body_ || body_.use_count() > 1) {
      body_ = std::make_shared<ConnBody>(this);
    } else {
      body_->Attach(this);
    }
    req_.Body = body_;
  }
  writer_.Reset();
  // Requests without a body can notice the client going away while the handler waits.
  served_++;
  ArmBackgroundRead();
  inHandler_ = true;
  try {
    co_await cfg.handler->ServeHTTP(writer_, req_);
  } catch (const std::exception& e) {
    // After an exception the answer is not finished: what is still held back is dropped and the
    // connection ends.
    inHandler_ = false;
    StopWatch();
    srv_->Log(base::Sprintf("http: panic serving %s: %s", remote_, e.what()));
    if (body_) {
      body_->Detach();
    }
    co_return false;
  }
  inHandler_ = false;
  StopWatch();
  if (body_) {
    body_->Detach();
  }
  // A hijacked stream belongs to someone else, and an aborted answer has to stay incomplete, so
  // neither is drained or finished.
  if (hijacked_ || aborted_) {
    co_return false;
  }
  if (!bodyDone_) {
    co_await DrainBody();
  }
  if (framingError_) {
    // Nothing read after the broken framing is trusted, and no answer built on the body goes
    // out: 400 if the handler's answer has not started, else the connection just ends.
    if (!writer_.Committed()) {
      writer_.Discard();
      h1::ParseError bad{400, ""};  // named: g++ 12 frees temporaries of a co_await twice
      co_await WriteError(bad);
    }
    co_return false;
  }
  // closeAfter_ is looked at after this call, because committing the head and finding a short body
  // can both set it.
  auto st = co_await writer_.Finish();
  writeDeadline_.Clear();
  if (!st || closeAfter_) {
    if (st) {
      // Let the client read the answer before the connection goes (Go's closeWrite).
      if (auto* s = NativeTCPSocket(*stream_)) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    co_return false;
  }
  co_return true;
}

// The HTTP/1 deadlines are cancelled, as they would close the connection under the session; the
// idle and write time-outs travel in env instead. The callback keeps h2_ current for OnShutdown
// and Abort.
Task<void> ConnImpl::ServeH2(Stream& s) {
  internal::H2Env env;
  const Config& cfg = Cfg();
  env.options = &cfg.http2;
  env.maxHeaderBytes = cfg.limits.maxHeaderBytes;
  env.maxHeaderCount = cfg.limits.maxHeaderCount;
  env.idleTimeout = cfg.idleTimeout;
  env.writeTimeout = cfg.writeTimeout;
  env.handler = cfg.handler;
  env.ctx = ctx_ctx_;
  env.remoteAddr = remote_;
  env.tls = tls_;
  env.errorLog = cfg.errorLog;
  auto srv = srv_;
  env.shuttingDown = [srv] { return srv->shutting.load(); };
  readDeadline_.Cancel();
  writeDeadline_.Cancel();
  (void)co_await internal::ServeH2(std::move(env), s, {},
                                   [this](internal::H2Session* h) { h2_ = h; });
}

// After a hijack DoHijack has already taken the connection off the books, and the context is left
// uncancelled. cancel_ is empty when Open stopped before making a context.
void ConnImpl::Finish() {
  readDeadline_.Cancel();
  writeDeadline_.Cancel();
  if (hijacked_) {
    return;
  }
  CloseNow();
  srv_->conns[srv_->WorkerIndex(ctx_)].erase(this);
  srv_->tracked.fetch_sub(1);
  if (cancel_) {
    cancel_();
  }
  SetState(ConnState::Closed);
  // Both hold the connection itself (ConnContextKey): keeping them would keep it forever.
  ctx_ctx_ = base::Context();
  req_.SetContext(base::Context());
}

Task<void> ConnImpl::Run() {
  // Declared before dropContexts and so destroyed after it: the connection still exists while its
  // contexts are cleared.
  auto self = shared_from_this();
  // The contexts name the connection (ConnContextKey): they are dropped when this frame goes,
  // whether Finish ran or not (hijacked, or a stopping worker destroying the frame unresumed).
  struct DropContexts {
    ConnImpl& c;
    ~DropContexts() {
      c.ctx_ctx_ = base::Context();
      c.req_.SetContext(base::Context());
    }
  } dropContexts{*this};
  Opened opened = co_await Open();
  if (opened == Opened::kHTTP1) {
    buf_ = GetBuf();
    cap_ = kBufSize;
    bool first = true;
    while (co_await ServeOne(first)) {
      first = false;
      if (!co_await AwaitNext()) {
        break;
      }
    }
  }
  // After a failed opening there is no finished session on which a close_notify could be sent.
  if (opened != Opened::kFailed) {
    co_await CloseNotify();
  }
  Finish();
}

// From accept to the first HTTP/1.1 request: the listener's preamble, the TLS handshake, and
// HTTP/2 when the handshake chose it. Apart from
// Run, whose frame stays for the connection's life: this one's goes once the connection is open.
Task<ConnImpl::Opened> ConnImpl::Open() {
  const Config& cfg = Cfg();
  // Entered before the first wait, so that Close and Shutdown also reach a connection in its
  // preamble or handshake. Finish takes it out again, whatever Open returns.
  srv_->conns[srv_->WorkerIndex(ctx_)].insert(this);
  srv_->tracked.fetch_add(1);
  {
    boost::system::error_code ec;
    auto l = tcp_->local_endpoint(ec);
    if (!ec) {
      NetAddr a;
      a.IP = AddrText(l.address());
      a.Port = l.port();
      local_ = a.String();
    }
  }
  SetState(ConnState::New);
  // Tested after the entry above: a connection accepted while the shutdown starts is met by a pass
  // over the set or ends itself here.
  if (Shutting()) {
    co_return Opened::kFailed;
  }
  auto [cctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  ctx_ctx_ = base::WithValue(base::WithValue(base::WithValue(cctx, ServerContextKey, srv_->owner),
                                             ConnContextKey, ConnPtr(shared_from_this())),
                             LocalAddrContextKey, local_);

  // One period covers the preamble and the handshake together, as it is not renewed between them;
  // ServeOne sets a new one.
  readDeadline_.After(cfg.HeaderTimeout());
  if (auto st = co_await listener_->Prepare(*this); !st) {
    srv_->Log(base::Sprintf("http: connection preamble from %s: %v", peer_.String(), st.error()));
    co_return Opened::kFailed;
  }
  if (consume_ > 0) {
    // The preamble was just peeked at, so exactly that many bytes have to leave the socket before
    // TLS or the request parser reads from it.
    std::vector<char> skip(consume_);
    auto [ec, n] = co_await asio::async_read(*tcp_, asio::buffer(skip), as_tuple(use_awaitable));
    if (ec) {
      co_return Opened::kFailed;
    }
  }
  if (cfg.tls) {
    auto ssl = std::make_unique<TLSSocket>(std::move(*tcp_), cfg.tls->native().ctx);
    tcp_.reset();
    internal::HandshakeInfo hi;
    hi.localAddr = local_;
    hi.remoteAddr = remote_;
    hi.allowH2 = cfg.enableHTTP2;
    SSL_set_ex_data(ssl->native_handle(), internal::HandshakeInfoIndex(), &hi);
    // stream_ owns the object from the next line on; raw stays valid as long as stream_ does.
    TLSSocket* raw = ssl.get();
    stream_ = NewTLSStream(std::move(ssl), local_, peer_.String());
    dynamic_cast<internal::LiveStream*>(stream_.get())->Link(life_);
    auto [ec] =
        co_await raw->async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    // hi lives on this frame, so the pointer is taken out of the SSL object before the frame can
    // go.
    SSL_set_ex_data(raw->native_handle(), internal::HandshakeInfoIndex(), nullptr);
    if (ec) {
      std::string why = hi.error.empty() ? ec.message() : hi.error;
      srv_->Log(base::Sprintf("http: TLS handshake error from %s: %s", remote_, why));
      co_return Opened::kFailed;
    }
    tls_ = internal::TLSStateOf(raw->native_handle());
    if (tls_->NegotiatedProtocol == "h2" && cfg.enableHTTP2) {
      co_await ServeH2(*stream_);
      co_return Opened::kEnded;
    }
    if (!tls_->NegotiatedProtocol.empty() && tls_->NegotiatedProtocol != "http/1.1" &&
        tls_->NegotiatedProtocol != "http/1.0") {
      co_return Opened::kEnded;  // "acme-tls/1" and the like: the handshake was the whole exchange
    }
  } else {
    stream_ = NewTCPStream(std::move(*tcp_), local_, peer_.String());
    tcp_.reset();
    dynamic_cast<internal::LiveStream*>(stream_.get())->Link(life_);
  }
  co_return Opened::kHTTP1;
}

// A TLS connection the server ends gets a close_notify alert first (RFC 8446 section 6.1), as
// Go's server sends one: without it clients see a truncated stream, and OpenSSL clients then
// drop the session instead of resuming it. The client's own alert is not waited for.
Task<void> ConnImpl::CloseNotify() {
  // An aborted answer must not look complete: no close_notify after it.
  TLSSocket* t = stream_ && !hijacked_ && !aborted_ ? NativeTLSStream(*stream_) : nullptr;
  if (t == nullptr || !t->next_layer().is_open()) {
    co_return;
  }
  SSL* ssl = t->native_handle();
  // With the received flag set, OpenSSL takes the peer's alert as seen and the shutdown ends once
  // its own is sent.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  writeDeadline_.After(std::chrono::seconds(5));
  (void)co_await t->async_shutdown(as_tuple(use_awaitable));
}

// ---------------------------------------------------------------------------------------------
// Server

Task<void> Server::Impl::AcceptLoop(size_t worker, ListenerPtr l, int fd, int family) {
  // A connection stays on the worker whose loop accepted it, so its state needs no lock. self
  // keeps the server state alive while the loop is suspended.
  auto self = shared_from_this();
  asio::io_context& ctx = pool->Ctx(worker);
  tcp::acceptor acc(ctx);
  boost::system::error_code ec;
  acc.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
  }
  auto backoff = std::chrono::milliseconds(0);
  while (!ec) {
    tcp::endpoint peer;  // from accept itself, without a getpeername per connection
    auto [aec, sock] = co_await acc.async_accept(peer, as_tuple(use_awaitable));
    if (aec) {
      if (l->Closed() || shutting || aec == asio::error::operation_aborted ||
          aec == asio::error::bad_descriptor || aec == asio::error::invalid_argument) {
        break;
      }
      // Other failures, such as a lack of descriptors, may pass. The pauses are 5, 10, 20 ms and
      // so on up to one second; a successful accept sets them back.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      Log(base::Sprintf("http: Accept error: %s; retrying in %v", aec.message(),
                        std::chrono::duration_cast<base::Duration>(backoff)));
      asio::steady_timer t(ctx, backoff);
      co_await t.async_wait(as_tuple(use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code oec;
    // The writer gathers its output itself, so Nagle's algorithm would merely delay the last small
    // piece.
    sock.set_option(tcp::no_delay(true), oec);
    l->OnAccept(sock.native_handle());
    auto c = std::make_shared<ConnImpl>(self, ctx, std::move(sock), peer, l);
    asio::co_spawn(ctx, c->Run(), asio::detached);
  }
  boost::system::error_code cec;
  acc.close(cec);
  // Also reached when the descriptor could not be assigned, because Serve counted this loop before
  // it started.
  std::lock_guard lock(mu);
  acceptLoops--;
  cv.notify_all();
}

Server::Server() : impl_(std::make_shared<Impl>()) { impl_->owner = this; }

// The contexts of connections hold a raw pointer to this Server, so it waits for the accept loops
// and then for the connections. Both waits share one limit of five seconds.
Server::~Server() {
  if (impl_->configured) {
    (void)Close();
    auto until = Clock::now() + std::chrono::seconds(5);
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, until, [&] { return impl_->acceptLoops == 0; });
    lock.unlock();
    // Nothing signals a change of tracked, so it is polled.
    while (impl_->tracked.load() > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A pool of this server's own is stopped here, on the caller's thread: were the last
    // connection to drop the server state on a worker, that worker would have to join itself.
    std::unique_ptr<WorkerPool> own = std::move(impl_->ownPool);
    own.reset();
  }
}

// Blocks until the listener is closed or the server shuts down, while the workers do the
// accepting. The first call fixes the configuration.
base::Status Server::Serve(ListenerPtr listener) {
  impl_->Configure(*this);
  Impl& im = *impl_;
  if (im.shutting) {
    (void)listener->Close();
    return ErrServerClosed;
  }
  // The acceptors must be told the address family of a descriptor they did not open themselves.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener->NativeHandle(), reinterpret_cast<sockaddr*>(&ss), &len);
  {
    std::lock_guard lock(im.mu);
    // The loops are counted before they start, so none can count itself down first.
    im.listeners.push_back(listener);
    im.acceptLoops += static_cast<int>(im.pool->Size());
  }
  for (size_t i = 0; i < im.pool->Size(); i++) {
    // With a duplicate per worker, each acceptor closes its own descriptor and leaves the
    // listener's alone.
    int fd = ::fcntl(listener->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    asio::co_spawn(im.pool->Ctx(i), im.AcceptLoop(i, listener, fd, ss.ss_family), asio::detached);
  }
  std::unique_lock lock(im.mu);
  while (!listener->Closed() && !im.shutting) {
    // A listener may be closed without a signal to cv, so Closed() is looked at again at least
    // about every 100 ms.
    im.cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (im.shutting) {
    return ErrServerClosed;
  }
  return base::Error(
      base::Sprintf("accept tcp %s: use of closed network connection", listener->Addr()));
}

// After a shutdown the port is not even bound. An empty Addr stands for the port of the service
// "http".
base::Status Server::ListenAndServe() {
  if (impl_->shutting) {
    return ErrServerClosed;
  }
  auto l = Listen(Addr.empty() ? ":http" : Addr);
  if (!l) {
    return l.error();
  }
  return Serve(*l);
}

// Hooks run first, on the caller's thread and outside the lock. Then idle connections are closed
// in repeated passes, with pauses of 1, 2, 4 ms and so on up to 100 ms, until none is tracked.
// When ctx ends first, its error is returned and active connections go on. Hijacked ones are not
// waited for.
base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& im = *impl_;
  im.shutting = true;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(im.mu);
    hooks = im.onShutdown;
  }
  for (auto& h : hooks) {
    h();
  }
  // Without a Serve there is no pool and nothing to close. shutting stays set, so a later Serve
  // returns ErrServerClosed.
  if (!im.configured) {
    return base::Ok();
  }
  im.CloseListeners();
  im.cv.notify_all();
  auto closeIdle = [](Impl& s, size_t w) {
    s.ForEachConn(w, [](ConnImpl& c) { c.OnShutdown(); });
    for (auto* h : s.takenOver[w]) {
      h->GoAway();
    }
  };
  im.OnEveryWorker(closeIdle);
  auto wait = std::chrono::milliseconds(1);
  while (true) {
    if (im.tracked.load() == 0) {
      return base::Ok();
    }
    if (ctx.WaitFor(wait)) {
      return *ctx.Err();
    }
    // Connections that went idle since the last pass are closed on the next one.
    im.OnEveryWorker(closeIdle);
    wait = std::min(wait * 2, std::chrono::milliseconds(100));
  }
}

// Unlike Shutdown it also ends connections in the middle of a request, runs no hooks and does not
// wait: the aborts are posted and may still be under way on return.
base::Status Server::Close() {
  Impl& im = *impl_;
  im.shutting = true;
  if (!im.configured) {
    return base::Ok();
  }
  im.CloseListeners();
  im.cv.notify_all();
  im.OnEveryWorker([](Impl& s, size_t w) {
    s.ForEachConn(w, [](ConnImpl& c) { c.Abort(); });
    for (auto* h : s.takenOver[w]) {
      h->Abort();
    }
  });
  return base::Ok();
}

// Read when an answer is committed and before waiting for the next request, so it also reaches
// connections already open; one that is waiting idle is not closed by it.
void Server::SetKeepAlivesEnabled(bool enabled) { impl_->keepAlives = enabled; }

// A hook added after Shutdown has copied the list is not run by that call.
void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onShutdown.push_back(std::move(fn));
}

bool Server::ShuttingDown() const { return impl_->shutting.load(); }

void Server::ReportConnState(const ConnPtr& c, http::ConnState s) const { impl_->Hook(c, s); }

// For a stream that did not come through Open's own HTTP/2 path. Such sessions are noted in
// takenOver, where Shutdown and Close find them even when their connection has left conns.
Task<base::Status> Server::ServeHTTP2(Stream& conn, std::string preread, HandlerPtr handler,
                                      const base::Context& ctx) {
  auto im = impl_;
  // env.options points into this configuration; im on this frame keeps it alive while the session
  // runs.
  const Config& cfg = im->cfg;
  internal::H2Env env;
  env.options = &cfg.http2;
  env.maxHeaderBytes = cfg.limits.maxHeaderBytes;
  env.maxHeaderCount = cfg.limits.maxHeaderCount;
  env.idleTimeout = cfg.idleTimeout;
  env.writeTimeout = cfg.writeTimeout;
  env.handler = std::move(handler);
  env.ctx = ctx;
  env.remoteAddr = conn.RemoteAddr();
  env.errorLog = cfg.errorLog;
  env.shuttingDown = [im] { return im->shutting.load(); };
  auto ex = co_await asio::this_coro::executor;
  // The sets have no lock, so the session must be entered under the worker that runs this
  // coroutine.
  size_t worker = 0;
  for (size_t i = 0; im->pool && i < im->pool->Size(); i++) {
    if (im->pool->Ctx(i).get_executor() == ex) {
      worker = i;
    }
  }
  // A call with null takes out the session remembered here.
  internal::H2Session* current = nullptr;
  // Named, not built inside the co_await: g++ 12 destroys such temporaries twice, and the
  // second release of `im` would free the server state under its owner.
  std::function<void(internal::H2Session*)> track = [&, im, worker](internal::H2Session* h) {
    if (im->takenOver.empty()) {
      return;
    }
    if (h) {
      im->takenOver[worker].insert(h);
      // A session that begins after a shutdown pass would miss that pass, so it is told at once.
      if (im->shutting) {
        h->GoAway();
      }
    } else if (current) {
      im->takenOver[worker].erase(current);
    }
    current = h;
  };
  auto st = co_await internal::ServeH2(std::move(env), conn, std::move(preread), std::move(track));
  co_return st;
}

}  // namespace http
