// The server's HTTP/1.1 connection: from accept to the first request (the listener's preamble,
// the TLS handshake, HTTP/2 when ALPN chose it), request parsing, bodies, keep-alive and
// pipelining, time-outs, noticing the client going away, hijacking, and the idle state between
// requests.
#include "platform/http/server/internal/server_conn.h"

#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstring>

#include "platform/base/block_cache.h"
#include "platform/base/context_bundle.h"
#include "platform/base/fmt.h"
#include "platform/http/core/loop_round.h"
#include "platform/http/core/native.h"
#include "platform/http/core/readable.h"
#include "platform/http/core/status.h"
#include "platform/http/server/internal/tls_stream.h"

namespace http::internal {

using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

Task<base::Result<std::string_view>> ConnImpl::Peek(size_t n) {
  constexpr size_t kPeekSize = 128;
  n = std::min(n, kPeekSize);
  Opening& o = *open_;
  if (!o.peek) {
    o.peek = std::make_unique<char[]>(kPeekSize);
  }
  size_t last = SIZE_MAX;
  while (true) {
    auto [ec, got] = co_await o.sock.async_receive(
        asio::buffer(o.peek.get(), kPeekSize), ServerSocket::message_peek, as_tuple(use_awaitable));
    if (ec) {
      co_return NetError(ec, "read");
    }
    if (got < o.consume) {
      co_return base::Error("proxyproto: inconsistent peek");
    }
    std::string_view v(o.peek.get() + o.consume, got - o.consume);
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

Task<base::Status> ConnImpl::WriteOut(std::string_view a, std::string_view b, std::string_view c,
                                      std::string_view d) {
  std::string_view bufs[4] = {a, b, c, d};
  auto st = co_await stream_->WriteV(bufs);
  if (!st && x_) {
    x_->closeAfter = true;
  }
  co_return st;
}

namespace {

// What the socket's send buffer has room for, in bytes of payload, erring low: the kernel
// counts each segment's own overhead against the buffer, so the free part is scaled by what the
// queue holds of payload for what it costs. None when the socket does not say.
std::optional<size_t> SendRoom(int fd) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  int payload = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 ||
      len < sizeof(uint32_t) * (SK_MEMINFO_WMEM_QUEUED + 1) ||
      ::ioctl(fd, SIOCOUTQ, &payload) != 0) {
    return std::nullopt;
  }
  uint64_t size = mem[SK_MEMINFO_SNDBUF], queued = mem[SK_MEMINFO_WMEM_QUEUED];
  if (size <= queued) {
    return 0;
  }
  uint64_t free = size - queued;
  if (queued > 0 && payload > 0) {
    free = free * static_cast<uint64_t>(payload) / queued;
  }
  return static_cast<size_t>(free / 2);
}

}  // namespace

std::optional<size_t> ConnImpl::Room() {
  ServerSocket* sock = stream_ ? NativeServerSocket(*stream_) : nullptr;
  if (sock == nullptr) {
    return std::nullopt;
  }
  return SendRoom(sock->native_handle());
}

Task<base::Status> ConnImpl::WaitWritable() {
  ServerSocket* sock = stream_ ? NativeServerSocket(*stream_) : nullptr;
  if (sock == nullptr) {
    co_return base::Ok();
  }
  auto [ec] = co_await sock->async_wait(
      ServerSocket::wait_write,
      asio::bind_allocator(base::CachedAllocator<void>(), as_tuple(use_awaitable)));
  if (ec) {
    if (x_) {
      x_->closeAfter = true;
    }
    co_return NetError(ec, "write");
  }
  co_return base::Ok();
}

std::optional<size_t> ConnImpl::TrySend(std::span<const std::string_view> parts) {
  ServerSocket* sock = stream_ ? NativeServerSocket(*stream_) : nullptr;
  if (sock == nullptr) {
    return std::nullopt;
  }
  return SendAtOnce(sock->native_handle(), parts);
}

Task<base::Status> ConnImpl::ReadMore(size_t limit) {
  LendBuf();
  if (start_ > 0 && (end_ == cap_ || start_ == end_)) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= limit) {
      co_return base::Error("http: buffer full");
    }
    size_t ncap = std::min(size_t{cap_} * 2, std::max(limit, kBufSize));
    char* nb = new char[ncap];
    std::memcpy(nb, buf_, end_);
    PutBuf(buf_, cap_);
    buf_ = nb;
    cap_ = static_cast<uint32_t>(ncap);
  }
  auto n = co_await stream_->ReadSome(std::span<char>(buf_ + end_, cap_ - end_));
  if (!n) {
    co_return n.error();
  }
  end_ += *n;
  co_return base::Ok();
}

