// The server's worker runtime, shared by its units (server.cc, server_conn.cc,
// server_h1_writer.cc): one io_context per worker thread, the lazily re-armed deadline of a
// connection, and the per-worker read buffers. Not part of the room's API; pulls in Asio.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/duration.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/request.h"
#include "platform/http/core/wake.h"

namespace http::internal {

class DeadlineQueue;

// A connection's deadline: a node in its worker's queue, with no timer and no pending operation
// of its own. It is re-linked lazily: moving it later (every request does) costs nothing until
// the old expiry comes, so a busy keep-alive connection rarely touches the queue. Used on its
// worker's thread only.
class Deadline : public boost::intrusive::set_base_hook<
                     boost::intrusive::optimize_size<true>,
                     boost::intrusive::link_mode<boost::intrusive::safe_link>> {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(DeadlineQueue& q, void (*onExpire)(void*), void* arg)
      : q_(&q), onExpire_(onExpire), arg_(arg) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { Cancel(); }
  void Set(Clock::time_point t) {
    due_ = t;
    if (t < armed_) {
      Arm(t);
    }
  }
  void After(base::Duration d) {
    if (d.count() <= 0) {
      Clear();
    } else {
      Set(Clock::now() + d);
    }
  }
  // No expiry; the node may stay linked until its old time, when it leaves quietly.
  void Clear() { due_ = Clock::time_point::max(); }
  // No expiry, and out of the queue at once.
  void Cancel();
  DeadlineQueue& Queue() const { return *q_; }

 private:
  friend class DeadlineQueue;
  void Arm(Clock::time_point t);

  DeadlineQueue* q_;
  void (*onExpire_)(void*);
  void* arg_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // where it sits in the queue
};

// A worker's deadlines ordered by the time they are linked at, under one timer set for the
// first of them. Idle time-outs all have the same length, so a connection going idle mostly
// links at the end and the timer is left as it is.
class DeadlineQueue {
 public:
  explicit DeadlineQueue(boost::asio::io_context& ctx) : timer_(ctx) {}
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;
  // The connections still linked outlive the queue only while their worker's loop goes away
  // (its pending handlers hold them): they are let go unlinked.
  ~DeadlineQueue() { set_.clear(); }
  size_t Size() const { return set_.size(); }

 private:
  friend class Deadline;
  struct ByTime {
    bool operator()(const Deadline& a, const Deadline& b) const { return a.armed_ < b.armed_; }
  };
  void Link(Deadline& d);
  void Unlink(Deadline& d) { set_.erase(set_.iterator_to(d)); }
  void Wait(Deadline::Clock::time_point t);
  void Expire();

  boost::intrusive::multiset<Deadline, boost::intrusive::compare<ByTime>,
                             boost::intrusive::constant_time_size<true>>
      set_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      timer_;
  Deadline::Clock::time_point waitingFor_ = Deadline::Clock::time_point::max();
};

struct Worker {
  // One thread runs the loop, and only that thread starts, cancels or closes I/O on the sockets
  // of its connections (and of the upstream connections its requests open): other threads
  // reach a worker by posting to it (shutdown, answers of work handed off, context ends,
  // wake-ups). So the scheduler keeps its lock, and so do the reactor's registrations and timer
  // queue, while the per-socket operation queues go without.
  boost::asio::io_context ctx{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  // The deadlines of its connections. It goes before the loop: the connections that the loop's
  // pending handlers still hold then find theirs unlinked when the loop destroys them.
  DeadlineQueue deadlines{ctx};
  std::thread thread;
};

// One io_context per thread; a connection stays on the worker that accepted it.
class WorkerPool {
 public:
  explicit WorkerPool(int n);
  ~WorkerPool();
  size_t Size() const { return workers_.size(); }
  boost::asio::io_context& Ctx(size_t i) { return workers_[i]->ctx; }
  DeadlineQueue& Deadlines(size_t i) { return workers_[i]->deadlines; }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The workers of servers that do not ask for a number of their own: one per core.
WorkerPool& DefaultPool();

// Read buffers: blocks of the per-worker buffer service; a buffer grown past one goes back to
// the heap.
inline constexpr size_t kBufSize = kCopyBufferSize;
inline char* GetBuf() { return TakeBlock(); }
void PutBuf(char* b, size_t cap);

// An address as Go prints it (IPv4-mapped IPv6 addresses as IPv4).
std::string AddrText(const boost::asio::ip::address& a);
// An endpoint as NetAddr::String writes AddrText and the port: "ip:port", "[ip6]:port".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& e);

}  // namespace http::internal
