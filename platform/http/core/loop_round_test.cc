#include "platform/http/core/loop_round.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

namespace asio = boost::asio;

// The waiters of a round go on after the round's other ready handlers, in the order they came,
// and before what those handlers queued; one that waits again waits for the next round. A loop
// that several threads may run has no rounds: each waiter goes on at the loop's next turn.
TEST(RoundEnd, WaitersResumeAfterTheRoundInOrder) {
  struct Case {
    int concurrencyHint;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, {"a0", "c", "b0", "a1", "b done", "d", "a done"}},
      {BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO, {"a0", "c", "b0", "a1", "b done", "d", "a done"}},
      {BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, {"a0", "c", "b0", "a1", "d", "b done", "a done"}},
  };
  for (const Case& tc : cases) {
    asio::io_context ctx(tc.concurrencyHint);
    std::vector<std::string> log;
    auto waiter = [&](std::string name, int rounds) -> Task<void> {
      for (int i = 0; i < rounds; i++) {
        log.push_back(name + std::to_string(i));
        co_await RoundEnd();
      }
      log.push_back(name + " done");
    };
    asio::co_spawn(ctx, waiter("a", 2), asio::detached);
    asio::post(ctx, [&] {
      log.push_back("c");
      asio::post(ctx, [&] { log.push_back("d"); });
    });
    asio::co_spawn(ctx, waiter("b", 1), asio::detached);
    ctx.run();
    EXPECT_EQ(log, tc.want) << "concurrency hint " << tc.concurrencyHint;
  }
}

// A loop that goes away with coroutines waiting for its round's end destroys them, with what
// they hold.
TEST(RoundEnd, LoopGoneWithWaitersDestroysThem) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> seen = held;
  bool resumed = false;
  {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [](std::shared_ptr<int> h, bool& r) -> Task<void> {
          co_await RoundEnd();
          r = true;
        }(std::move(held), resumed),
        asio::detached);
    ctx.run_one();  // the coroutine starts and waits; the round's end is not run
  }
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace http
