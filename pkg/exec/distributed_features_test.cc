// The control node's token buckets per frontend and source, and the handler of one stream.
#include "pkg/exec/distributed_features.h"

#include <gtest/gtest.h>

#include <deque>

#include "pkg/exec/executor.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {
namespace {

using namespace std::chrono_literals;

// The current configuration of one provider, from its frontends' JSON.
struct Fixture {
  CurrentConfiguration current;
  std::mutex lock;
  // Time moves only when a test advances this clock, so refills and expiry are exact.
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::UnixTime(1'000'000));

  void SetFrontends(std::string_view frontendsJSON) {
    korvane::types::Configuration c;
    auto st = reflect::UnmarshalJSON(base::Sprintf(R"({"frontends":%s})", frontendsJSON), c);
    ASSERT_TRUE(st);
    korvane::types::Configurations all;
    all["cluster"] = std::move(c);
    // Replaces the whole configuration, so a second call drops the frontends of the first.
    current.Set(std::move(all));
  }
};

constexpr std::string_view kTwoRates =
    R"({"web":{"backend":"b","rateLimit":{"extractorFunc":"client.ip","rateset":{
      "a":{"period":"1s","average":10,"burst":10},"b":{"period":"1m","average":20,"burst":20}}}}})";

// The requests come 100 ms apart. Rate a refills one token per 100 ms and never runs out; rate b
// starts with 20 tokens and refills one per 3 s, so the 20 requests, spread over 2 s, use it up.
// The refusal must name the 3 s of b, not the shorter wait of a.
TEST(DistributedFeatures, TwoRatesRefuseThe21stWithTheLongerBucketsWait) {
  Fixture f;
  f.SetFrontends(kTwoRates);
  DistributedFeaturesController c(&f.current, &f.lock, f.clock);
  for (int i = 0; i < 20; ++i) {
    auto v = c.Verdict({"10.0.0.1", "web"});
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "") << "request " << i + 1;
    f.clock->Advance(100ms);
  }
  auto refused = c.Verdict({"10.0.0.1", "web"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "Request blocked by rate limiting. Please wait for 3s before sending new requests");
  // Another source has buckets of its own.
  auto other = c.Verdict({"10.0.0.2", "web"});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "");
}

// How many questions pass in a row, up to `limit`.
int PassesInARow(DistributedFeaturesController& c, int limit) {
  int n = 0;
  while (n < limit && *c.Verdict({"s", "web"}) == "") {
    ++n;
  }
  return n;
}

// The lives follow from ten times the longest period in whole seconds, plus one: 1 s gives 11 s,
// 500 ms counts as 0 and gives 1 s, and 1 m gives 601 s.
TEST(DistributedFeatures, BucketSetLivesTenLongestPeriodsAndOneSecond) {
  struct Case {
    const char* period;
    std::chrono::milliseconds ttl;
  };
  for (const Case& c : {Case{"1s", 11s}, Case{"500ms", 1s}, Case{"1m", 601s}}) {
    Fixture f;
    f.SetFrontends(base::Sprintf(
        R"({"web":{"backend":"b","rateLimit":{"extractorFunc":"client.ip","rateset":{"a":{"period":"%s","average":1,"burst":100}}}}})",
        c.period));
    DistributedFeaturesController ctl(&f.current, &f.lock, f.clock);
    ASSERT_EQ(PassesInARow(ctl, 100), 100) << c.period;
    // Just before the end the drained set is still there: only what refilled passes.
    f.clock->Advance(c.ttl - 100ms);
    // The burst of 100 was used up, and one token per period came back: about 10 after 10.9 s at 1
    // s, 1 after 0.9 s at 500 ms, and 10 after 600.9 s at 1 m, all well under 50. These questions
    // must not prolong the entry's life, or the next check would fail.
    EXPECT_LT(PassesInARow(ctl, 50), 50) << c.period;
    // At the end the source starts full again.
    f.clock->Advance(100ms);
    EXPECT_EQ(PassesInARow(ctl, 50), 50) << c.period;
  }
}

