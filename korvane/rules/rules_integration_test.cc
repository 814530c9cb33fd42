// Host rules with CNAME flattening against the frontend's real resolver and a DNS server on
// loopback: the chain decides the match, and waiting on DNS never holds up the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "korvane/middlewares/request_host.h"
#include "korvane/rules/rules.h"
#include "platform/http/proxy/recorder.h"
#include "test/fakedns/fake_dns.h"

namespace korvane::rules {
namespace {

using test::fakedns::FakeDNSServer;

// Each test gets a router with one route, built from "Host:shop.test" with flattening on, and a
// resolver that asks the DNS server started in SetUp. Serve sends one request through that router
// on an io_context of its own and returns the status.
class FlatteningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("rules_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto s = FakeDNSServer::Start("127.0.0.1");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    dns_ = std::move(*s);
    std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.1\n";

    resolver_ = std::make_shared<hostresolver::Resolver>();
    resolver_->CnameFlattening = true;
    resolver_->ResolvConfig = (dir_ / "resolv.conf").string();
    resolver_->Port = dns_->Port();
    resolver_->Timeout = std::chrono::milliseconds(300);

    // `sr` and `rules` end with SetUp; the route lives on in router_, and its matcher shares
    // resolver_ through the flattener.
    types::ServerRoute sr;
    sr.Route = router_->NewRoute()->Name("shop");
    Rules rules{&sr, Flattener(resolver_)};
    auto route = rules.Parse("Host:shop.test");
    ASSERT_TRUE(route) << route.error().Message();
    (*route)->HandlerFunc([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      co_await w.Write("shop");
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves a request for `host` on `io`; `ticks` counts a 10 ms ticker running beside it.
  int Serve(const std::string& host, std::atomic<int>* ticks = nullptr) {
    boost::asio::io_context io;
    http::Request r;
    r.SetHost(host);
    r.MutableURL().Path = "/";
    // Stands in for the request-host middleware; without this value the Host matcher would find no
    // host.
    r.SetContext(base::WithValue(r.Context(), middlewares::RequestHostKey, host));
    http::Recorder w;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> http::Task<void> {
          co_await router_->ServeHTTP(w, r);
          done = true;
        },
        boost::asio::detached);
    if (ticks != nullptr) {
      boost::asio::co_spawn(
          io,
          [&]() -> http::Task<void> {
            boost::asio::steady_timer t(io);
            // The ticker has to stop once the request is served, since io.run() returns only when
            // no work is left. `done` needs no lock because a single thread runs both coroutines.
            while (!done) {
              t.expires_after(std::chrono::milliseconds(10));
              co_await t.async_wait(boost::asio::use_awaitable);
              ++*ticks;
            }
          },
          boost::asio::detached);
    }
    io.run();
    return w.Code;
  }

  std::filesystem::path dir_;
  std::unique_ptr<FakeDNSServer> dns_;
  std::shared_ptr<hostresolver::Resolver> resolver_;
  std::shared_ptr<mux::Router> router_ = mux::NewRouter();
};

TEST_F(FlatteningTest, AliasMatchesThroughItsChainAndIsCached) {
  // Two links lead from alias.example over edge.example to shop.test, so only following the chain
  // to its last name gives a match.
  dns_->AddCNAME("alias.example", "edge.example", 60);
  dns_->AddCNAME("edge.example", "shop.test", 60);
  ASSERT_TRUE(router_->IsAsync());
  EXPECT_EQ(Serve("alias.example"), 200);
  EXPECT_EQ(Serve("alias.example"), 200);
  // Two requests but one query: the second was answered from the cache.
  EXPECT_EQ(dns_->Queries("alias.example"), 1);
  EXPECT_EQ(Serve("unrelated.example"), 404);
}

// The answer comes only once the worker has run other work while the lookup waits: a worker
// blocked on the lookup would never get there, and the lookup would time out.
TEST_F(FlatteningTest, WaitingOnDNSLetsTheWorkerRunOthers) {
  dns_->AddCNAME("slow.example", "shop.test", 60);
  // The handler below may hold its reply for up to 5 seconds, far beyond the 300 ms set in SetUp.
  resolver_->Timeout = std::chrono::seconds(10);
  std::atomic<int> ticks{0};
  dns_->SetHandler([&](const clients::dns::Message& query) {
    // Five ticks take about 50 ms on a free worker; the 5 second limit ends the wait if the worker
    // is stuck.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         ticks.load() < 5 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::vector<std::vector<uint8_t>>{dns_->Reply(query)};
  });
  EXPECT_EQ(Serve("slow.example", &ticks), 200);
  EXPECT_GE(ticks.load(), 5);
}

TEST_F(FlatteningTest, SilentDNSStillAnswersTheRequest) {
  dns_->SetHandler(
      [](const clients::dns::Message&) { return std::vector<std::vector<uint8_t>>{}; });
  // Without any reply the resolver falls back to the host itself, so the alias misses and
  // shop.test still matches.
  EXPECT_EQ(Serve("alias.example"), 404);
  EXPECT_EQ(Serve("shop.test"), 200);
}

}  // namespace
}  // namespace korvane::rules
