#include "korvane/middlewares/handler_switcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvane/middlewares/recover.h"
#include "korvane/middlewares/request_host.h"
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

// How a request reaches the switcher: on its own (the switcher leases the tree on a frame),
// with the engine's record (the record holds the tree until it goes, after the call), or with
// a record that already holds another switcher's tree (a frame again).
enum class Via { kBare, kRecord, kRecordHeld };

http::Task<void> Serve(HandlerSwitcher& sw, http::ResponseWriter& w, http::Request& r, Via via) {
  if (via == Via::kBare) {
    co_await sw.ServeHTTP(w, r);
    co_return;
  }
  HandlerSwitcher outer(Answering(http::HandlerFunc::New(
      [&sw](http::ResponseWriter& w, http::Request& r) { return sw.ServeHTTP(w, r); })));
  EntryRecord record;  // after `outer`: it lets go of the tree it holds first
  r.SetContext(http::WithRecord(r.Context(), &record));
  if (via == Via::kRecordHeld) {
    co_await outer.ServeHTTP(w, r);
  } else {
    co_await sw.ServeHTTP(w, r);
  }
  r.SetContext(base::Context());
}

// A swap while a request of this worker still runs on the old tree: the request finishes on
// it, the next one goes to the new tree, and the old tree goes with the last request on it;
// a tree swapped out with no request on it goes at once.
void SwapWhileAWorkerHoldsTheOldTree(Via via) {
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
          co_await Serve(*sw, slow, slowReq, via);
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
    co_await Serve(*sw, fresh, freshReq, via);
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

TEST(HandlerSwitcher, SwapWhileAWorkerHoldsTheOldTree) {
  for (Via via : {Via::kBare, Via::kRecord, Via::kRecordHeld}) {
    SCOPED_TRACE(static_cast<int>(via));
    SwapWhileAWorkerHoldsTheOldTree(via);
  }
}

// An entry point's chain makes one record for the request: the layers below the recovery
// handler find the canonical host, the tree the switcher holds and the route's match in it,
// and the caller's request carries none once the chain returns.
TEST(HandlerSwitcher, AnEntryChainCarriesOneRecord) {
  std::string seen;
  auto tree = mux::NewRouter();
  tree->PathPrefix("/{seg}")->Name("seg")->HandlerFunc(
      [&seen](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
        const EntryRecord* rec = EntryRecord::Of(r);
        const std::string* host = RequestHostOf(r);
        const mux::VarMap* vars = mux::Vars(r);
        const mux::Route* route = mux::CurrentRoute(r);
        seen = std::string(rec != nullptr && rec->Holds() ? "held" : "not held") + " " +
               (host ? *host : "-") + " " + (vars ? vars->at("seg") : "-") + " " +
               (route ? route->GetName() : "-");
        co_return;
      });
  auto chain = NewChain({ChainRecoverHandler(), std::make_shared<RequestHost>()},
                        NewHandlerSwitcher(std::move(tree)));
  http::Request r;
  r.SetURL(*http::Parse("http://switch.test/items"));
  r.SetHost("Switch.Test:8080");
  http::Recorder w;
  asynctest::Run(chain->ServeHTTP(w, r));
  EXPECT_EQ(seen, "held switch.test items seg");
  EXPECT_EQ(EntryRecord::Of(r), nullptr);
  EXPECT_EQ(RequestHostOf(r), nullptr);
}

}  // namespace
}  // namespace korvane::middlewares
