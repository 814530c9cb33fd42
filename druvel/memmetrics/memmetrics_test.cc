/*
 * Exercises the rolling counters, ratio counter, histograms, round-trip metrics and median split
 * with fixed inputs. A fake clock, handed in through the options, drives nearly all time-dependent
 * cases, so expiry and rotation happen at exact seconds and no test sleeps. Most tests build an
 * object, record, move the clock and compare totals. One runs real threads against a single
 * metrics object while its clock stands still.
 */
#include "druvel/memmetrics/memmetrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace druvel::memmetrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The clock is shared: the test keeps one pointer to move the time while the object under test
// reads it through another.
std::shared_ptr<base::FakeClock> ClockAt(int64_t sec) {
  return std::make_shared<base::FakeClock>(base::UnixTime(sec));
}

TEST(RollingCounter, ConstructionErrors) {
  struct Case {
    int buckets;
    base::Duration resolution;
    const char* want;  // empty: accepted
  };
  // Zero buckets is refused like a negative count, and 999 ms sits just under the one-second
  // minimum, which the fourth case meets exactly.
  const Case cases[] = {
      {0, seconds(1), "Buckets should be >= 0"},
      {-1, seconds(1), "Buckets should be >= 0"},
      {10, milliseconds(999), "Resolution should be larger than a second"},
      {10, seconds(1), ""},
      {1, seconds(60), ""},
  };
  for (const auto& c : cases) {
    auto r = NewCounter(c.buckets, c.resolution);
    if (*c.want == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Buckets(), c.buckets);
      EXPECT_EQ(r->WindowSize(), c.resolution * c.buckets);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(RollingCounter, ForgetsCountsOlderThanTheWindow) {
  struct Step {
    int64_t at;
    int64_t inc;   // 0: only count
    int64_t want;  // count after the step
  };
  // The window is 10 periods of one second. In the first sequence, second 109 still covers 100 to
  // 109; at 110 the increment from 100 is gone, and at 115 the one from 105 follows.
  const std::vector<std::vector<Step>> sequences = {
      {{100, 1, 1}, {105, 1, 2}, {109, 0, 2}, {110, 0, 1}, {111, 0, 1}, {115, 0, 0}},
      {{100, 1, 1}, {102, 1, 2}, {115, 0, 0}},
      // A count in between does not move the last increment.
      {{100, 3, 3}, {104, 0, 3}, {109, 0, 3}, {110, 0, 0}},
      {{100, 2, 2}, {100, 5, 7}, {200, 0, 0}, {200, 1, 1}},
  };
  for (const auto& seq : sequences) {
    auto clock = ClockAt(seq.front().at);
    auto c = NewCounter(10, seconds(1), {CounterClock(clock)});
    ASSERT_TRUE(c.has_value());
    for (const auto& s : seq) {
      // Each step lands 300 ms into its second, so the counter has to round times down to whole
      // periods.
      clock->Set(base::UnixTime(s.at, 300000000));
      if (s.inc != 0) {
        c->Inc(s.inc);
      }
      // Counting after each step, even one without an increment, checks that reading alone drops
      // old periods.
      EXPECT_EQ(c->Count(), s.want) << "at " << s.at;
    }
  }
}

// Period numbers are seconds divided by 2. At 109 the current one is 54 and the window holds 50 to
// 54, so both increments count; at 110 it holds 51 to 55 and period 50 is out. At 116 it starts at
// 54, past the second increment's 53.
TEST(RollingCounter, WiderResolutionKeepsItsWholeWindow) {
  auto clock = ClockAt(100);
  auto c = NewCounter(5, seconds(2), {CounterClock(clock)});
  ASSERT_TRUE(c.has_value());
  c->Inc(1);  // period [100, 102)
  clock->Set(base::UnixTime(106));
  c->Inc(1);  // period [106, 108)
  clock->Set(base::UnixTime(109));
  EXPECT_EQ(c->Count(), 2);
  clock->Set(base::UnixTime(110));  // the window is now [100+10, ...): the first period left
  EXPECT_EQ(c->Count(), 1);
  clock->Set(base::UnixTime(116));
  EXPECT_EQ(c->Count(), 0);
}

TEST(RollingCounter, TallyCloneResetAppend) {
  auto clock = ClockAt(100);
  auto c = NewCounter(3, seconds(1), {CounterClock(clock)});
  ASSERT_TRUE(c.has_value());
  c->Inc(1);
  c->Inc(1);  // same bucket: not tallied again
  EXPECT_EQ(c->CountedBuckets(), 1);
  // Second 105 leaves 103, 104 and 105 in the window with one count each. The two counts from 100
  // are gone, so the total is 3.
  for (int s = 101; s <= 105; s++) {
    clock->Set(base::UnixTime(s));
    c->Inc(1);
  }
  EXPECT_EQ(c->CountedBuckets(), 3);  // capped at the bucket count

  RollingCounter copy = c->Clone();
  EXPECT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.CountedBuckets(), 0);
  // Adding to the copy must leave the original at 3, which shows that the two do not share
  // buckets.
  copy.Inc(10);
  EXPECT_EQ(c->Count(), 3);
  EXPECT_EQ(copy.Count(), 13);
  // The original's own 3 plus the copy's 13 make 16.
  ASSERT_TRUE(c->Append(copy).has_value());
  EXPECT_EQ(c->Count(), 16);

  c->Reset();
  EXPECT_EQ(c->Count(), 0);
  EXPECT_EQ(c->CountedBuckets(), 0);
}

TEST(RatioCounter, RatioAndReadiness) {
  auto clock = ClockAt(1000);
  auto rc = NewRatioCounter(10, seconds(1), {RatioClock(clock)});
  ASSERT_TRUE(rc.has_value());
  // An empty counter reports 0 rather than dividing zero by zero.
  EXPECT_EQ(rc->Ratio(), 0);
  EXPECT_FALSE(rc->IsReady());
  for (int i = 0; i < 10; i++) {
    // The first pass stays at second 1000, so ten increments fill seconds 1000 to 1009, one per
    // bucket, and none has expired by the end.
    if (i > 0) {
      clock->Advance(seconds(1));
    }
    EXPECT_FALSE(rc->IsReady()) << i;
    // Passes 0, 4 and 8 go to A and the other seven to B, giving 3 / 10.
    if (i % 4 == 0) {
      rc->IncA(1);
    } else {
      rc->IncB(1);
    }
  }
  // Readiness needs all ten buckets counted; before the tenth increment it was still false.
  EXPECT_TRUE(rc->IsReady());
  EXPECT_EQ(rc->CountA(), 3);
  EXPECT_EQ(rc->CountB(), 7);
  EXPECT_EQ(rc->ProcessedCount(), 10);
  EXPECT_DOUBLE_EQ(rc->Ratio(), 0.3);
  EXPECT_EQ(rc->WindowSize(), seconds(10));
  rc->Reset();
  EXPECT_FALSE(rc->IsReady());
  EXPECT_EQ(rc->ProcessedCount(), 0);

  auto bad = NewRatioCounter(0, seconds(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Buckets should be >= 0");
}

TEST(HDRHistogram, ParametersAreChecked) {
  struct Case {
    int64_t low, high;
    int sigfigs;
    const char* want;
  };
  // Each case breaks a single rule. In the last one, 15 is above the lowest value 10 but below
  // twice that, 20.
  const Case cases[] = {
      {1, 3600000000, 0, "sigfigs must be [1,5] (was 0)"},
      {1, 3600000000, 6, "sigfigs must be [1,5] (was 6)"},
      {0, 100, 2, "lowest trackable value must be >= 1 (was 0)"},
      {10, 15, 2, "highest trackable value must be >= 2 * lowest trackable value (was 15)"},
  };
  for (const auto& c : cases) {
    auto h = NewHDRHistogram(c.low, c.high, c.sigfigs);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), c.want);
  }
}

TEST(HDRHistogram, QuantilesWithinPrecision) {
  auto h = NewHDRHistogram(1, 3600000000, 2);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->ValueAtQuantile(50), 0);  // empty
  ASSERT_TRUE(h->RecordLatencies(milliseconds(1), 1).has_value());
  const auto one = h->LatencyAtQuantile(50);
  // 1 ms is 1000 microseconds. Its slot covers 1000 to 1003 and the quantile reports the upper
  // end, so the result may exceed the input, by at most 1 percent here.
  EXPECT_GE(one, milliseconds(1));
  EXPECT_LE(one, std::chrono::microseconds(1010));

  auto u = NewHDRHistogram(1, 3600000000, 2);
  ASSERT_TRUE(u.has_value());
  // One count for each value from 1 to 100000 makes the expected quantile q * 1000. The exceptions
  // are q 0, which gives the smallest value, and 150, which is held to 100.
  for (int64_t v = 1; v <= 100000; v++) {
    ASSERT_TRUE(u->RecordValues(v, 1).has_value());
  }
  struct Case {
    double q;
    double want;
  };
  const Case cases[] = {{0, 1},      {10, 10000},   {50, 50000},
                        {99, 99000}, {100, 100000}, {150, 100000}};
  for (const auto& c : cases) {
    const double got = static_cast<double>(u->ValueAtQuantile(c.q));
    // The tolerance scales with the value, as the histogram's precision does. At q 0 it is 0.01,
    // so the answer has to be exactly 1.
    EXPECT_NEAR(got, c.want, c.want * 0.01) << "q=" << c.q;
  }
}

