// Wake: the wake-up between coroutines of one worker (the server's connection and its
// background reader, the HTTP/2 stream pumps, the transport's dialers and body copiers, the
// websocket relay's queued writers, the access log's requests waiting for room). A queue of
// waiters is a queue of wakes, one per waiter. Another thread notifies through a post to the
// waiter's executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <optional>

namespace http {

// One waiter at a time. A Notify with no waiter is kept, so that the next wait returns at once.
// It holds no timer and no buffer: the parked coroutine's handler is all it keeps, and it is
// resumed through a post so that the notifier's frame finishes first.
class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void Notify() {
    set_ = true;
    if (waiter_) {
      auto h = std::move(*waiter_);
      waiter_.reset();
      boost::asio::post(ex_, std::move(h));
    }
  }
  // Waits for a Notify and takes it.
  boost::asio::awaitable<void> Wait() {
    if (!set_) {
      co_await Park();
    }
    set_ = false;
  }
  // Waits for a Notify and leaves it in place, until Reset (a latch).
  boost::asio::awaitable<void> WaitSet() {
    if (!set_) {
      co_await Park();
    }
  }
  bool IsSet() const { return set_; }
  void Reset() { set_ = false; }

 private:
  boost::asio::awaitable<void> Park() {
    assert(!waiter_ && "one waiter at a time");
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto h) {
          ex_ = boost::asio::get_associated_executor(h);
          waiter_.emplace(std::move(h));
        },
        boost::asio::use_awaitable);
  }

  bool set_ = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  boost::asio::any_io_executor ex_;
};

}  // namespace http