// Holds the connection for a coroutine that serves it, or for the wait of a parked one. The
// contexts name the connection (ConnContextKey): whoever holds it last without finishing it (a
// frame or a wait that a stopping worker destroys) drops them, so that it is not kept forever.
class ConnImpl::Parked {
 public:
  explicit Parked(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  Parked(Parked&&) noexcept = default;
  Parked& operator=(Parked&&) = delete;
  ~Parked() {
    if (c_) {
      c_->DropContexts();
    }
  }
  std::shared_ptr<ConnImpl> Take() { return std::move(c_); }

 private:
  std::shared_ptr<ConnImpl> c_;
};

// On a plain connection the wait starts at once: it costs no more than deferring it, and when
// the handler is done it is the wait the idle connection parks on.
void ClientGone::Arm(ConnImpl& c) {
  if (c.stream_ && NativeServerSocket(*c.stream_) != nullptr) {
    Start(c);
    return;
  }
  asio::post(c.ctx_, [self = c.shared_from_this(), n = c.served_] {
    if (self->phase_ == Phase::kHandler && self->served_ == n) {
      self->gone_.Start(*self);
    }
  });
}

void ClientGone::Start(ConnImpl& c) {
  Exchange& x = *c.x_;
  if (reading_ || waiting_ || x.goneDone.IsSet() || !x.reader.Done() || c.Buffered() > 0 ||
      c.IsHijacked() || !c.stream_) {
    return;
  }
  if (c.start_ > 0) {
    c.start_ = c.end_ = 0;
  }
  x.goneErr.reset();
  ServerSocket* sock = c.RawSocket();
  if (sock == nullptr) {
    reading_ = true;
    asio::co_spawn(c.ctx_, Read(c.shared_from_this()), asio::detached);
    return;
  }
  waiting_ = true;
  parks_ = false;
  if (NativeServerSocket(*c.stream_) != nullptr) {
    // A plain connection reads what comes while the handler runs into its buffer (a buffer is
    // lent once bytes come): the next request, kept for later, or the client's end. When it
    // goes idle after the answer it parks on this same read (AwaitNext). Nothing else reads
    // the socket meanwhile: the body was read whole.
    AsyncReadLazily(*sock, ConnImpl::LazyBuffer{&c},
                    asio::bind_allocator(base::CachedAllocator<void>(),
                                         [p = ConnImpl::Parked(c.shared_from_this()), gen = gen_](
                                             boost::system::error_code ec, size_t) mutable {
                                           std::shared_ptr<ConnImpl> self = p.Take();
                                           if (self->gone_.Claim(gen)) {
                                             self->gone_.OnRead(std::move(self), ec);
                                           }
                                         }));
    return;
  }
  // TLS records are read by OpenSSL: a wait for readability, and a read of its own when a
  // record comes while the handler runs.
  sock->async_wait(ServerSocket::wait_read,
                   asio::bind_allocator(base::CachedAllocator<void>(),
                                        [p = ConnImpl::Parked(c.shared_from_this()),
                                         gen = gen_](boost::system::error_code ec) mutable {
                                          std::shared_ptr<ConnImpl> self = p.Take();
                                          ClientGone& g = self->gone_;
                                          if (!g.Claim(gen)) {
                                            return;
                                          }
                                          if (g.parks_) {
                                            g.parks_ = false;
                                            ConnImpl::Unpark(std::move(self), ec);
                                            return;
                                          }
                                          if (!ec) {
                                            g.OnReadable(*self);
                                          }
                                        }));
}

bool ClientGone::Claim(uint32_t gen) {
  if (gen != gen_ || !waiting_) {
    return false;  // stopped: the handler finished or the connection was taken
  }
  waiting_ = false;
  return true;
}

void ClientGone::OnRead(std::shared_ptr<ConnImpl> self, boost::system::error_code ec) {
  if (parks_) {
    parks_ = false;
    ConnImpl::Unpark(std::move(self), ec);
    return;
  }
  if (!ec) {
    return;  // the bytes are the next request, which waits in the buffer
  }
  ConnImpl& c = *self;
  c.x_->goneErr = ec == asio::error::eof ? base::Error(base::ErrEOF)
                                         : base::Error("read: connection reset by peer");
  if (c.phase_ == Phase::kHandler) {
    c.CancelContext();  // the client went away: the request's context ends
  }
  c.x_->goneDone.Notify();
}

void ClientGone::OnReadable(ConnImpl& c) {
  ServerSocket* sock = c.RawSocket();
  // Once the handler is done, what came is the next request or the client's end, which the
  // connection reads next anyway (AwaitNext): no need to look now.
  if (sock == nullptr || c.phase_ != Phase::kHandler) {
    return;
  }
  char ch;
  ssize_t n = ::recv(sock->native_handle(), &ch, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    Start(c);  // woken for bytes already read: watch again (this wait now waits for an edge)
    return;
  }
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    c.x_->goneErr =
        n == 0 ? base::Error(base::ErrEOF) : base::Error("read: connection reset by peer");
    c.CancelContext();  // the client went away: the request's context ends
    c.x_->goneDone.Notify();
    return;
  }
  if (n > 0 && ServerTLSOf(*c.stream_) != nullptr && c.phase_ == Phase::kHandler) {
    reading_ = true;
    asio::co_spawn(c.ctx_, Read(c.shared_from_this()), asio::detached);
  }
}