TEST(HDRHistogram, RefusesValuesOutOfRangeAndMerges) {
  auto h = NewHDRHistogram(1, 3600000000, 2);
  ASSERT_TRUE(h.has_value());
  // One hour is 3600000000 microseconds, the highest value itself. The extra second goes over it,
  // while the exact limit is accepted below.
  EXPECT_FALSE(h->RecordLatencies(std::chrono::hours(1) + seconds(1), 1).has_value());
  EXPECT_FALSE(h->RecordValues(-1, 1).has_value());
  EXPECT_TRUE(h->RecordValues(3600000000, 1).has_value());
  EXPECT_EQ(h->TotalCount(), 1);

  auto other = NewHDRHistogram(1, 3600000000, 2);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->RecordValues(10, 3).has_value());
  // Taken before the merge, so it must keep a total of 1.
  auto snapshot = h->Export();
  ASSERT_TRUE(h->Merge(&*other).has_value());
  EXPECT_EQ(h->TotalCount(), 4);
  // Of the four counts, three are 10 and one is 3600000000. The target is the second count, and
  // values below 256 have a slot of their own, so the answer is exact.
  EXPECT_EQ(h->ValueAtQuantile(50), 10);
  EXPECT_EQ(snapshot.TotalCount(), 1);  // the export is independent
  auto nil = h->Merge(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "other is nil");

  // Different parameters merge value by value; what does not fit is dropped.
  auto narrow = NewHDRHistogram(1, 1000, 2);
  ASSERT_TRUE(narrow.has_value());
  ASSERT_TRUE(narrow->Merge(&*h).has_value());
  // The three 10s fit under 1000; the single 3600000000 does not.
  EXPECT_EQ(narrow->TotalCount(), 3);
  h->Reset();
  EXPECT_EQ(h->TotalCount(), 0);
}

