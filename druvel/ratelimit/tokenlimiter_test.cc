#include "druvel/ratelimit/tokenlimiter.h"

#include <gtest/gtest.h>

#include "druvel/utils/testing.h"

namespace druvel::ratelimit {
namespace {

using namespace std::chrono_literals;
using utils::testutil::Serve;

RateSet Rates(std::initializer_list<rate> rates) {
  RateSet rs = NewRateSet();
  for (const rate& r : rates) {
    EXPECT_TRUE(rs.Add(r.period, r.average, r.burst));
  }
  return rs;
}

class TokenLimiterTest : public ::testing::Test {
 protected:
  void Build(const RateSet& rates, std::string_view variable = "client.ip",
             std::vector<TokenLimiterOption> extra = {}) {
    extra.insert(extra.begin(), Clock(clock));
    auto tl = TokenLimiter::New(ok, *utils::NewExtractor(variable), rates, extra);
    ASSERT_TRUE(tl) << tl.error().Message();
    limiter = *tl;
  }
  // Serves one request from `ip` and returns its status.
  int From(const std::string& ip, http::Recorder* out = nullptr) {
    http::Recorder w;
    http::Request r;
    r.RemoteAddr = ip + ":5000";
    Serve(io, *limiter, w, r);
    if (out != nullptr) {
      *out = w;
    }
    return w.Code;
  }
  // How many of `n` requests from `ip` pass.
  int Passing(const std::string& ip, int n) {
    int passed = 0;
    for (int i = 0; i < n; ++i) {
      passed += From(ip) == 200 ? 1 : 0;
    }
    return passed;
  }

