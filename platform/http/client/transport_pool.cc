// The transport's connection pools: idle HTTP/1.1 connections and HTTP/2 connections per host,
// one pool per transport and executor, swept when idle connections expire; and the pooled
// connection's passage from one exchange to the next.
#include <algorithm>
#include <boost/asio/bind_allocator.hpp>

#include "platform/base/block_cache.h"
#include "platform/http/client/internal/transport_conn.h"
#include "platform/http/core/native.h"
#include "platform/http/core/readable.h"

namespace http::transport_internal {

// --- the pooled connection --------------------------------------------------------------------

// What a plain connection's lazy reads put the server's bytes into: the read buffer, taken once
// they have come and given back when a try finds nothing, at most `most` bytes at a time. The
// read runs only while the connection's socket is open, so the connection outlives it.
struct ReadBuffer {
  PersistConn* c;
  size_t most;
  asio::mutable_buffer Take() const {
    c->TakeBuf();
    c->Compact();
    return {c->rbuf.get() + c->rend, std::min(c->rcap - c->rend, most)};
  }
  void Got(size_t n) const {
    c->rend += n;
    c->x.bytesRead += n;
  }
  void GiveBack() const { c->ReleaseIfEmpty(); }
};

Task<base::Result<size_t>> PersistConn::Fill(size_t limit, size_t most) {
  if (!rbuf) {
    if (TCPSocket* sock = NativeTCPSocket(*stream); sock != nullptr && sock->is_open()) {
      // A connection waiting for its answer holds no buffer: it is taken once the server's
      // bytes have come (the reactor's own readiness, so no wait or empty read of our own).
      auto [ec, n] =
          co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code, size_t)>(
              [sock, src = ReadBuffer{this, most}](auto h) {
                AsyncReadLazily(*sock, src, std::move(h));
              },
              kTuple);
      if (ec == asio::error::eof) {
        co_return base::ErrEOF;
      }
      if (ec) {
        co_return NetOpError("read", stream->LocalAddr(), stream->RemoteAddr(), ec);
      }
      co_return n;
    }
    TakeBuf();
  }
  Compact();
  if (rend == rcap) {
    if (rcap >= limit) {
      co_return size_t(0);
    }
    size_t ncap = std::min(limit, rcap * 2);
    auto n = std::make_unique<char[]>(ncap);
    std::memcpy(n.get(), rbuf.get(), rend);
    size_t had = rend;
    ReturnBuf();
    rbuf = std::move(n);
    rcap = ncap;
    rend = had;
  }
  auto n = co_await stream->ReadSome(std::span(rbuf.get() + rend, std::min(rcap - rend, most)));
  if (n) {
    rend += *n;
    x.bytesRead += *n;
  }
  co_return n;
}

void PersistConn::RequestWritten(bool ok) {
  if (!ok) {
    x.reusable = false;
  }
  switch (state) {
    case ConnState::kWriting:
      state = ConnState::kReading;
      if (ok && !x.headReceived && x.responseHeaderTimeout > base::Duration::zero()) {
        wd->Arm(x.responseHeaderTimeout, NetTimeout("net/http: timeout awaiting response headers"));
      }
      return;
    case ConnState::kDone:
      wd->Disarm();
      if (!x.reusable) {
        Close();
      } else {
        ToPool();
      }
      return;
    default:
      return;  // broken meanwhile
  }
}

void PersistConn::AnswerDone() {
  // An idle connection holds no maps of the finished answer.
  parser.reset();
  wd->Unwatch();
  wd->Disarm();
  wd->SetCanceler([this] { Close(); });
  // Bytes past the answer are no answer to anything: the connection cannot carry another
  // exchange (they would be read as its answer).
  if (state == ConnState::kBroken || !x.reusable || Buffered() > 0) {
    Close();
    return;
  }
  if (state == ConnState::kWriting) {
    // The server answered before it read the whole request: wait a moment for the writer.
    state = ConnState::kDone;
    wd->Arm(kWriteWaitBeforeReuse, base::Error("http: request write did not finish"));
    return;
  }
  ToPool();
}

void PersistConn::ToPool() {
  state = ConnState::kIdle;
  ReleaseIfEmpty();
  if (auto p = pool.lock()) {
    p->Put(shared_from_this());
  } else {
    Close();
  }
}

// --- pools ----------------------------------------------------------------------------------

HostPool* Pool::Find(std::string_view key) {
  if (last_ != nullptr && key == lastKey_) {
    return last_;
  }
  auto it = hosts_.find(key);
  if (it == hosts_.end()) {
    return nullptr;
  }
  last_ = &it->second;
  lastKey_.assign(key);
  return last_;
}

std::shared_ptr<PersistConn> Pool::GetIdle(std::string_view key) {
  HostPool* hp = Find(key);
  if (hp == nullptr) {
    return nullptr;
  }
  auto& idle = hp->idle;
  auto now = SteadyClock::now();
  while (!idle.empty()) {
    std::shared_ptr<PersistConn> pc = std::move(idle.back());
    idle.pop_back();
    if (pc->Broken() || Expired(pc->idleSince, now) ||
        (now - pc->idleSince >= kPeekAfterIdle && !pc->StillUsable())) {
      pc->Close();
      continue;
    }
    if (!pc->KeepsWatch()) {
      pc->Unwatch();
    }
    return pc;
  }
  return nullptr;
}