TEST(RollingHDRHistogram, RotatesAtMostOncePerRecording) {
  auto clock = ClockAt(1000);
  // Three buckets of 10 s; the index after each recording shows whether the ring has turned.
  auto rh = NewRollingHDRHistogram(1, 3600000000, 2, seconds(10), 3, {RollingClock(clock)});
  ASSERT_TRUE(rh.has_value());
  ASSERT_TRUE(rh->RecordValues(100, 1).has_value());
  EXPECT_EQ(rh->Index(), 1);  // the first recording rotates at once
  clock->Advance(seconds(5));
  ASSERT_TRUE(rh->RecordValues(200, 1).has_value());
  EXPECT_EQ(rh->Index(), 1);
  // Exactly 10 s after the last rotation is enough to rotate again.
  clock->Advance(seconds(5));
  ASSERT_TRUE(rh->RecordValues(300, 1).has_value());
  EXPECT_EQ(rh->Index(), 2);
  auto m = rh->Merged();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->TotalCount(), 3);

  // After a long idle time one rotation happens: the older bucket still holds its values.
  clock->Advance(seconds(1000));
  // Index 2 wraps to bucket 0, which was still empty, so nothing is lost and the total becomes 4.
  ASSERT_TRUE(rh->RecordValues(400, 1).has_value());
  EXPECT_EQ(rh->Index(), 0);
  m = rh->Merged();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->TotalCount(), 4);
  clock->Advance(seconds(10));
  ASSERT_TRUE(rh->RecordValues(500, 1).has_value());  // rotates over the first two values
  m = rh->Merged();
  ASSERT_TRUE(m.has_value());
  // Bucket 1 held 100 and 200. Clearing it leaves 300, 400 and 500.
  EXPECT_EQ(m->TotalCount(), 3);

  auto copy = rh->Export();
  // The copy has the same shape and contents, so each bucket doubles and 3 becomes 6.
  ASSERT_TRUE(rh->Append(copy).has_value());
  m = rh->Merged();
  EXPECT_EQ(m->TotalCount(), 6);
  // Differs from the first ring in its bucket count alone, which is enough for Append to refuse
  // it.
  auto other = NewRollingHDRHistogram(1, 3600000000, 2, seconds(10), 4, {RollingClock(clock)});
  ASSERT_TRUE(other.has_value());
  auto err = rh->Append(*other);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "can't merge");

  rh->Reset();
  EXPECT_EQ(rh->Index(), 0);
  EXPECT_EQ(rh->Merged()->TotalCount(), 0);

  // The ring has no check of its own for the figures; the error comes up from building its first
  // bucket.
  auto bad = NewRollingHDRHistogram(1, 3600000000, 9, seconds(10), 6);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "sigfigs must be [1,5] (was 9)");
}