  boost::asio::io_context io;
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::UnixTime(1700000000));
  http::HandlerPtr ok = http::HandlerFunc::New(
      [](http::ResponseWriter& w, http::Request&) -> http::Task<void> { co_await w.Write("ok"); });
  std::shared_ptr<TokenLimiter> limiter;
};

TEST_F(TokenLimiterTest, BurstThen429WithTheDelay) {
  Build(Rates({{1s, 100, 200}}));
  EXPECT_EQ(Passing("10.0.0.1", 200), 200);
  http::Recorder w;
  EXPECT_EQ(From("10.0.0.1", &w), 429);
  EXPECT_EQ(w.Body, "max rate reached: retry-in 10ms");
  EXPECT_EQ(w.HeaderMap.Get("Retry-After"), "0");
  EXPECT_EQ(w.HeaderMap.Get("X-Retry-In"), "10ms");
  EXPECT_EQ(From("10.0.0.2"), 200);  // another source has its own buckets

  clock->Advance(15ms);  // one token, and the fraction of the next one is lost
  EXPECT_EQ(Passing("10.0.0.1", 2), 1);
  clock->Advance(15ms);
  EXPECT_EQ(Passing("10.0.0.1", 2), 1);
}

TEST_F(TokenLimiterTest, RefusalByOneRateTakesNothingFromTheOther) {
  Build(Rates({{1s, 2, 2}, {1min, 3, 3}}));
  EXPECT_EQ(Passing("10.0.0.1", 3), 2);  // the second rate is refused...
  clock->Advance(1s);
  EXPECT_EQ(Passing("10.0.0.1", 2), 1);  // ...and had lost nothing: one of three left
  clock->Advance(1s);
  EXPECT_EQ(Passing("10.0.0.1", 1), 0);  // the minute's three are used
  http::Recorder w;
  From("10.0.0.1", &w);
  EXPECT_EQ(w.HeaderMap.Get("X-Retry-In"),
            "20s");  // a whole token time: the waited part is not counted
}

TEST_F(TokenLimiterTest, SourcesByHeader) {
  Build(Rates({{1s, 1, 1}}), "request.header.X-Client");
  auto serve = [&](std::string_view client) {
    http::Recorder w;
    http::Request r;
    if (!client.empty()) {
      r.Header.Set("X-Client", client);
    }
    Serve(io, *limiter, w, r);
    return w.Code;
  };
  EXPECT_EQ(serve("a"), 200);
  EXPECT_EQ(serve("a"), 429);
  EXPECT_EQ(serve("b"), 200);
  EXPECT_EQ(serve(""), 200);  // no header: the empty source, limited as one
  EXPECT_EQ(serve(""), 429);
}

TEST_F(TokenLimiterTest, RetryAfterRoundsHalfToEven) {
  struct Case {
    base::Duration delay;
    std::string retryAfter, retryIn;
  };
  const Case cases[] = {
      {1500ms, "2", "1.5s"}, {2500ms, "2", "2.5s"}, {400ms, "0", "400ms"}, {1min, "60", "1m0s"}};
  for (const Case& c : cases) {
    http::Request r;
    http::Recorder answer;
    auto h = std::make_shared<RateErrHandler>();
    utils::testutil::RunTask(io, h->ServeHTTP(answer, r, MaxRateError(c.delay)));
    EXPECT_EQ(answer.Code, 429);
    EXPECT_EQ(answer.HeaderMap.Get("Retry-After"), c.retryAfter);
    EXPECT_EQ(answer.HeaderMap.Get("X-Retry-In"), c.retryIn);
    EXPECT_EQ(answer.Body, "max rate reached: retry-in " + c.retryIn);
  }
}

TEST_F(TokenLimiterTest, ActiveSourcesKeepTheirBuckets) {
  Build(Rates({{1s, 1, 5}}));  // kept 11 s after the last request
  EXPECT_EQ(Passing("10.0.0.1", 5), 5);
  // A steady source: one request per second for longer than the keeping time never gets a
  // new full burst.
  for (int i = 0; i < 15; ++i) {
    clock->Advance(1s);
    EXPECT_EQ(Passing("10.0.0.1", 2), 1) << i;
  }
  clock->Advance(11s);  // idle past the keeping time: forgotten, then a full burst
  EXPECT_EQ(Passing("10.0.0.1", 6), 5);
}

TEST_F(TokenLimiterTest, ErrorsOtherThanTheRate) {
  Build(Rates({{1s, 10, 1}}));
  http::Recorder w;
  http::Request r;  // no remote address: the extractor fails
  Serve(io, *limiter, w, r);
  EXPECT_EQ(w.Code, 500);

  // A request costing more than a burst.
  auto costly = std::make_shared<utils::ExtractorFunc>(
      [](const http::Request&) -> base::Result<utils::Source> {
        return utils::Source{"x", 2};
      });
  auto tl = TokenLimiter::New(ok, costly, Rates({{1s, 10, 1}}), {Clock(clock)});
  ASSERT_TRUE(tl);
  http::Recorder w2;
  Serve(io, **tl, w2, r);
  EXPECT_EQ(w2.Code, 500);
}

TEST_F(TokenLimiterTest, PerRequestRates) {
  struct ByHeader final : RateExtractor {
    base::Result<RateSet> Extract(const http::Request& r) const override {
      if (r.Header.Get("X-Plan") == "bad") {
        return base::NewError("unknown plan");
      }
      RateSet rs;
      if (r.Header.Get("X-Plan") == "gold") {
        (void)rs.Add(1s, 3, 3);
      }
      return rs;
    }
  };
  Build(Rates({{1s, 1, 1}}), "request.header.X-Plan", {ExtractRates(std::make_shared<ByHeader>())});
  auto passing = [&](std::string_view plan, int n) {
    int passed = 0;
    for (int i = 0; i < n; ++i) {
      http::Recorder w;
      http::Request r;
      r.Header.Set("X-Plan", plan);
      Serve(io, *limiter, w, r);
      passed += w.Code == 200 ? 1 : 0;
    }
    return passed;
  };
  EXPECT_EQ(passing("gold", 5), 3);
  EXPECT_EQ(passing("silver", 5), 1);  // empty set: the defaults
  EXPECT_EQ(passing("bad", 5), 1);     // failed extraction: the defaults
}

TEST(TokenLimiterNew, Refusals) {
  auto ok = http::NotFoundHandler();
  auto ex = *utils::NewExtractor("client.ip");
  auto tl = TokenLimiter::New(ok, ex, RateSet());
  ASSERT_FALSE(tl);
  EXPECT_EQ(tl.error().Message(), "provide default rates");
  tl = TokenLimiter::New(ok, nullptr, Rates({{1s, 1, 1}}));
  ASSERT_FALSE(tl);
  EXPECT_EQ(tl.error().Message(), "provide extract function");
}

TEST(TtlMap, ExpiryAndEviction) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(100));
  auto m = *TtlMap<int>::New(2, clock);
  m.Set("a", 1, 5);
  m.Set("b", 2, 3);
  clock->Advance(2s);
  m.Set("c", 3, 10);  // full: b goes, expiring soonest
  EXPECT_EQ(m.Get("b"), nullptr);
  ASSERT_NE(m.Get("a"), nullptr);
  EXPECT_EQ(*m.Get("a"), 1);
  clock->Advance(3s);  // a stored at 100 for 5 s
  EXPECT_EQ(m.Get("a"), nullptr);
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_TRUE(m.Touch("c", 1));
  clock->Advance(1s);
  EXPECT_EQ(m.Get("c"), nullptr);
  EXPECT_FALSE(TtlMap<int>::New(0, clock));
}

}  // namespace
}  // namespace druvel::ratelimit
