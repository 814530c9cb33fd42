// The server's worker runtime: worker threads, deadlines, read buffers.
#include "platform/http/server/server_worker.h"

#include <cstring>

#include "platform/base/net.h"
#include "platform/base/timer.h"
#include "platform/http/core/handoff.h"

namespace http::internal {

WorkerPool::WorkerPool(int n) {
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

WorkerPool::~WorkerPool() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) {
      w->thread.join();
    }
  }
  // The loops go with the workers: the answers still on their way from other pools land first.
  WaitForHandOffs();
}

WorkerPool& DefaultPool() {
  static WorkerPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

void Deadline::Arm(Clock::time_point t) {
  if (is_linked()) {
    q_->Unlink(*this);
  }
  armed_ = t;
  q_->Link(*this);
}

void Deadline::Cancel() {
  due_ = Clock::time_point::max();
  if (is_linked()) {
    q_->Unlink(*this);
  }
  armed_ = Clock::time_point::max();
}

void DeadlineQueue::Link(Deadline& d) {
  set_.insert(d);
  if (d.armed_ < waitingFor_) {
    Wait(d.armed_);
  }
}

void DeadlineQueue::Wait(Deadline::Clock::time_point t) {
  waitingFor_ = t;
  timer_.expires_at(t);  // ends the wait for a later time, which then does nothing
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) {
      waitingFor_ = Deadline::Clock::time_point::max();
      Expire();
    }
  });
}

// A deadline that comes due and still holds its time fires; one moved later links again at its
// new time. The first one is taken afresh each time: an expiry may cancel or move others.
void DeadlineQueue::Expire() {
  auto now = Deadline::Clock::now();
  while (!set_.empty() && set_.begin()->armed_ <= now) {
    Deadline& d = *set_.begin();
    set_.erase(set_.begin());
    d.armed_ = Deadline::Clock::time_point::max();
    if (d.due_ == Deadline::Clock::time_point::max()) {
      continue;
    }
    if (d.due_ <= now) {
      d.due_ = Deadline::Clock::time_point::max();
      d.onExpire_(d.arg_);
    } else {
      d.armed_ = d.due_;
      set_.insert(d);
    }
  }
  if (!set_.empty() && set_.begin()->armed_ < waitingFor_) {
    Wait(set_.begin()->armed_);
  }
}

void PutBuf(char* b, size_t cap) {
  if (cap == kBufSize) {
    GiveBlock(b);
    return;
  }
  delete[] b;
}

namespace {

// The address's text into `out` (base::net::kMaxIPText bytes), an IPv4-mapped one as IPv4; none
// for a scoped IPv6 address, whose zone name the C library finds.
std::optional<size_t> FormatAddr(const boost::asio::ip::address& a, char* out) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return base::net::FormatIPv4(b.data(), out);
  }
  const auto v6 = a.to_v6();
  if (v6.scope_id() != 0) {
    return std::nullopt;
  }
  auto b = v6.to_bytes();
  if (v6.is_v4_mapped()) {
    return base::net::FormatIPv4(b.data() + 12, out);
  }
  return base::net::FormatIPv6(b.data(), out);
}

}  // namespace

std::string AddrText(const boost::asio::ip::address& a) {
  char text[base::net::kMaxIPText];
  if (auto n = FormatAddr(a, text)) {
    return std::string(text, *n);
  }
  return a.to_string();
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& e) {
  // "[" address "]:" port
  char text[1 + base::net::kMaxIPText + 2 + 5];
  auto n = FormatAddr(e.address(), text + 1);
  if (!n) {
    NetAddr a;
    a.IP = e.address().to_string();
    a.Port = e.port();
    return a.String();
  }
  char* p = text + 1 + *n;
  char* begin = text + 1;
  if (std::memchr(begin, ':', *n) != nullptr) {
    *--begin = '[';
    *p++ = ']';
  }
  *p++ = ':';
  p += base::net::FormatPort(e.port(), p);
  return std::string(begin, p);
}

}  // namespace http::internal
