// The retry middleware in front of a round robin and the forwarder, as a backend's chain has
// them, against real loopback servers and closed ports.
#include <gtest/gtest.h>

#include <mutex>

#include "druvel/forward/forward.h"
#include "druvel/roundrobin/round_robin.h"
#include "korvane/middlewares/retry.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace korvane::middlewares {
namespace {

// The lock covers both the append and the copy, so a test may read the list while another thread
// reports a replay.
class CountingListener final : public RetryListener {
 public:
  void Retried(const http::Request& /*req*/, int attempt) override {
    std::lock_guard lock(mu_);
    attempts_.push_back(attempt);
  }
  std::vector<int> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  std::vector<int> attempts_;
};

// Retry -> round robin over `servers`, in this order -> forwarder, served on loopback.
class Chain {
 public:
  Chain(int attempts, const std::vector<std::string>& servers)
      : listener(std::make_shared<CountingListener>()) {
    auto forwarder = druvel::forward::Forwarder::New();
    EXPECT_TRUE(forwarder);
    auto rr = druvel::roundrobin::RoundRobin::New(*forwarder);
    EXPECT_TRUE(rr);
    for (const auto& s : servers) {
      EXPECT_TRUE((*rr)->UpsertServer(*http::Parse(s), {}));
    }
    server = std::make_unique<http::testing::TestServer>(NewRetry(attempts, *rr, listener));
  }

  // Sends one POST through the whole chain. A failed fetch is reported here and yields an empty
  // result, so the caller's own checks fail instead of reading a missing value.
  httptest::Fetched Post(std::string body) {
    http::Request req =
        httptest::NewRequest("POST", "http://" + server->addr + "/upload", std::move(body));
    auto res = io_.Run(httptest::Fetch(*transport_, std::move(req)));
    EXPECT_TRUE(res) << res.error().Message();
    return res ? std::move(*res) : httptest::Fetched{};
  }

  std::shared_ptr<CountingListener> listener;
  std::unique_ptr<http::testing::TestServer> server;

 private:
  httptest::IOThread io_;
  http::TransportPtr transport_ = *http::Transport::New();
};

// The tests need nothing to listen on this port, so that an attempt fails while connecting, before
// any of the request is written.
std::string ClosedPort() { return "http://127.0.0.1:" + std::to_string(httptest::FreePort()); }

TEST(Retry, NextServerAfterAFailedConnection) {
  httptest::SimpleBackend live(200, "stored");
  // Two attempts for two servers: the first fails to connect, so its error answer is held back and
  // the second reaches the live server.
  Chain chain(2, {ClosedPort(), live.server.URL()});
  auto res = chain.Post("the whole body");
  EXPECT_EQ(res.Res.StatusCode, 200);
  EXPECT_EQ(res.Body, "stored");
  auto received = live.Requests();
  ASSERT_EQ(received.size(), 1u);
  // The body arrives whole although it is not buffered, because the failed attempt sent none of
  // it.
  EXPECT_EQ(received[0].Body, "the whole body");
  EXPECT_EQ(chain.listener->Attempts(), std::vector<int>{2});
}

TEST(Retry, EveryServerRefusing) {
  Chain chain(3, {ClosedPort(), ClosedPort(), ClosedPort()});
  auto res = chain.Post("body");
  // The first two answers are dropped as replayable. On the third attempt 3 < 3 is false, so its
  // 502 goes through to the client.
  EXPECT_EQ(res.Res.StatusCode, 502);
  EXPECT_EQ(res.Body, "Bad Gateway");
  EXPECT_EQ(chain.listener->Attempts(), (std::vector<int>{2, 3}));
}

TEST(Retry, NoReplayOnceTheRequestReachedAServer) {
  // Takes the request, then drops the connection without an answer.
  httptest::Backend dropper([](httptest::BackendConn& c) -> http::Task<void> {
    // Reading the request first makes sure it was written, which turns replays off through the
    // trace hooks. Closing earlier could look like a failed connection.
    co_await c.ReadRequest();
    c.Close();
  });
  httptest::SimpleBackend live;
  Chain chain(3, {dropper.URL(), live.server.URL()});
  auto res = chain.Post("body");
  EXPECT_EQ(res.Res.StatusCode, 502);
  // Two attempts were still left, so an empty list shows that the written request ended the
  // replays, not the limit.
  EXPECT_TRUE(chain.listener->Attempts().empty());
  EXPECT_TRUE(live.Requests().empty());
}

}  // namespace
}  // namespace korvane::middlewares
