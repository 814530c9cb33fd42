#include "druvel/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

namespace druvel::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

RateSet Rates(std::initializer_list<rate> rates) {
  RateSet rs = NewRateSet();
  for (const auto& r : rates) {
    EXPECT_TRUE(rs.Add(r.period, r.average, r.burst).has_value());
  }
  return rs;
}

TEST(RateSet, AddChecksAndReplaces) {
  struct Case {
    base::Duration period;
    int64_t average, burst;
    const char* want;
  };
  const Case cases[] = {
      {seconds(0), 1, 1, "invalid period: 0s"}, {-seconds(1), 1, 1, "invalid period: -1s"},
      {seconds(1), 0, 1, "invalid average: 0"}, {seconds(1), -5, 1, "invalid average: -5"},
      {seconds(1), 1, 0, "invalid burst: 0"},
  };
  for (const auto& c : cases) {
    RateSet rs;
    auto st = rs.Add(c.period, c.average, c.burst);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(rs.empty());
  }
  RateSet rs;
  ASSERT_TRUE(rs.Add(minutes(1), 1000, 1000).has_value());
  ASSERT_TRUE(rs.Add(seconds(1), 10, 20).has_value());
  ASSERT_TRUE(rs.Add(seconds(1), 100, 200).has_value());
  EXPECT_EQ(rs.rates().size(), 2u);
  EXPECT_EQ(rs.String(), "map[1s:rate(100/1s, burst=200) 1m0s:rate(1000/1m0s, burst=1000)]");
}

TEST(TokenBucketSet, BurstThenDelay) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  auto set = NewTokenBucketSet(Rates({{seconds(1), 100, 200}}), clock);
  for (int i = 0; i < 200; i++) {
    auto d = set.Consume(1);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(*d, base::Duration::zero()) << i;
  }
  auto d = set.Consume(1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, milliseconds(10));
  EXPECT_EQ(set.Consume(3).value(), milliseconds(30));
  clock->Advance(milliseconds(10));
  EXPECT_EQ(set.Consume(1).value(), base::Duration::zero());
  EXPECT_EQ(set.GetMaxPeriod(), seconds(1));
}

TEST(TokenBucketSet, RefusedByOneRateTakesNothingFromTheOthers) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  auto set = NewTokenBucketSet(Rates({{seconds(1), 2, 2}, {minutes(1), 3, 3}}), clock);
  EXPECT_EQ(set.GetMaxPeriod(), minutes(1));
  EXPECT_EQ(set.Consume(1).value(), base::Duration::zero());
  EXPECT_EQ(set.Consume(1).value(), base::Duration::zero());
  // The per-second bucket is empty: the minute bucket keeps its last token.
  EXPECT_EQ(set.Consume(1).value(), milliseconds(500));
  EXPECT_EQ(set.buckets().at(minutes(1)).availableTokens(), 1);
  clock->Advance(seconds(1));
  EXPECT_EQ(set.Consume(1).value(), base::Duration::zero());
  // Now the minute bucket refuses: the per-second bucket keeps its token.
  EXPECT_EQ(set.Consume(1).value(), seconds(20));
  EXPECT_EQ(set.buckets().at(seconds(1)).availableTokens(), 1);

  // More tokens than a burst is an error; nothing is taken from any bucket.
  auto err = set.Consume(3);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "requested tokens larger than max tokens");
  EXPECT_EQ(set.buckets().at(seconds(1)).availableTokens(), 1);
  EXPECT_EQ(set.buckets().at(minutes(1)).availableTokens(), 0);
}

TEST(TokenBucketSet, RefillDropsTheFractionOfAToken) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  auto set = NewTokenBucketSet(Rates({{seconds(1), 100, 10}}), clock);  // a token per 10 ms
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(set.Consume(1).value(), base::Duration::zero());
  }
  // Every 15 ms one token accrues and half a token's time is lost with the refill.
  for (int i = 0; i < 4; i++) {
    clock->Advance(milliseconds(15));
    EXPECT_EQ(set.Consume(1).value(), base::Duration::zero()) << i;
  }
  EXPECT_EQ(set.Consume(1).value(), milliseconds(10));
  // Requests that come before a whole token do not hold the refill back.
  clock->Advance(milliseconds(6));
  EXPECT_EQ(set.Consume(1).value(), milliseconds(10));
  clock->Advance(milliseconds(6));
  EXPECT_EQ(set.Consume(1).value(), base::Duration::zero());
}

TEST(TokenBucketSet, UpdateKeepsCutsAndDrops) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  auto set = NewTokenBucketSet(Rates({{seconds(1), 10, 10}, {minutes(1), 100, 100}}), clock);
  ASSERT_EQ(set.Consume(4).value(), base::Duration::zero());
  set.Update(Rates({{seconds(1), 10, 5}, {seconds(10), 50, 50}}));
  ASSERT_EQ(set.buckets().size(), 2u);
  EXPECT_FALSE(set.buckets().contains(minutes(1)));
  EXPECT_EQ(set.buckets().at(seconds(1)).availableTokens(), 5);  // 6 left, cut to the burst
  EXPECT_EQ(set.buckets().at(seconds(10)).availableTokens(), 50);
  EXPECT_EQ(set.GetMaxPeriod(), seconds(10));
  set.Update(Rates({{seconds(1), 20, 20}}));
  EXPECT_EQ(set.buckets().at(seconds(1)).availableTokens(), 5);  // tokens stay
  EXPECT_EQ(set.GetMaxPeriod(), seconds(1));
  set.Update(RateSet());
  EXPECT_EQ(set.GetMaxPeriod(), base::Duration::zero());
  // Without buckets there is nothing to limit.
  EXPECT_EQ(set.Consume(1).value(), UndefinedDelay);
}

TEST(TokenBucket, EdgeRatesAndClockSteps) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  // More tokens per period than nanoseconds in it: never limited, never a division by zero.
  tokenBucket fine(rate{seconds(1), 2000000000, 3}, clock);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(fine.consume(3).value(), base::Duration::zero());
  }
  tokenBucket b(rate{seconds(1), 10, 2}, clock);
  ASSERT_EQ(b.consume(2).value(), base::Duration::zero());
  // A clock set back neither takes tokens away nor stops the refill until it catches up.
  clock->Advance(-std::chrono::hours(1));
  EXPECT_EQ(b.consume(1).value(), milliseconds(100));
  clock->Advance(milliseconds(100));
  EXPECT_EQ(b.consume(1).value(), base::Duration::zero());
  b.rollback();
  b.rollback();
  EXPECT_EQ(b.availableTokens(), 1);
  auto mismatch = b.update(rate{seconds(2), 1, 1});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "period mismatch: 1s != 2s");
}

}  // namespace
}  // namespace druvel::ratelimit
