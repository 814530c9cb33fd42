#include "druvel/roundrobin/rebalancer.h"

#include <gtest/gtest.h>

#include "druvel/roundrobin/round_robin.h"
#include "druvel/utils/testing.h"

namespace druvel::roundrobin {
namespace {

using namespace std::chrono_literals;
using utils::testutil::Serve;

http::URL U(std::string_view text) { return *http::Parse(text); }

// Meters whose verdicts the test sets; meters_[i] belongs to the i-th server added.
struct FakeMeters {
  struct State {
    bool ready = true;
    double rating = 0;
    std::vector<int> codes;
  };
  class M final : public Meter {
   public:
    explicit M(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool IsReady() override { return s_->ready; }
    double Rating() override { return s_->rating; }
    void Record(int code, base::Duration) override { s_->codes.push_back(code); }

   private:
    std::shared_ptr<State> s_;
  };

  NewMeterFn Factory() {
    return [this]() -> base::Result<std::unique_ptr<Meter>> {
      if (fail) {
        return base::NewError("no meter");
      }
      states.push_back(std::make_shared<State>());
      return std::make_unique<M>(states.back());
    };
  }
  std::vector<std::shared_ptr<State>> states;
  bool fail = false;
};

// A round robin under a rebalancer on a fake clock; the backend answers with the status that
// `status` gives for the chosen host.
class RebalancerTest : public ::testing::Test {
 protected:
  void Build(std::vector<RebalancerOption> extra = {}) {
    next = http::HandlerFunc::New(
        [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          hosts.push_back(r.URL().Host);
          auto it = status.find(r.URL().Host);
          if (it != status.end()) {
            w.WriteHeader(it->second);
          }
          co_await w.Write("x");
        });
    rr = *RoundRobin::New(next);
    std::vector<RebalancerOption> options = {RebalancerClock(clock)};
    if (useFakeMeters) {
      options.push_back(RebalancerMeter(meters.Factory()));
    }
    options.insert(options.end(), extra.begin(), extra.end());
    auto made = NewRebalancer(rr, options);
    ASSERT_TRUE(made);
    rb = *made;
  }
  void Add(std::string_view url, int weight = 0) {
    std::vector<ServerOption> options;
    if (weight > 0) {
      options.push_back(Weight(weight));
    }
    ASSERT_TRUE(rb->UpsertServer(U(url), options));
  }
  void Request() {
    http::Recorder w;
    http::Request r;
    Serve(io, *rb, w, r);
  }
  std::vector<int> Weights() {
    std::vector<int> out;
    for (const ServerURL& u : rb->Servers()) {
      out.push_back(rr->ServerWeight(*u).first);
    }
    return out;
  }
  // One request per back-off period (plus a nanosecond: the timer must have passed).
  std::vector<std::vector<int>> Steps(int n) {
    std::vector<std::vector<int>> out;
    for (int i = 0; i < n; ++i) {
      Request();
      out.push_back(Weights());
      clock->Advance(10s + 1ns);
    }
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::UnixTime(1700000000));
  FakeMeters meters;
  bool useFakeMeters = true;
  std::map<std::string, int> status;
  std::vector<std::string> hosts;
  http::HandlerPtr next;
  std::shared_ptr<RoundRobin> rr;
  std::shared_ptr<Rebalancer> rb;
};

using W = std::vector<std::vector<int>>;

TEST_F(RebalancerTest, OneServerNeverChanges) {
  Build();
  Add("http://a");
  meters.states[0]->rating = 1;
  EXPECT_EQ(Steps(3), (W{{1}, {1}, {1}}));
}

TEST_F(RebalancerTest, GoodServerRisesFourfoldPerBackoffUpTo4096) {
  Build();
  Add("http://a");
  Add("http://b");
  meters.states[1]->rating = 0.5;
  EXPECT_EQ(Steps(8),
            (W{{4, 1}, {16, 1}, {64, 1}, {256, 1}, {1024, 1}, {4096, 1}, {4096, 1}, {4096, 1}}));
}

TEST_F(RebalancerTest, NoStepBeforeTheBackoffHasPassed) {
  Build();
  Add("http://a");
  Add("http://b");
  meters.states[1]->rating = 0.5;
  Request();
  EXPECT_EQ(Weights(), (std::vector<int>{4, 1}));
  clock->Advance(10s);  // exactly the back-off: not yet
  Request();
  EXPECT_EQ(Weights(), (std::vector<int>{4, 1}));
  clock->Advance(1ns);
  Request();
  EXPECT_EQ(Weights(), (std::vector<int>{16, 1}));
}

TEST_F(RebalancerTest, WaitsUntilEveryMeterIsReady) {
  Build();
  Add("http://a");
  Add("http://b");
  meters.states[1]->rating = 0.5;
  meters.states[0]->ready = false;
  EXPECT_EQ(Steps(2), (W{{1, 1}, {1, 1}}));
  meters.states[0]->ready = true;
  EXPECT_EQ(Steps(1), (W{{4, 1}}));
}

TEST_F(RebalancerTest, SeveralGoodServers) {
  Build();
  Add("http://a");
  Add("http://b");
  Add("http://c");
  meters.states[2]->rating = 0.5;
  EXPECT_EQ(Steps(2), (W{{4, 4, 1}, {16, 16, 1}}));
}

TEST_F(RebalancerTest, ConvergesBackOnceNothingIsBad) {
  Build();
  Add("http://a");
  Add("http://b");
  meters.states[1]->rating = 0.5;
  Steps(6);
  EXPECT_EQ(Weights(), (std::vector<int>{4096, 1}));
  meters.states[1]->rating = 0;
  EXPECT_EQ(Steps(7), (W{{1024, 1}, {256, 1}, {64, 1}, {16, 1}, {4, 1}, {1, 1}, {1, 1}}));
}

TEST_F(RebalancerTest, NormalisedWeightsKeepTheirRatio) {
  Build();
  Add("http://a", 2);
  Add("http://b", 2);
  meters.states[1]->rating = 0.5;
  EXPECT_EQ(Steps(1), (W{{4, 1}}));  // 8 and 2, divided by 2
  meters.states[1]->rating = 0;
  // 4/4 and 1/4 rise to the configured 2 and 2, normalised to 1 and 1; from then on the same
  // weights are applied again each period.
  EXPECT_EQ(Steps(3), (W{{1, 1}, {1, 1}, {1, 1}}));
}

TEST_F(RebalancerTest, UpsertAndRemoveRestoreConfiguredWeights) {
  Build();
  Add("http://a");
  Add("http://b", 3);
  meters.states[1]->rating = 0.5;
  Steps(2);
  EXPECT_EQ(Weights(), (std::vector<int>{16, 3}));
  Add("http://b", 5);  // updates b's configured weight, no second record
  EXPECT_EQ(Weights(), (std::vector<int>{1, 5}));
  EXPECT_EQ(meters.states.size(), 2u);
  Request();  // no back-off after a reset: the step comes at once
  EXPECT_EQ(Weights(), (std::vector<int>{4, 5}));

  Add("http://c");
  EXPECT_EQ(Weights(), (std::vector<int>{1, 5, 1}));
  ASSERT_TRUE(rb->RemoveServer(U("http://c")));
  EXPECT_EQ(Weights(), (std::vector<int>{1, 5}));
  auto st = rb->RemoveServer(U("http://c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "http://c not found");
}

TEST_F(RebalancerTest, RefusedUpserts) {
  Build();
  auto st = rb->UpsertServer(U("http://a"), {Weight(-1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Weight should be >= 0");
  meters.fail = true;
  st = rb->UpsertServer(U("http://a"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no meter");
  EXPECT_TRUE(rr->Servers().empty());  // taken out of the balancer again
}

TEST_F(RebalancerTest, RecordsTheStatusOfTheChosenServer) {
  Build();
  Add("http://a");
  Add("http://b");
  status["b"] = 503;
  Request();
  Request();
  Request();
  EXPECT_EQ(meters.states[0]->codes, (std::vector<int>{200, 200}));  // nothing written: 200
  EXPECT_EQ(meters.states[1]->codes, (std::vector<int>{503}));
}

TEST_F(RebalancerTest, StickyRequestsAreRecordedAgainstTheirServer) {
  Build({RebalancerStickySession(NewStickySession("s"))});
  Add("http://a");
  Add("http://b");
  http::Recorder w;
  http::Request r;
  r.Header.Add("Cookie", "s=http://b");
  Serve(io, *rb, w, r);
  EXPECT_FALSE(w.HeaderMap.Has("Set-Cookie"));
  EXPECT_EQ(meters.states[1]->codes, (std::vector<int>{200}));

  http::Recorder fresh;
  http::Request r2;
  Serve(io, *rb, fresh, r2);
  EXPECT_EQ(fresh.HeaderMap.Values("Set-Cookie"),
            (std::vector<std::string_view>{"s=http://a; Path=/"}));
}

TEST_F(RebalancerTest, NoServerAnswersByTheErrorHandler) {
  Build();
  http::Recorder w;
  http::Request r;
  Serve(io, *rb, w, r);
  EXPECT_EQ(w.Code, 500);
  EXPECT_TRUE(hosts.empty());
}

TEST_F(RebalancerTest, WrapBindsOnce) {
  Build();
  auto st = rb->Wrap(rr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "already bound to *roundrobin.RoundRobin");
  auto unbound = NewRebalancer(nullptr);
  ASSERT_TRUE(unbound);
  EXPECT_TRUE((*unbound)->Wrap(rr));
}

// Workers serving at once while a health check takes a server out and puts it back: every
// request is answered and the pool ends as the last change left it.
TEST(RebalancerConcurrency, RequestsWhileServersComeAndGo) {
  std::atomic<int> served{0};
  auto next =
      http::HandlerFunc::New([&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        served.fetch_add(1, std::memory_order_relaxed);
        w.WriteHeader(served.load(std::memory_order_relaxed) % 3 == 0 ? 502 : 200);
        co_return;
      });
  auto rr = *RoundRobin::New(next);
  auto rb = *NewRebalancer(rr, {RebalancerBackoff(1ns)});
  ASSERT_TRUE(rb->UpsertServer(U("http://a"), {}));
  ASSERT_TRUE(rb->UpsertServer(U("http://b"), {Weight(2)}));
  constexpr int kWorkers = 4;
  constexpr int kRequests = 2000;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWorkers; ++t) {
      threads.emplace_back([&] {
        boost::asio::io_context io;
        for (int i = 0; i < kRequests; ++i) {
          http::Recorder w;
          http::Request r;
          Serve(io, *rb, w, r);
          answered.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(rb->RemoveServer(U("http://c")) || i == 0);
        EXPECT_TRUE(rb->UpsertServer(U("http://c"), {Weight(3)}));
        (void)rb->Servers();
      }
    });
  }
  EXPECT_EQ(answered.load(), kWorkers * kRequests);
  EXPECT_EQ(served.load(), kWorkers * kRequests);
  EXPECT_EQ(rb->Servers().size(), 3u);
  EXPECT_EQ(rr->ServerWeight(U("http://c")), std::make_pair(3, true));
}

// With the real meters: a server that starts failing loses its share of the traffic within the
// meters' window, and gets it back once it answers well again.
TEST_F(RebalancerTest, MovesTrafficAwayFromAFailingServerAndBack) {
  useFakeMeters = false;
  Build();
  Add("http://a");
  Add("http://b");
  status["b"] = 502;
  auto share = [&](int seconds, int perSecond) {
    hosts.clear();
    for (int s = 0; s < seconds; ++s) {
      for (int i = 0; i < perSecond; ++i) {
        Request();
      }
      clock->Advance(1s);
    }
    return std::count(hosts.begin(), hosts.end(), "b") / double(hosts.size());
  };
  EXPECT_NEAR(share(11, 10), 0.5, 0.1);  // the meters fill before anything changes
  // One step per back-off period. Far enough, b gets no request in a whole window, rates 0
  // and the weights step back again: its weight hovers instead of growing to the limit.
  share(25, 10);
  EXPECT_GE(Weights()[0], 16);
  EXPECT_LT(share(10, 10), 0.1);

  status.erase("b");
  share(80, 10);  // b's failures leave the window, then the weights step back
  EXPECT_EQ(Weights(), (std::vector<int>{1, 1}));
  EXPECT_NEAR(share(10, 10), 0.5, 0.05);
}

}  // namespace
}  // namespace druvel::roundrobin