void ClientGone::Stop(ConnImpl& c) {
  if (!waiting_) {
    return;
  }
  waiting_ = false;
  parks_ = false;
  gen_++;
  if (ServerSocket* sock = c.RawSocket()) {
    boost::system::error_code ec;
    sock->cancel(ec);
  }
}

Task<void> ClientGone::Read(std::shared_ptr<ConnImpl> self) {
  ConnImpl& c = *self;
  c.LendBuf();
  auto n = co_await c.stream_->ReadSome(std::span<char>(c.buf_ + c.end_, c.cap_ - c.end_));
  c.gone_.reading_ = false;
  if (n) {
    c.end_ += *n;
  } else {
    c.x_->goneErr = n.error();
    if (!c.IsHijacked()) {
      c.CancelContext();  // the client went away: the request's context ends
    }
  }
  c.x_->goneDone.Notify();
}

ServerSocket* ConnImpl::RawSocket() {
  if (!stream_) {
    return nullptr;
  }
  if (auto* s = NativeServerSocket(*stream_)) {
    return s;
  }
  if (auto* t = ServerTLSOf(*stream_)) {
    return &t->RawSocket();
  }
  return nullptr;
}

Task<base::Result<size_t>> BodyReader::Read(ConnImpl& c, std::span<char> out) {
  if (done_) {
    co_return base::ErrEOF;
  }
  if (out.empty()) {
    co_return 0;
  }
  Exchange& x = *c.x_;
  if (framing_.expectContinue && !sentContinue_ && !x.writer.Committed()) {
    sentContinue_ = true;
    if (auto st = co_await c.WriteOut("HTTP/1.1 100 Continue\r\n\r\n"); !st) {
      co_return st.error();
    }
  }
  size_t bodyLimit = std::max(size_t{c.cap_}, kBufSize);
  while (true) {
    if (c.Buffered() > 0) {
      if (framing_.kind == h1::Framing::Length) {
        size_t n = std::min<size_t>({c.Buffered(), out.size(), static_cast<size_t>(remaining_)});
        std::memcpy(out.data(), c.buf_ + c.start_, n);
        c.start_ += n;
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ == 0) {
          done_ = true;
          c.gone_.Start(c);
        }
        co_return n;
      }
      auto step = chunked_.Decode(c.BufView(), out);
      c.start_ += step.consumed;
      if (step.status == h1::ChunkedDecoder::Status::Error) {
        broken_ = true;
        x.closeAfter = true;
        co_return base::Error(chunked_.Error(), &kBadFraming);
      }
      if (step.status == h1::ChunkedDecoder::Status::Done) {
        h1::ParseError perr;
        http::Header trailer;
        if (!h1::ParseFieldBlock(chunked_.Trailer(), c.Cfg().limits, trailer, perr)) {
          broken_ = true;
          x.closeAfter = true;
          co_return base::Error("http: malformed trailer", &kBadFraming);
        }
        for (const auto& f : trailer.Fields()) {
          x.req.Trailer.Add(f.Key, f.Value);
        }
        done_ = true;
        c.gone_.Start(c);
        if (step.produced > 0) {
          co_return step.produced;
        }
        co_return base::ErrEOF;
      }
      if (step.produced > 0) {
        co_return step.produced;
      }
    }
    auto st = co_await c.ReadMore(bodyLimit);
    if (!st) {
      x.closeAfter = true;
      if (st.error().Is(base::ErrEOF)) {
        co_return base::ErrUnexpectedEOF;
      }
      co_return st.error();
    }
  }
}