std::unique_ptr<RTMetrics> NewMetrics(std::shared_ptr<base::Clock> clock) {
  auto m = NewRTMetrics({RTClock(std::move(clock))});
  // A fatal ASSERT needs a function that returns void, so a helper with a result has to use
  // EXPECT.
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

TEST(RTMetrics, RatiosOverTheWindow) {
  auto clock = ClockAt(5000);
  auto m = NewMetrics(clock);
  // Ratios without any recorded requests are 0.
  EXPECT_EQ(m->NetworkErrorRatio(), 0);
  EXPECT_EQ(m->ResponseCodeRatio(500, 600, 0, 600), 0);
  m->Record(502, milliseconds(1));
  m->Record(504, milliseconds(1));
  m->Record(200, milliseconds(1));
  // 502 and 504 count as network errors, 200 does not.
  EXPECT_DOUBLE_EQ(m->NetworkErrorRatio(), 2.0 / 3);
  EXPECT_DOUBLE_EQ(m->ResponseCodeRatio(500, 600, 0, 600), 2.0 / 3);
  // No code lies between 300 and 400, and the empty denominator gives 0.
  EXPECT_EQ(m->ResponseCodeRatio(500, 600, 300, 400), 0);
  // One 200 against one 502; 504 lies outside the second range, so the ratio is 1 / 1.
  EXPECT_EQ(m->ResponseCodeRatio(200, 201, 500, 503), 1);
  EXPECT_EQ(m->TotalCount(), 3);
  EXPECT_EQ(m->NetworkErrorCount(), 2);
  EXPECT_EQ(m->CounterWindowSize(), seconds(10));
  EXPECT_EQ(m->StatusCodesCounts(), (std::map<int, int64_t>{{200, 1}, {502, 1}, {504, 1}}));

  clock->Advance(seconds(5));
  m->Record(200, milliseconds(1));
  EXPECT_DOUBLE_EQ(m->NetworkErrorRatio(), 2.0 / 4);
  // The clock is now at 5011, and the 10 s window still holds the answer from 5005 but not those
  // from 5000.
  clock->Advance(seconds(6));  // the first three answers left the window
  EXPECT_EQ(m->NetworkErrorRatio(), 0);
  EXPECT_EQ(m->TotalCount(), 1);
  // Codes whose counts have all expired are missing from the map instead of showing 0.
  EXPECT_EQ(m->StatusCodesCounts(), (std::map<int, int64_t>{{200, 1}}));

  m->Reset();
  EXPECT_EQ(m->TotalCount(), 0);
  EXPECT_TRUE(m->StatusCodesCounts().empty());
}

TEST(RTMetrics, LatencyQuantilesAndOverlongLatency) {
  auto clock = ClockAt(5000);
  auto m = NewMetrics(clock);
  for (int i = 1; i <= 100; i++) {
    m->Record(200, milliseconds(i));
  }
  // Two hours is too long for the latency histogram, but the request still counts: 101 in total
  // against 100 latencies.
  m->Record(200, std::chrono::hours(2));
  EXPECT_EQ(m->TotalCount(), 101);
  auto h = m->LatencyHistogram();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->TotalCount(), 100);
  // Durations count nanoseconds, so 50 ms is 50e6.
  EXPECT_NEAR(static_cast<double>(h->LatencyAtQuantile(50).count()), 50e6, 50e6 * 0.01);
  EXPECT_NEAR(static_cast<double>(h->LatencyAtQuantile(90).count()), 90e6, 90e6 * 0.01);

  // With steady traffic the merged view covers 50 to 60 s.
  for (int s = 0; s < 70; s++) {
    clock->Advance(seconds(1));
    m->Record(200, milliseconds(500));
  }
  h = m->LatencyHistogram();
  ASSERT_TRUE(h.has_value());
  EXPECT_GE(h->TotalCount(), 50);
  EXPECT_LE(h->TotalCount(), 60);
  // With 50 to 60 values, 1 percent comes to the first count, the smallest latency. A single one
  // left from the 1 to 100 ms requests would show up here.
  EXPECT_NEAR(static_cast<double>(h->LatencyAtQuantile(1).count()), 500e6, 500e6 * 0.01);
}

