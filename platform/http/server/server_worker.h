// The server's worker runtime, shared by its units (server.cc, server_conn.cc,
// server_h1_writer.cc): one io_context per worker thread, the lazily re-armed deadline of a
// connection, and the per-worker read buffers. Not part of the room's API; pulls in Asio.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

struct Worker {
  // One thread runs the loop, and only that thread starts, cancels or closes I/O on the sockets
  // of its connections (and of the upstream connections its requests open): other threads
  // reach a worker by posting to it (shutdown, answers of work handed off, context ends,
  // wake-ups). So the scheduler keeps its lock, and so do the reactor's registrations and timer
  // queue, while the per-socket operation queues go without.
  boost::asio::io_context ctx{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;
};

// One io_context per thread; a connection stays on the worker that accepted it.
class WorkerPool {
 public:
  explicit WorkerPool(int n);
  ~WorkerPool();
  size_t Size() const { return workers_.size(); }
  boost::asio::io_context& Ctx(size_t i) { return workers_[i]->ctx; }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The workers of servers that do not ask for a number of their own: one per core.
WorkerPool& DefaultPool();

// A deadline whose timer is re-armed lazily: moving it later (every request does) costs
// nothing until the old expiry comes, so a busy keep-alive connection rarely touches the
// timer queue.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(boost::asio::io_context& ctx, std::function<void()> onExpire)
      : timer_(ctx), onExpire_(std::move(onExpire)) {}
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
  void Clear() { due_ = Clock::time_point::max(); }
  void Cancel() {
    due_ = Clock::time_point::max();
    armed_ = Clock::time_point::max();
    timer_.cancel();
  }

 private:
  void Arm(Clock::time_point t);

  boost::asio::steady_timer timer_;
  std::function<void()> onExpire_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
};

// Read buffers: blocks of the per-worker buffer service; a buffer grown past one goes back to
// the heap.
inline constexpr size_t kBufSize = kCopyBufferSize;
inline char* GetBuf() { return TakeBlock(); }
void PutBuf(char* b, size_t cap);

// An address as Go prints it (IPv4-mapped IPv6 addresses as IPv4).
std::string AddrText(const boost::asio::ip::address& a);

}  // namespace http::internal