Task<base::Result<Hijacked>> ConnImpl::DoHijack() {
  gone_.Stop(*this);
  if (gone_.Reading()) {
    if (ServerSocket* s = RawSocket()) {
      boost::system::error_code ec;
      s->cancel(ec);
    }
    co_await x_->goneDone.WaitSet();
  }
  phase_ = Phase::kHijacked;
  readDeadline_.Cancel();
  if (writeDeadline_) {
    writeDeadline_->Cancel();
  }
  Hijacked h;
  h.Buffered.assign(buf_ + start_, Buffered());
  start_ = end_ = 0;
  // The new owner has the bytes: the read buffer goes back for the connections still read here.
  if (buf_ != nullptr) {
    PutBuf(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
  }
  // The new owner holds the stream: Close reaches it through this link, which it clears.
  if (auto* live = dynamic_cast<LiveStream*>(stream_.get())) {
    life_ = std::make_shared<StreamLife>();
    live->Link(life_);
  }
  h.Conn = std::move(stream_);
  h.Identity = shared_from_this();
  ConnHook::unlink();
  srv_->tracked.Add(-1);
  SetState(ConnState::Hijacked);
  co_return h;
}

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
  WriteDeadline().After(std::chrono::seconds(5));
  (void)co_await WriteOut(msg);
}

Task<void> BodyReader::Drain(ConnImpl& c) {
  Exchange& x = *c.x_;
  if (done_ || x.closeAfter) {
    co_return;
  }
  if (framing_.expectContinue && !sentContinue_) {
    // The client still waits for "100 Continue" before it sends the body, which nobody asked
    // for: answer without it and end the connection instead of reading a body never sent.
    x.closeAfter = true;
    co_return;
  }
  if (framing_.kind == h1::Framing::Length &&
      remaining_ > static_cast<int64_t>(kMaxPostHandlerReadBytes)) {
    x.closeAfter = true;
    co_return;
  }
  char sink[8192];
  size_t total = 0;
  while (!done_) {
    auto n = co_await Read(c, sink);
    if (!n) {
      if (!n.error().Is(base::ErrEOF)) {
        x.closeAfter = true;
      }
      co_return;
    }
    total += *n;
    if (total > kMaxPostHandlerReadBytes) {
      x.closeAfter = true;
      co_return;
    }
  }
}

// Between two requests: the connection goes idle and waits for the next request's first bytes.
// With nothing buffered it holds no read buffer and no header map while it waits, only a read
// or a wait for readability on its socket, and no coroutine.
ConnImpl::Next ConnImpl::NextNow() {
  const Config& cfg = Cfg();
  EndRequestContext();
  phase_ = Phase::kIdle;
  SetState(ConnState::Idle);
  if (Shutting() || !KeepAlives()) {
    gone_.Stop(*this);
    return Next::kEnd;
  }
  if (cfg.idleTimeout.count() > 0) {
    readDeadline_.After(cfg.idleTimeout);
  } else {
    readDeadline_.Cancel();  // no time-out between requests: no timer waits either
  }
  if (Buffered() > 0) {
    gone_.Stop(*this);
    return Next::kRequest;
  }
  if (gone_.Waiting()) {
    // The read that watched the client during the handler is still pending (a plain
    // connection keeps it past the answer): the connection parks on it at once. The answer
    // went out at the end of the loop's round (loop_round.h), so a client's next request
    // cannot be here before the next round anyway, and a turn of the loop taken to wait for it
    // would cost every request a post and a resumption.
    ReleaseIdle();
    DropUnobservedContext();
    gone_.ParkOnWait();
    return Next::kParked;
  }
  gone_.Stop(*this);
  if (gone_.Reading() || x_->goneDone.IsSet()) {
    return Next::kGoneRead;  // the background read may already be on it
  }
  ReleaseIdle();
  if (!PendingInTLS()) {
    if (RawSocket() == nullptr) {
      return Next::kEnd;
    }
    DropUnobservedContext();
    return Next::kPark;
  }
  return Next::kTLSPending;
}