// With a burst of 1 and a still clock, the second question is refused. Once the limit is gone, the
// same source must pass repeatedly, which shows that its existing bucket set was updated and not
// merely left to expire.
TEST(DistributedFeatures, RemovedRateLimitLetsKnownSourcesPass) {
  Fixture f;
  f.SetFrontends(
      R"({"web":{"backend":"b","rateLimit":{"extractorFunc":"client.ip","rateset":{"a":{"period":"1m","average":1,"burst":1}}}}})");
  DistributedFeaturesController c(&f.current, &f.lock, f.clock);
  EXPECT_EQ(*c.Verdict({"s", "web"}), "");
  EXPECT_NE(*c.Verdict({"s", "web"}), "");
  f.SetFrontends(R"({"web":{"backend":"b"}})");
  EXPECT_EQ(*c.Verdict({"s", "web"}), "");
  EXPECT_EQ(*c.Verdict({"s", "web"}), "");
}

// Questions from a list; what was sent back, and whether the stream was closed.
struct FakeClient : ConnectClient {
  std::deque<ratelimit::ConsumeRequest> questions;
  std::vector<std::string> answers;
  bool closed = false;
  base::Result<ratelimit::ConsumeRequest> Recv() override {
    if (questions.empty()) {
      // Running out of questions looks like a closed connection, which is what lets
      // HandleConnection return.
      return base::NewError("transport is closing");
    }
    auto q = questions.front();
    questions.pop_front();
    return q;
  }
  base::Status Send(const ratelimit::ConsumeResponse& resp) override {
    answers.push_back(resp.error);
    return base::Ok();
  }
  void Close() override { closed = true; }
};

// An average of 0 is not accepted as a rate, so both questions for "bad" pass. Between them,
// "good" uses its single token on the second question and is refused on the fourth, which shows
// that the stream and its buckets outlive the failures.
TEST(DistributedFeatures, BadRateOnOneFrontendLeavesAnotherLimited) {
  Fixture f;
  f.SetFrontends(
      R"({"bad":{"backend":"b","rateLimit":{"extractorFunc":"client.ip","rateset":{"a":{"period":"1s","average":0,"burst":1}}}},
          "good":{"backend":"b","rateLimit":{"extractorFunc":"client.ip","rateset":{"a":{"period":"1m","average":1,"burst":1}}}}})");
  DistributedFeaturesController c(&f.current, &f.lock, f.clock);
  FakeClient stream;
  stream.questions = {{"s", "bad"}, {"s", "good"}, {"s", "bad"}, {"s", "good"}};
  c.HandleConnection(stream, "node-1");
  ASSERT_EQ(stream.answers.size(), 4u);
  EXPECT_EQ(stream.answers[0], "");
  EXPECT_EQ(stream.answers[1], "");
  EXPECT_EQ(stream.answers[2], "");
  EXPECT_NE(stream.answers[3], "");
  EXPECT_TRUE(stream.closed);
}

// Both pointers are null, so the question must fail before either the lock or the holder is used.
TEST(DistributedFeatures, NoConfigurationHolderFailsTheQuestion) {
  DistributedFeaturesController c(nullptr, nullptr);
  auto v = c.Verdict({"s", "web"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "no configuration found for distributed rate limit");
}

}  // namespace
}  // namespace quorvessa::exec

namespace quorvessa::exec {
namespace {

// The background context never ends, so the test finishes only because missing credentials are
// reported before the endpoint is opened.
TEST(DistributedFeatures, DatanodeTaskWithoutCredentialsFails) {
  DistributedFeaturesDatanodeController c(std::make_shared<ratelimit::Server>(), nullptr);
  base::Context ctx = base::Background();
  EXPECT_FALSE(c.Wait(ctx));
}

TEST(DistributedFeatures, BothKindsAreDispatched) {
  v1::Task t;
  t.mutable_spec()->mutable_runtime()->set_kind("quorvessa-distributed-features-datanode-task");
  EXPECT_TRUE(WorkerExecutor().Controller(t));
}

}  // namespace
}  // namespace quorvessa::exec
