#include "platform/http/core/off_worker.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http/core/handoff.h"

namespace http {

namespace {

boost::asio::thread_pool& slowWork() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency() / 4));
  return pool;
}

}  // namespace

// The way back holds the worker's executor untracked: the pool thread drops its copy after the
// caller may already have finished and its server gone, and dropping a tracked copy then would
// touch a freed context. The pool thread is also still inside its post (waking the worker) when
// the worker may already run the answer; were the caller to finish then and its context go,
// that post would end on freed memory. So the answer first waits for the post to return, a few
// instructions at most.
Task<void> RunOffWorker(std::function<void()> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto back = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked);
  auto init = [work = std::move(work), back](auto handler) mutable {
    auto posting = std::make_shared<std::mutex>();
    auto handOff = std::make_unique<HandOff>();
    boost::asio::post(slowWork(),
                      [work = std::move(work), back, posting, handOff = std::move(handOff),
                       handler = std::move(handler)]() mutable {
                        work();
                        std::lock_guard lock(*posting);
                        boost::asio::post(back, [handler = std::move(handler), posting]() mutable {
                          { std::lock_guard posted(*posting); }
                          std::move(handler)();
                        });
                        handOff.reset();
                      });
  };
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      std::move(init), boost::asio::use_awaitable);
  co_await std::move(done);
}

}  // namespace http
