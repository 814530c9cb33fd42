// Work handed off a worker: the answer comes back on the worker, and a worker stopped while
// handlers wait keeps its loop until every answer on its way has landed.
#include "platform/http/core/off_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace http {
namespace {

namespace asio = boost::asio;

TEST(RunOffWorker, ResumesOnTheWorkerWithTheResult) {
  asio::thread_pool pool(1);
  asio::io_context ctx;
  std::thread::id worker;
  std::thread::id ran;
  int got = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto work = [&] {
          ran = std::this_thread::get_id();
          return 42;
        };
        got = co_await RunOffWorker(pool, std::move(work));
        worker = std::this_thread::get_id();
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(worker, std::this_thread::get_id());
  EXPECT_NE(ran, std::this_thread::get_id());
}

// More waiters than pool threads: when the worker's loop is stopped, most answers are still to
// be posted. Its owner waits for the hand-offs and only then destroys it; a post landing on the
// freed loop is what the address sanitizer would catch.
TEST(RunOffWorker, AStoppedWorkerKeepsItsLoopUntilTheAnswersLanded) {
  constexpr int kWaiters = 16;
  asio::thread_pool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> handedOff{0};
  std::atomic<int> started{0};
  std::atomic<int> resumed{0};
  auto ctx = std::make_unique<asio::io_context>();
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        *ctx,
        [&]() -> Task<void> {
          auto wait = [&] {
            started++;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return released; });
          };
          // The hand-off leaves in the same turn of the loop: a stop cannot come between.
          handedOff++;
          co_await RunOffWorker(pool, std::move(wait));
          resumed++;
        },
        asio::detached);
  }
  std::thread worker([&] { ctx->run(); });
  while (handedOff < kWaiters || started < 2) {
    std::this_thread::yield();
  }
  ctx->stop();
  worker.join();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  WaitForHandOffs();
  EXPECT_EQ(started, kWaiters);
  ctx.reset();
  EXPECT_EQ(resumed, 0);
  pool.join();
}

}  // namespace
}  // namespace http
