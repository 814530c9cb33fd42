/*
 * Exercises ConnLimiter through its handler interface, with the client IP as the source. Gated
 * parks chosen requests inside the protected handler, so a test can look at the counts while they
 * are in progress. The cases cover refusal at the maximum, non-positive maxima, extraction
 * failure, and the return of slots after normal completion, an exception, or destruction of a
 * suspended coroutine.
 */
#include "druvel/connlimit/connlimit.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "druvel/utils/testing.h"
#include "platform/base/fmt.h"

namespace druvel::connlimit {
namespace {

namespace asio = boost::asio;
using utils::testutil::RunTask;
using utils::testutil::Serve;

// Requests carrying "X-Wait" stay in the handler until the gate opens.
class Gated {
 public:
  // With its expiry at the largest time point, the timer serves as a gate: waits end through
  // cancellation, not through time passing.
  explicit Gated(asio::io_context& io) : gate_(io, asio::steady_timer::time_point::max()) {}
  // Cancelling wakes only the waits pending now; a request with "X-Wait" that arrives later would
  // wait again.
  void Open() { gate_.cancel(); }
  http::HandlerPtr handler =
      http::HandlerFunc::New([this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        if (r.Header.Has("X-Wait")) {
          // as_tuple delivers the cancellation error as a value; without it, opening the gate
          // would throw into the handler.
          co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await w.Write("ok");
      });

 private:
  asio::steady_timer gate_;
};

http::Request FromIP(std::string ip, bool wait) {
  http::Request r;
  r.RemoteAddr = ip + ":4000";
  if (wait) {
    r.Header.Set("X-Wait", "1");
  }
  return r;
}

std::shared_ptr<ConnLimiter> NewLimiter(http::HandlerPtr next, int64_t max) {
  auto cl = ConnLimiter::New(std::move(next), *utils::NewExtractor("client.ip"), max);
  EXPECT_TRUE(cl);
  return *cl;
}

TEST(ConnLimiter, RefusesBeyondTheMaximumPerSource) {
  asio::io_context io;
  Gated backend(io);
  auto cl = NewLimiter(backend.handler, 2);
  http::Recorder first, second, third, other, after;
  http::Request r1 = FromIP("10.0.0.1", true), r2 = FromIP("10.0.0.1", true),
                r3 = FromIP("10.0.0.1", false), r4 = FromIP("10.0.0.2", false),
                r5 = FromIP("10.0.0.1", false);
  // The lambda is a temporary that lives until the end of this statement, and the coroutine
  // reaches its captures through it, so the task must finish within RunTask.
  RunTask(io, [&]() -> http::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, cl->ServeHTTP(first, r1), asio::detached);
    asio::co_spawn(ex, cl->ServeHTTP(second, r2), asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // both are now waiting at the gate
    EXPECT_EQ(cl->TotalConnections(), 2);
    // The source already holds 2 of 2, so this is refused. It carries no "X-Wait", so a wrongly
    // admitted request would fail the checks below rather than hang.
    co_await cl->ServeHTTP(third, r3);
    co_await cl->ServeHTTP(other, r4);  // another source is not affected
    // Opening the gate earlier could free the slots before the third request is tried.
    backend.Open();
  }());
  EXPECT_EQ(first.Body, "ok");
  EXPECT_EQ(second.Body, "ok");
  EXPECT_EQ(third.Code, 429);
  EXPECT_EQ(third.Body, "max connections reached: 2");
  EXPECT_FALSE(third.HeaderMap.Has("Retry-After"));
  EXPECT_EQ(other.Body, "ok");

  // Every slot came back and no source is left behind.
  EXPECT_EQ(cl->TotalConnections(), 0);
  EXPECT_EQ(cl->Sources(), 0u);
  Serve(io, *cl, after, r5);
  EXPECT_EQ(after.Body, "ok");
}

TEST(ConnLimiter, ZeroMaximumRefusesEverything) {
  asio::io_context io;
  Gated backend(io);
  // A source without an entry counts as 0, and both 0 >= 0 and 0 >= -1 hold, so even the first
  // request is refused.
  for (int64_t max : {0, -1}) {
    auto cl = NewLimiter(backend.handler, max);
    http::Recorder w;
    http::Request r = FromIP("10.0.0.1", false);
    Serve(io, *cl, w, r);
    EXPECT_EQ(w.Code, 429);
    EXPECT_EQ(w.Body, base::Sprintf("max connections reached: %d", max));
  }
}

TEST(ConnLimiter, ExtractorFailureIsNotALimit) {
  asio::io_context io;
  Gated backend(io);
  auto cl = NewLimiter(backend.handler, 5);
  http::Recorder w;
  http::Request r;  // no remote address
  // Extraction fails before acquire, so the error lacks the kMaxConnError identity and the default
  // handler answers 500, with no source recorded.
  Serve(io, *cl, w, r);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "Internal Server Error");
  EXPECT_EQ(cl->Sources(), 0u);

  auto noExtractor = ConnLimiter::New(backend.handler, nullptr, 1);
  ASSERT_FALSE(noExtractor);
  EXPECT_EQ(noExtractor.error().Message(), "Extract function can not be nil");
}

TEST(ConnLimiter, AbortedRequestsReleaseTheirSlot) {
  auto throwing =
      http::HandlerFunc::New([](http::ResponseWriter&, http::Request&) -> http::Task<void> {
        throw std::runtime_error("handler failed");
        // Never reached, but it makes the lambda a coroutine, so the exception travels through the
        // task instead of leaving a plain function call.
        co_return;
      });
  asio::io_context io;
  auto cl = NewLimiter(throwing, 1);
  http::Recorder w;
  http::Request r = FromIP("10.0.0.1", false);
  EXPECT_THROW(Serve(io, *cl, w, r), std::runtime_error);
  EXPECT_EQ(cl->TotalConnections(), 0);

  // A request whose coroutine is destroyed while it waits (its worker shut down).
  std::shared_ptr<ConnLimiter> pending;
  {
    // The limiter is declared outside this block because it must outlive the context: destroying
    // doomed destroys the suspended coroutine, whose Release then calls back into the limiter.
    asio::io_context doomed;
    Gated backend(doomed);
    pending = NewLimiter(backend.handler, 1);
    http::Request waiting = FromIP("10.0.0.1", true);
    http::Recorder ww;
    asio::co_spawn(doomed, pending->ServeHTTP(ww, waiting), asio::detached);
    // poll runs only what is ready and returns, leaving the request parked at the gate; run would
    // block there because nothing opens it.
    while (doomed.poll() > 0) {
    }
    EXPECT_EQ(pending->TotalConnections(), 1);
  }
  EXPECT_EQ(pending->TotalConnections(), 0);
  EXPECT_EQ(pending->Sources(), 0u);
}

}  // namespace
}  // namespace druvel::connlimit