void Pool::Put(const std::shared_ptr<PersistConn>& pc) {
  if (closed_ || pc->Broken() || shared_->opts.DisableKeepAlives) {
    pc->Close();
    return;
  }
  HostPool& hp = Host(pc->key);
  if (hp.idle.size() >= shared_->maxIdle) {
    pc->Close();
    return;
  }
  pc->idleSince = SteadyClock::now();
  hp.idle.push_back(pc);
  pc->Watch();
  ArmSweep();
}

namespace {

TCPSocket* RawSocketOf(Stream& s) {
  if (TCPSocket* t = NativeTCPSocket(s)) {
    return t;
  }
  if (TLSSocket* t = NativeTLSStream(s)) {
    return &t->next_layer();
  }
  return nullptr;
}

}  // namespace

// What a TLS connection's watch reads: a byte nobody asked for ends the connection anyway.
struct OneByte {
  char c = 0;
  asio::mutable_buffer Take() { return {&c, 1}; }
  void Got(size_t) {}
  void GiveBack() {}
};

// What a plain connection's watch reads into: the read buffer, lent once bytes come, as much as
// a head's read takes.
struct WatchBuffer : ReadBuffer {
  explicit WatchBuffer(PersistConn* pc) : ReadBuffer{pc, kHeadRead} {}
  void Got(size_t n) const {
    ReadBuffer::Got(n);
    c->x.watchBytes = n;
  }
};

// The end of the watch read. A read destroyed unfinished (its loop going away) takes the
// exchange waiting on it along, as a pending read of the exchange's own would. Its destructor
// runs inside the read's completion on every keep-alive exchange: it is kept inline there,
// whatever else this unit holds (out of line it cost the exchange about 60 instructions).
class WatchDone {
 public:
  WatchDone(std::weak_ptr<PersistConn> c, uint32_t gen) : c_(std::move(c)), gen_(gen) {}
  WatchDone(WatchDone&& o) noexcept
      : c_(std::move(o.c_)), gen_(o.gen_), armed_(std::exchange(o.armed_, false)) {}
  WatchDone& operator=(WatchDone&&) = delete;
  [[gnu::always_inline]] ~WatchDone() {
    if (std::shared_ptr<PersistConn> pc = armed_ ? Mine() : nullptr) {
      pc->watching = false;
      auto waiter = std::move(pc->answerWaiter);
      pc->answerWaiter.reset();
    }
  }
  void operator()(boost::system::error_code ec, size_t) {
    armed_ = false;
    if (std::shared_ptr<PersistConn> pc = Mine()) {
      pc->watching = false;
      pc->WatchEnded(ec);
    }
  }

 private:
  // The connection, unless it is gone or this read was stopped.
  std::shared_ptr<PersistConn> Mine() const {
    std::shared_ptr<PersistConn> pc = c_.lock();
    return pc && gen_ == pc->watchGen && pc->watching ? pc : nullptr;
  }

  std::weak_ptr<PersistConn> c_;
  uint32_t gen_;
  bool armed_ = true;
};

void PersistConn::Watch() {
  TCPSocket* sock = stream ? RawSocketOf(*stream) : nullptr;
  if (sock == nullptr || watching) {
    return;
  }
  watching = true;
  auto done =
      asio::bind_allocator(base::CachedAllocator<void>(), WatchDone(weak_from_this(), watchGen));
  if (NativeTCPSocket(*stream) != nullptr) {
    AsyncReadLazily(*sock, WatchBuffer{this}, std::move(done));
  } else {
    AsyncReadLazily(*sock, OneByte{}, std::move(done));
  }
}

void PersistConn::WatchEnded(boost::system::error_code ec) {
  if (answerWaiter) {
    x.watchEnd = ec;
    auto h = std::move(*answerWaiter);
    answerWaiter.reset();
    h.launch();  // the exchange goes on from this handler
    return;
  }
  if (x.requestSent && state != ConnState::kIdle && state != ConnState::kBroken) {
    x.watchEnd = ec;  // the answer came before the exchange asked for it
    return;
  }
  if (ec != asio::error::operation_aborted) {
    // The server's end, or bytes it was not asked for: the pool drops the connection when it
    // comes to it.
    Close();
  }
}

bool PersistConn::KeepsWatch() const {
  return watching && stream && NativeTCPSocket(*stream) != nullptr;
}

base::Result<size_t> PersistConn::WatchRead() {
  boost::system::error_code ec = x.watchEnd.value_or(boost::system::error_code());
  x.watchEnd.reset();
  if (!ec) {
    return x.watchBytes;
  }
  if (ec == asio::error::eof) {
    return base::ErrEOF;
  }
  return client_internal::NetOpError("read", stream ? stream->LocalAddr() : std::string(),
                                     stream ? stream->RemoteAddr() : remoteAddr, ec);
}

