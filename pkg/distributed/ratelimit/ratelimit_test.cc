// The data node's rate-limit server: hand-over and answer time-outs, late verdicts, broken
// streams.
#include "pkg/distributed/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/fmt.h"

namespace quorvessa::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A control node on the far end: answers each question after `delay` with "verdict <source>",
// or fails the receive when `breakOnRecv` is set.
struct FakeStream : ConnectServer {
  // Changed by a test while the pump runs.
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
  bool breakOnRecv = false;
  base::Status Send(const ConsumeRequest& req) override {
    last = req;
    return base::Ok();
  }
  base::Result<ConsumeResponse> Recv() override {
    std::this_thread::sleep_for(delay.load());
    if (breakOnRecv) {
      return base::Errorf("transport is closing");
    }
    return ConsumeResponse{"verdict " + last.source};
  }
  ConsumeRequest last;
};

TEST(RatelimitServer, NoStreamTimesOutAfterHandOverLimit) {
  Server s;
  const auto start = Clock::now();
  auto resp = s.Consume({"10.0.0.1", "web"});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), kServerTimedOut);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

TEST(RatelimitServer, LateVerdictTimesOutAndNextQuestionGetsItsOwn) {
  Server s;
  FakeStream stream;
  stream.delay = 250ms;
  std::thread pump([&] { (void)s.Connect(stream); });

  auto first = s.Consume({"a", "web"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), kServerTimedOut);

  // The pump drops the late verdict of "a" and takes the next question.
  stream.delay = 0ms;
  std::optional<ConsumeResponse> second;
  for (int i = 0; i < 50 && !second; ++i) {
    if (auto r = s.Consume({"b", "web"})) {
      second = *r;
    }
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error, "verdict b");

  s.Close();
  pump.join();
}

TEST(RatelimitServer, BrokenStreamLetsTheWaitingQuestionPass) {
  Server s;
  FakeStream stream;
  stream.breakOnRecv = true;
  base::Status pumpStatus;
  std::thread pump([&] { pumpStatus = s.Connect(stream); });
  auto resp = s.Consume({"a", "web"});
  pump.join();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->error, "");
  EXPECT_FALSE(pumpStatus);
}

TEST(RatelimitServer, ClosedServerEndsThePumpWithoutError) {
  Server s;
  FakeStream stream;
  std::thread closer([&] { s.Close(); });
  closer.join();
  EXPECT_TRUE(s.Connect(stream));
}

}  // namespace
}  // namespace quorvessa::ratelimit