Task<ConnImpl::Next> ConnImpl::AwaitNext(Next now) {
  if (now == Next::kGoneRead) {
    co_await x_->goneDone.WaitSet();
    co_return !x_->goneErr && Buffered() > 0 ? Next::kRequest : Next::kEnd;
  }
  auto rd = co_await ReadMore(Cfg().limits.maxHeaderBytes + 4096);
  co_return rd ? Next::kRequest : Next::kEnd;
}

Task<void> ConnImpl::Serve(std::shared_ptr<ConnImpl> self, bool first) {
  Parked hold(std::move(self));
  // Plain statements around each co_await: g++ 12 mishandles them inside conditions.
  while (true) {
    bool again = co_await ServeOne(first);
    if (!again) {
      break;
    }
    first = false;
    Next next = NextNow();
    if (next == Next::kGoneRead || next == Next::kTLSPending) {
      next = co_await AwaitNext(next);
    }
    if (next == Next::kEnd) {
      break;
    }
    if (next == Next::kPark || next == Next::kParked) {
      if (next == Next::kPark) {
        Park();
      }
      (void)hold.Take();  // the wait holds the connection now
      co_return;
    }
  }
  if (OwesCloseNotify()) {
    co_await CloseNotify();
  }
  Finish();
}

// The idle connection waits for its next request with no coroutine: a plain one reads the
// request's first bytes when they come (into a buffer lent only then), over TLS the served
// coroutine reads them once the socket is readable.
void ConnImpl::Park() {
  ServerSocket& sock = *RawSocket();
  if (NativeServerSocket(*stream_) != nullptr) {
    AsyncReadLazily(sock, LazyBuffer{this},
                    asio::bind_allocator(base::CachedAllocator<void>(),
                                         [p = Parked(shared_from_this())](
                                             boost::system::error_code ec, size_t) mutable {
                                           Unpark(p.Take(), ec);
                                         }));
    return;
  }
  sock.async_wait(
      ServerSocket::wait_read,
      asio::bind_allocator(base::CachedAllocator<void>(),
                           [p = Parked(shared_from_this())](boost::system::error_code ec) mutable {
                             Unpark(p.Take(), ec);
                           }));
}

void ConnImpl::Unpark(std::shared_ptr<ConnImpl> c, boost::system::error_code ec) {
  asio::io_context& ctx = c->ctx_;
  if (!ec && c->RawSocket() != nullptr) {
    if (NativeServerSocket(*c->stream_) == nullptr || c->Buffered() > 0) {
      asio::co_spawn(ctx, c->Serve(c, false), asio::detached);
      return;
    }
    c->ReleaseIdle();
    c->Park();
    return;
  }
  asio::co_spawn(ctx, c->End(c), asio::detached);
}

Task<void> ConnImpl::End(std::shared_ptr<ConnImpl> self) {
  Parked hold(std::move(self));
  if (OwesCloseNotify()) {
    co_await CloseNotify();
  }
  Finish();
}

namespace {

// A worker's spare request records. Records hold no I/O objects, so any thread's do.
constexpr size_t kSpareExchanges = 256;
thread_local std::vector<std::unique_ptr<Exchange>> spareExchanges;

}  // namespace

ConnImpl::~ConnImpl() {
  if (buf_) {
    PutBuf(buf_, cap_);
  }
}

Exchange& ConnImpl::TakeExchange() {
  if (!x_) {
    if (spareExchanges.empty()) {
      x_ = std::make_unique<Exchange>(*this);
    } else {
      x_ = std::move(spareExchanges.back());
      spareExchanges.pop_back();
      x_->writer.Bind(*this);
    }
  }
  return *x_;
}

namespace {

// What every request's context of a connection carries: its server, its identity and the
// address it was accepted on, in one node.
class ConnValues final : public base::ContextBundle {
 public:
  ConnValues(Server* server, ConnPtr conn, const std::string& local)
      : server_(server), conn_(std::move(conn)), local_(local) {
    Put(ServerContextKey, server_);
    Put(ConnContextKey, conn_);
    Put(LocalAddrContextKey, local_);
  }

 private:
  Server* const server_;
  const ConnPtr conn_;
  const std::string local_;
};

}  // namespace

void ConnImpl::NewContext() {
  auto [cctx, cancel] = base::WithCanceler(base::Background());
  cancel_ = std::move(cancel);
  ctx_ctx_ = base::WithBundle(
      cctx, base::MakeCachedShared<ConnValues>(srv_->owner, shared_from_this(), local_));
}