void PersistConn::Unwatch() {
  if (!watching) {
    return;
  }
  watching = false;
  watchGen++;
  if (TCPSocket* sock = stream ? RawSocketOf(*stream) : nullptr) {
    boost::system::error_code ec;
    sock->cancel(ec);
  }
}

std::shared_ptr<H2Conn> Pool::FindH2(std::string_view key) {
  HostPool* hp = Find(key);
  if (hp == nullptr) {
    return nullptr;
  }
  auto& list = hp->h2;
  std::erase_if(list, [](const std::shared_ptr<H2Conn>& c) { return c->Closed(); });
  for (auto& c : list) {
    if (c->CanTakeNewRequest()) {
      return c;
    }
  }
  return nullptr;
}

void Pool::AddH2(std::string_view key, std::shared_ptr<H2Conn> c) {
  if (closed_) {
    c->Close();
    return;
  }
  Host(key).h2.push_back(std::move(c));
  ArmSweep();
}

HostPool& Pool::Host(std::string_view key) {
  if (HostPool* hp = Find(key)) {
    return *hp;
  }
  last_ = &hosts_.emplace(std::string(key), HostPool{}).first->second;
  lastKey_.assign(key);
  return *last_;
}

void Pool::CloseIdle() {
  for (auto& [key, hp] : hosts_) {
    for (auto& pc : hp.idle) {
      pc->Close();
    }
    hp.idle.clear();
    std::erase_if(hp.h2, [](const std::shared_ptr<H2Conn>& c) {
      if (c->ActiveStreams() == 0) {
        c->Close();
        return true;
      }
      return c->Closed();
    });
  }
}

void Pool::Shutdown() {
  closed_ = true;
  CloseIdle();
  for (auto& [key, hp] : hosts_) {
    for (auto& c : hp.h2) {
      c->Close();
    }
    hp.h2.clear();
  }
  sweep_.cancel();
}

bool Pool::Expired(SteadyClock::time_point since, SteadyClock::time_point now) const {
  auto t = shared_->opts.IdleConnTimeout;
  return t > base::Duration::zero() && now - since >= t;
}

void Pool::ArmSweep() {
  auto t = shared_->opts.IdleConnTimeout;
  if (sweepArmed_ || t <= base::Duration::zero()) {
    return;
  }
  sweepArmed_ = true;
  sweep_.expires_after(t);
  sweep_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (auto self = w.lock()) {
      self->sweepArmed_ = false;
      if (!ec) {
        self->Sweep();
      }
    }
  });
}

void Pool::Sweep() {
  auto now = SteadyClock::now();
  bool any = false;
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    auto& hp = it->second;
    size_t expired = 0;
    while (expired < hp.idle.size() && Expired(hp.idle[expired]->idleSince, now)) {
      hp.idle[expired]->Close();
      expired++;
    }
    hp.idle.erase(hp.idle.begin(), hp.idle.begin() + long(expired));
    std::erase_if(hp.h2, [&](const std::shared_ptr<H2Conn>& c) {
      if (c->Closed()) {
        return true;
      }
      if (c->ActiveStreams() == 0 && Expired(c->IdleSince(), now)) {
        c->Close();
        return true;
      }
      return false;
    });
    any = any || !hp.idle.empty() || !hp.h2.empty();
    if (hp.idle.empty() && hp.h2.empty() && !hp.h2Dialing) {
      if (&hp == last_) {
        last_ = nullptr;
      }
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
  if (any && !closed_) {
    // The oldest survivor expires within one more period.
    ArmSweep();
  }
}

// --- the service of one execution context -----------------------------------------------------

std::atomic<uint64_t> gPoolEpoch{1};

PoolService::PoolService(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), link_(std::make_shared<Link>()) {
  link_->svc = this;
}

Pool* PoolService::Find(uint64_t transportID) {
  auto it = pools_.find(transportID);
  return it == pools_.end() ? nullptr : it->second.get();
}

Pool* PoolService::Create(uint64_t transportID, std::shared_ptr<const Transport::Shared> shared,
                          const Executor& ex) {
  {
    std::lock_guard lock(link_->mu);
    if (!link_->ex) {
      link_->ex = ex;
    }
  }
  auto p = std::make_shared<Pool>(std::move(shared), ex);
  Pool* raw = p.get();
  pools_[transportID] = std::move(p);
  return raw;
}

void PoolService::Remove(uint64_t transportID) {
  auto it = pools_.find(transportID);
  if (it != pools_.end()) {
    it->second->Shutdown();
    pools_.erase(it);
  }
}

void PoolService::CloseIdle(uint64_t transportID) {
  if (Pool* p = Find(transportID)) {
    p->CloseIdle();
  }
}

void PoolService::shutdown() {
  {
    std::lock_guard lock(link_->mu);
    link_->svc = nullptr;
  }
  for (auto& [tid, p] : pools_) {
    p->Shutdown();
  }
  pools_.clear();
  gPoolEpoch.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace http::transport_internal
