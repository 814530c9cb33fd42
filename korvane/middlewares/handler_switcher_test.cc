#include "korvane/middlewares/handler_switcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/core/wake.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

namespace korvane::middlewares {
namespace {

namespace asio = boost::asio;

std::shared_ptr<mux::Router> Answering(http::HandlerPtr h) {
  auto router = mux::NewRouter();
  router->NewRoute()->PathPrefix("/")->Handler(std::move(h));
  return router;
}

http::Request Get() {
  http::Request r;
  r.SetURL(*http::Parse("http://switch.test/"));
  return r;
}

// A swap while a request of this worker still runs on the old tree: the request finishes on
// it, the next one goes to the new tree, and the old tree goes with the last request on it;
// a tree swapped out with no request on it goes at once.
TEST(HandlerSwitcher, SwapWhileAWorkerHoldsTheOldTree) {
  http::Wake release;
  http::Wake finished;
  bool entered = false;
  auto oldTree = Answering(
      http::HandlerFunc::New([&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        entered = true;
        co_await release.Wait();
        (void)co_await w.Write("old");
      }));
  auto newTree = Answering(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        (void)co_await w.Write("new");
      }));
  std::weak_ptr<mux::Router> oldWeak = oldTree;
  std::weak_ptr<mux::Router> newWeak = newTree;
  auto sw = NewHandlerSwitcher(std::move(oldTree));

  asynctest::Run([&]() -> http::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    http::Recorder slow;
    http::Request slowReq = Get();
    asio::co_spawn(
        ex,
        [&]() -> http::Task<void> {
          co_await sw->ServeHTTP(slow, slowReq);
          finished.Notify();
        },
        asio::detached);
    while (!entered) {
      co_await asio::post(ex, asio::use_awaitable);
    }
    sw->UpdateHandler(std::move(newTree));
    EXPECT_FALSE(oldWeak.expired()) << "the running request lost its tree";

    http::Recorder fresh;
    http::Request freshReq = Get();
    co_await sw->ServeHTTP(fresh, freshReq);
    EXPECT_EQ(fresh.Body, "new");
    EXPECT_FALSE(oldWeak.expired());

    release.Notify();
    co_await finished.Wait();
    EXPECT_EQ(slow.Body, "old");
    EXPECT_TRUE(oldWeak.expired()) << "the old tree outlived its last request";

    sw->UpdateHandler(Answering(http::NotFoundHandler()));
    EXPECT_TRUE(newWeak.expired()) << "a worker with no request kept the swapped-out tree";
  }());
}

}  // namespace
}  // namespace korvane::middlewares