void ConnImpl::EndContext() {
  base::Canceler cancel = std::move(cancel_);
  cancel_ = base::Canceler();
  cancel.Cancel();
  ctx_ctx_ = base::Context();
}

void ConnImpl::EndRequestContext() {
  if (x_) {
    x_->req.SetContext(base::Context());
  }
  if (cancel_ && !cancel_.Unobserved(ctx_ctx_)) {
    EndContext();
  }
}

void ConnImpl::DropUnobservedContext() {
  cancel_ = base::Canceler();
  ctx_ctx_ = base::Context();
}

void ConnImpl::DropContexts() {
  ctx_ctx_ = base::Context();
  if (x_) {
    x_->req.SetContext(base::Context());
  }
}

void ConnImpl::LendBuf() {
  if (buf_ == nullptr) {
    buf_ = GetBuf();
    cap_ = kBufSize;
    start_ = end_ = 0;
  }
}

void ConnImpl::ReturnBuf() {
  if (buf_ != nullptr) {
    PutBuf(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
  }
  start_ = end_ = 0;
}

void ConnImpl::ReleaseIdle() {
  ReturnBuf();
  if (!x_) {
    return;
  }
  // The record keeps nothing of this connection: no maps, no request line, no context, no
  // body (a layer may still hold the old one, detached).
  Exchange& x = *x_;
  x.req.Header = http::Header();
  x.req.Trailer = http::Header();
  x.req.RestoreLine(nullptr);
  x.req.SetContext(base::Context());
  x.req.Body = NoBody();
  x.req.TLS = nullptr;
  if (x.body && x.body.use_count() > 1) {
    x.body.reset();
  }
  x.goneErr.reset();
  x.goneDone.Reset();
  x.writer.ReleaseIdle();
  if (spareExchanges.size() < kSpareExchanges) {
    spareExchanges.push_back(std::move(x_));
  } else {
    x_.reset();
  }
}

bool ConnImpl::PendingInTLS() {
  ServerTLSStream* t = stream_ ? ServerTLSOf(*stream_) : nullptr;
  return t != nullptr && SSL_pending(t->Native()) > 0;
}

// Reads and serves one request. False when the connection should end.
Task<bool> ConnImpl::ServeOne(bool first) {
  const Config& cfg = Cfg();
  TakeExchange().goneDone.Reset();
  if (!cancel_) {
    NewContext();
  }
  phase_ = Phase::kHead;
  auto headerStart = Clock::now();
  if (cfg.HeaderTimeout().count() > 0) {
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
    auto st = h1::ParseRequestHead(BufView(), cfg.limits, x_->head, perr, scanned);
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
  x_->req.Header.Renew();
  x_->req.Trailer.Renew();
  x_->req.Body = NoBody();
  x_->req.TLS = tls_;
  x_->req.RemoteAddr = remote_;
  x_->req.SetContext(ctx_ctx_);
  h1::Framing framing;
  if (!h1::BuildRequest(x_->head, x_->req, framing, perr)) {
    co_await WriteError(perr);
    co_return false;
  }
  start_ += x_->head.length;
  x_->reader.Begin(framing);
  x_->closeAfter = false;
  x_->aborted = false;
  bool bodyDone = x_->reader.Done();
  if (bodyDone && Buffered() == 0) {
    // Nothing more to parse until the next request: the handler runs without a read buffer
    // (a client reading a large answer slowly holds none).
    ReturnBuf();
  }
  if (cfg.readTimeout.count() > 0) {
    readDeadline_.Set(headerStart + cfg.readTimeout);
  } else {
    readDeadline_.Clear();
  }
  if (cfg.writeTimeout.count() > 0) {
    WriteDeadline().After(cfg.writeTimeout);
  } else if (writeDeadline_) {
    writeDeadline_->Clear();
  }
  if (!bodyDone) {
    if (!x_->body || x_->body.use_count() > 1) {
      x_->body = std::make_shared<ConnBody>(this);
    } else {
      x_->body->Attach(this);
    }
    x_->req.Body = x_->body;
  }
  x_->writer.Reset();
  // Requests without a body can notice the client going away while the handler waits.
  served_++;
  phase_ = Phase::kHandler;
  gone_.Arm(*this);
  try {
    co_await cfg.handler->ServeHTTP(x_->writer, x_->req);
  } catch (const std::exception& e) {
    if (!IsHijacked()) {
      phase_ = Phase::kAnswered;
    }
    gone_.Stop(*this);
    srv_->Log(base::Sprintf("http: panic serving %s: %s", remote_, e.what()));
    if (x_->body) {
      x_->body->Detach();
    }
    co_return false;
  }
  if (IsHijacked()) {
    gone_.Stop(*this);
    if (x_->body) {
      x_->body->Detach();
    }
    co_return false;
  }
  phase_ = Phase::kAnswered;
  if (x_->aborted || !stream_ || NativeServerSocket(*stream_) == nullptr) {
    gone_.Stop(*this);  // else the wait goes on: the connection parks on it when it goes idle
  }
  if (x_->body) {
    x_->body->Detach();
  }
  if (x_->aborted) {
    co_return false;
  }
  if (!x_->reader.Done()) {
    co_await x_->reader.Drain(*this);
  }
  if (x_->reader.Broken()) {
    // Nothing read after the broken framing is trusted, and no answer built on the body goes
    // out: 400 if the handler's answer has not started, else the connection just ends.
    if (!x_->writer.Committed()) {
      x_->writer.Discard();
      h1::ParseError bad{400, ""};  // named: g++ 12 frees temporaries of a co_await twice
      co_await WriteError(bad);
    }
    gone_.Stop(*this);
    co_return false;
  }
  x_->writer.Complete();
  base::Status st;
  if (x_->writer.HasOut()) {
    // The answer goes out with the other writes of this round of the loop.
    co_await RoundEnd();
    st = co_await x_->writer.FlushOut();
  }
  if (writeDeadline_) {
    writeDeadline_->Clear();
  }
  if (!st || x_->closeAfter) {
    gone_.Stop(*this);
    if (st && !x_->reader.Done()) {
      // The request's body is left unread, so the close resets the connection: the half-close
      // ends the stream after the answer first, for a client that reads it before the reset
      // comes (Go's closeWrite). With the request read whole, the close alone does that.
      if (auto* s = NativeServerSocket(*stream_)) {
        boost::system::error_code ec;
        s->shutdown(ServerSocket::shutdown_send, ec);
      }
    }
    co_return false;
  }
  co_return true;
}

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
  env.errorLog = &cfg.errorLog;
  env.deadlines = &readDeadline_.Queue();
  env.owner = srv_;
  readDeadline_.Cancel();
  if (writeDeadline_) {
    writeDeadline_->Cancel();
  }
  (void)co_await internal::ServeH2(std::move(env), s, {},
                                   [this](internal::H2Session* h) { h2_ = h; });
}

void ConnImpl::Finish() {
  readDeadline_.Cancel();
  if (writeDeadline_) {
    writeDeadline_->Cancel();
  }
  if (IsHijacked()) {
    // The handler that took the connection over returned: its request record is done with
    // (an h2c connection then holds none while it serves HTTP/2).
    ReleaseIdle();
    return;
  }
  CloseNow();
  phase_ = Phase::kClosed;
  ConnHook::unlink();
  srv_->tracked.Add(-1);
  CancelContext();
  SetState(ConnState::Closed);
  // Both hold the connection itself (ConnContextKey): keeping them would keep it forever.
  DropContexts();
  // The request record, with its warm buffers, serves the worker's next connection.
  ReleaseIdle();
}

void ConnImpl::Start() {
  Opened opened = OpenNow();
  if (opened == Opened::kWaits) {
    asio::co_spawn(ctx_, Run(), asio::detached);
    return;
  }
  open_.reset();
  if (opened == Opened::kHTTP1) {
    LendBuf();
    asio::co_spawn(ctx_, Serve(shared_from_this(), true), asio::detached);
    return;
  }
  Finish();
}

Task<void> ConnImpl::Run() {
  auto self = shared_from_this();
  // The contexts name the connection (ConnContextKey): they are dropped when this frame goes,
  // whether Finish ran or not (hijacked, or a stopping worker destroying the frame unresumed),
  // unless the connection was parked idle, which then holds them.
  struct DropContexts {
    ConnImpl& c;
    bool parked = false;
    ~DropContexts() {
      if (!parked) {
        c.DropContexts();
      }
    }
  } dropContexts{*this};
  Opened opened = co_await Open();
  open_.reset();
  if (opened == Opened::kHTTP1) {
    LendBuf();
    dropContexts.parked = true;  // the serving coroutine holds them from here on
    Task<void> serve = Serve(std::move(self), true);
    co_await std::move(serve);
    co_return;
  }
  if (opened != Opened::kFailed && OwesCloseNotify()) {
    co_await CloseNotify();
  }
  Finish();
}

// From accept to the first HTTP/1.1 request: the listener's preamble, the TLS handshake, and
// HTTP/2 when the handshake chose it. A plain connection without a preamble is open at once;
// the others go on in Open on a coroutine of their own (Run), whose frame stays for the
// connection's life: Open's goes once the connection is open.
ConnImpl::Opened ConnImpl::OpenNow() {
  const Config& cfg = Cfg();
  srv_->conns[worker_].push_back(*this);
  srv_->tracked.Add(1);
  if (local_.empty()) {
    boost::system::error_code ec;
    auto l = open_->sock.local_endpoint(ec);
    if (!ec) {
      local_ = EndpointText(l);
    }
  }
  SetState(ConnState::New);
  if (Shutting()) {
    return Opened::kFailed;
  }
  NewContext();

  readDeadline_.After(cfg.HeaderTimeout());
  Opening& o = *open_;
  o.preamble = o.listener->Prepare(*this);
  if (o.preamble || cfg.tls) {
    return Opened::kWaits;
  }
  stream_ = NewTCPStream(std::move(o.sock), local_, std::move(o.peerText));
  return Opened::kHTTP1;
}

Task<ConnImpl::Opened> ConnImpl::Open() {
  const Config& cfg = Cfg();
  Opening& o = *open_;
  if (o.preamble) {
    auto st = co_await std::move(*o.preamble);
    o.preamble.reset();
    if (!st) {
      srv_->Log(base::Sprintf("http: connection preamble from %s: %v", o.peerText, st.error()));
      co_return Opened::kFailed;
    }
  }
  if (o.consume > 0) {
    std::vector<char> skip(o.consume);
    auto [ec, n] = co_await asio::async_read(o.sock, asio::buffer(skip), as_tuple(use_awaitable));
    if (ec) {
      co_return Opened::kFailed;
    }
  }
  if (cfg.tls) {
    auto tls = std::make_unique<ServerTLSStream>(
        std::move(o.sock), cfg.tls->native().ctx.native_handle(), local_, std::move(o.peerText));
    internal::HandshakeInfo hi;
    hi.localAddr = local_;
    hi.remoteAddr = remote_;
    hi.allowH2 = cfg.enableHTTP2;
    ServerTLSStream* raw = tls.get();
    SSL_set_ex_data(raw->Native(), internal::HandshakeInfoIndex(), &hi);
    stream_ = std::move(tls);
    auto hs = co_await raw->Handshake();
    SSL_set_ex_data(raw->Native(), internal::HandshakeInfoIndex(), nullptr);
    if (!hs) {
      std::string why = hi.error.empty() ? hs.error().Message() : hi.error;
      srv_->Log(base::Sprintf("http: TLS handshake error from %s: %s", remote_, why));
      co_return Opened::kFailed;
    }
    tls_ = internal::TLSStateOf(raw->Native());
    if (tls_->NegotiatedProtocol == "h2" && cfg.enableHTTP2) {
      co_await ServeH2(*stream_);
      co_return Opened::kEnded;
    }
    if (!tls_->NegotiatedProtocol.empty() && tls_->NegotiatedProtocol != "http/1.1" &&
        tls_->NegotiatedProtocol != "http/1.0") {
      co_return Opened::kEnded;  // "acme-tls/1" and the like: the handshake was the whole exchange
    }
  } else {
    stream_ = NewTCPStream(std::move(o.sock), local_, std::move(o.peerText));
  }
  co_return Opened::kHTTP1;
}

// A TLS connection the server ends gets a close_notify alert first (RFC 8446 section 6.1), as
// Go's server sends one: without it clients see a truncated stream, and OpenSSL clients then
// drop the session instead of resuming it. The client's own alert is not waited for.
bool ConnImpl::OwesCloseNotify() {
  // An aborted answer must not look complete: no close_notify after it.
  ServerTLSStream* t = stream_ && !IsHijacked() && !Aborted() ? ServerTLSOf(*stream_) : nullptr;
  return t != nullptr && t->RawSocket().is_open();
}

Task<void> ConnImpl::CloseNotify() {
  if (!OwesCloseNotify()) {
    co_return;
  }
  ServerTLSStream* t = ServerTLSOf(*stream_);
  SSL* ssl = t->Native();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  WriteDeadline().After(std::chrono::seconds(5));
  co_await t->Shutdown();
}

}  // namespace http::internal