TEST(RTMetrics, ExportAppendAndFactoryFailure) {
  auto clock = ClockAt(5000);
  auto a = NewMetrics(clock);
  auto b = NewMetrics(clock);
  a->Record(200, milliseconds(10));
  b->Record(200, milliseconds(20));
  b->Record(502, milliseconds(30));

  // Appending an object to itself is refused with an error.
  auto self = a->Append(a.get());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Message(), "RTMetrics cannot append to self");
  ASSERT_TRUE(a->Append(b.get()).has_value());
  EXPECT_EQ(a->TotalCount(), 3);
  EXPECT_EQ(a->NetworkErrorCount(), 1);
  EXPECT_EQ(a->StatusCodesCounts(), (std::map<int, int64_t>{{200, 2}, {502, 1}}));
  EXPECT_EQ(a->LatencyHistogram()->TotalCount(), 3);

  // The 404 recorded after the export must not reach the copy.
  auto copy = a->Export();
  a->Record(404, milliseconds(1));
  EXPECT_EQ(copy->TotalCount(), 3);
  EXPECT_EQ(copy->StatusCodesCounts().count(404), 0u);
  EXPECT_EQ(copy->LatencyHistogram()->TotalCount(), 3);

  // Counters for new codes come from the factory; when it fails, only that code is not counted.
  int made = 0;
  // The factory hands out three counters and then fails. Code 200 must still get one and code 500
  // none, yet the total includes both requests. The lambda refers to made and clock, which outlive
  // the object.
  auto limited = NewRTMetrics({RTClock(clock), RTCounter([&]() -> base::Result<RollingCounter> {
                                 if (++made > 3) {
                                   return base::NewError("no more counters");
                                 }
                                 return NewCounter(10, seconds(1), {CounterClock(clock)});
                               })});
  ASSERT_TRUE(limited.has_value());
  (*limited)->Record(200, milliseconds(1));
  (*limited)->Record(500, milliseconds(1));
  EXPECT_EQ((*limited)->TotalCount(), 2);
  EXPECT_EQ((*limited)->StatusCodesCounts(), (std::map<int, int64_t>{{200, 1}}));

  // Here the factory fails at once, so construction itself fails and passes on the factory's
  // error.
  auto failing = NewRTMetrics({RTCounter([] { return NewCounter(0, seconds(1)); })});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Message(), "Buckets should be >= 0");
}

TEST(RTMetrics, SharedByManyThreads) {
  // The clock does not move during the test, so no count expires and the final totals are exact.
  auto clock = ClockAt(5000);
  auto m = NewMetrics(clock);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  // The reader checks no values; it is there to run the reading methods while the writers record.
  std::thread reader([&] {
    while (!done.load()) {
      (void)m->NetworkErrorRatio();
      (void)m->ResponseCodeRatio(500, 600, 0, 600);
      (void)m->LatencyHistogram();
      (void)m->StatusCodesCounts();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Odd passes answer 500, 502, 504 or 506 depending on the thread, even ones 200. Each
        // thread gives 2500 errors, so the 502 and 504 threads together make 5000, and all four
        // make half of the 20000 requests.
        m->Record(i % 2 == 0 ? 200 : 500 + 2 * t, std::chrono::microseconds(i + 1));
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  // Set after the writers have joined, so reads overlap the whole run; without it the reader would
  // not end and its join would hang.
  done = true;
  reader.join();
  EXPECT_EQ(m->TotalCount(), kThreads * kPerThread);
  EXPECT_EQ(m->NetworkErrorCount(), kPerThread);  // two threads answer 502 and 504 half the time
  EXPECT_DOUBLE_EQ(m->ResponseCodeRatio(500, 600, 0, 600), 0.5);
  EXPECT_EQ(m->LatencyHistogram()->TotalCount(), kThreads * kPerThread);
}

TEST(SplitFloat64, MedianSplit) {
  struct Case {
    std::vector<double> values;
    std::set<double> good, bad;
  };
  const Case cases[] = {
      {{0, 0.5}, {0}, {0.5}},
      {{0.1, 0.1}, {0.1}, {}},
      {{0.2, 0.3, 0.9}, {0.2, 0.3}, {0.9}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    // The results are sets, so the two equal 0.1 values come back as one, and an empty input gives
    // two empty sets.
    auto [good, bad] = SplitFloat64(1.5, 0, c.values);
    EXPECT_EQ(good, c.good);
    EXPECT_EQ(bad, c.bad);
  }
  EXPECT_EQ(median({3, 1, 2}), 2);
  // With an even number of values the median is the mean of the middle two, 2 and 3; the input
  // need not be sorted.
  EXPECT_EQ(median({4, 1, 2, 3}), 2.5);
  // The median is 0.3 and the distances from it are 0.1, 0 and 0.6, whose median is 0.1.
  EXPECT_DOUBLE_EQ(medianAbsoluteDeviation({0.2, 0.3, 0.9}), 0.1);
}

}  // namespace
}  // namespace druvel::memmetrics
