/*
 * Covers the breaker from its trip expression up to whole requests passing through ServeHTTP.
 * Breaker time comes from a FakeClock that starts at 10000 s and is moved by the tests and the
 * Backend handler, so states, limits and log texts can be compared exactly. The lower tests call
 * activateFallback and recordAndCheck in the order ServeHTTP does, without a backend; the handler
 * tests send requests to a Backend whose status and latency they set. The tests with several
 * threads assert little beyond counts, since the interleaving varies.
 */
#include "druvel/cbreaker/cbreaker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "druvel/utils/testing.h"
#include "platform/http/proxy/recorder.h"
#include "platform/logging/process.h"

namespace druvel::cbreaker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Answer {
  int code;
  base::Duration latency;
  int times = 1;
};

// Puts the Clock option first, so a Clock in `extra` would win over it. `next` may stay null as
// long as no request goes through ServeHTTP before Wrap. On failure it returns null, which is why
// callers assert on the result.
std::shared_ptr<CircuitBreaker> MustNew(std::string_view expr,
                                        std::shared_ptr<base::FakeClock> clock,
                                        std::vector<CircuitBreakerOption> extra = {},
                                        http::HandlerPtr next = nullptr) {
  extra.insert(extra.begin(), Clock(std::move(clock)));
  auto cb = CircuitBreaker::New(std::move(next), expr, extra);
  EXPECT_TRUE(cb.has_value()) << expr << ": " << cb.error().Message();
  return cb.has_value() ? std::move(*cb) : nullptr;
}

TEST(TripExpression, HoldsOverTheMetrics) {
  struct Case {
    const char* expr;
    std::vector<Answer> answers;
    bool want;
  };
  // Two 502 of three answers give 2/3, above 0.5; one 504 of two gives exactly 0.5, which passes
  // >= but not >. A 500 is no network error, so that ratio stays 0.0. For the code ratio, three
  // answers from 500 up out of five give 0.6, two out of four 0.5. With no answers the ratios are
  // not above 0.5 and the latency is below 1.
  const Case cases[] = {
      {"NetworkErrorRatio() > 0.5", {}, false},
      {"NetworkErrorRatio() > 0.5", {{502, milliseconds(1), 2}, {200, milliseconds(1)}}, true},
      {"NetworkErrorRatio() > 0.5", {{504, milliseconds(1)}, {200, milliseconds(1)}}, false},
      {"NetworkErrorRatio() >= 0.5", {{504, milliseconds(1)}, {200, milliseconds(1)}}, true},
      {"NetworkErrorRatio() == 0.0", {{500, milliseconds(1)}}, true},
      {"NetworkErrorRatio() != 0.0", {{500, milliseconds(1)}}, false},
      {"LatencyAtQuantileMS(50.0) > 50",
       {{200, milliseconds(80), 3}, {200, milliseconds(10)}},
       true},
      {"LatencyAtQuantileMS(50.0) > 50",
       {{200, milliseconds(10), 3}, {200, milliseconds(80)}},
       false},
      {"LatencyAtQuantileMS(100.0) == 80", {{200, milliseconds(80)}}, true},
      {"LatencyAtQuantileMS(50.0) < 1", {}, true},
      {"LatencyAtQuantileMS(50.0) <= 10", {{200, milliseconds(10)}}, true},
      {"ResponseCodeRatio(500, 600, 0, 600) > 0.5", {}, false},
      {"ResponseCodeRatio(500, 600, 0, 600) > 0.5",
       {{500, milliseconds(1), 2}, {503, milliseconds(1)}, {200, milliseconds(1), 2}},
       true},
      {"ResponseCodeRatio(500, 600, 0, 600) > 0.5",
       {{500, milliseconds(1), 2}, {200, milliseconds(1), 2}},
       false},
      {"NetworkErrorRatio() > 0.5 || LatencyAtQuantileMS(50.0) > 50",
       {{200, milliseconds(100)}},
       true},
      {"NetworkErrorRatio() > 0.5 && LatencyAtQuantileMS(50.0) > 50",
       {{200, milliseconds(100)}},
       false},
      {"(NetworkErrorRatio() > 0.1 || ResponseCodeRatio(500, 600, 0, 600) > 0.9) && "
       "LatencyAtQuantileMS(99.0) >= 5",
       {{502, milliseconds(5)}, {200, milliseconds(5), 3}},
       true},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
    auto cb = MustNew(c.expr, clock);
    ASSERT_NE(cb, nullptr);
    for (const auto& a : c.answers) {
      for (int i = 0; i < a.times; i++) {
        // Goes straight to the metrics: recordAndCheck could trip the breaker, and the reset that
        // follows would empty what the condition is about to read.
        cb->metrics().Record(a.code, a.latency);
      }
    }
    // The breaker keeps its compiled condition private, so the text is compiled again and run
    // against the same breaker.
    auto condition = parseExpression(c.expr);
    ASSERT_TRUE(condition.has_value());
    EXPECT_EQ((*condition)(*cb), c.want) << c.expr;
  }
}

TEST(TripExpression, InvalidTexts) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // A comparison wants the metric call on its left, so a literal there is refused, and <= is
  // reported as lt just as < would be. In the last row the text is 22 characters long, so the
  // missing operand is reported at column 23.
  const Case cases[] = {
      {"NetworkErrorRatio() > 1", "expected float64, got int"},
      {"LatencyAtQuantileMS(50.0) > 100.0", "expected int, got float64"},
      {"LatencyAtQuantileMS(50) > 100",
       "cannot use int as float64 in argument 1 to LatencyAtQuantileMS"},
      {"0.5 < NetworkErrorRatio()", "lt: unsupported argument: float64"},
      {"1 == NetworkErrorRatio()", "eq: unsupported argument: int"},
      {"1 != NetworkErrorRatio()", "eq: unsupported argument: int"},
      {"\"a\" > NetworkErrorRatio()", "gt: unsupported argument: string"},
      {"1 <= NetworkErrorRatio()", "lt: unsupported argument: int"},
      {"1 >= NetworkErrorRatio()", "gt: unsupported argument: int"},
      {"NetworkErrorRatio()", "expected predicate, got cbreaker.toFloat64"},
      {"LatencyAtQuantileMS(50.0)", "expected predicate, got cbreaker.toInt"},
      {"0.5", "expected predicate, got float64"},
      {"!(NetworkErrorRatio() > 0.5)", "! is not supported"},
      {"-NetworkErrorRatio() > 0.5", "- is not supported"},
      {"NetworkErrorRatio() > -0.5", "- is not supported"},
      {"LatencyAtQuantileMS(-50.0) > 1", "*ast.UnaryExpr is not supported"},
      {"ResponseCodeRatio(500, 600, 0) > 0.5",
       "wrong number of arguments in call to ResponseCodeRatio: got 3, want 4"},
      {"ResponseCodeRatio(500.0, 600, 0, 600) > 0.5",
       "cannot use float64 as int in argument 1 to ResponseCodeRatio"},
      {"NetworkErrorRatio() > 0.5 && LatencyAtQuantileMS(50.0)",
       "cannot use cbreaker.toInt as cbreaker.hpredicate in argument 2 to &&"},
      {"NetworkErrorRatio() || NetworkErrorRatio() > 0.5",
       "cannot use cbreaker.toFloat64 as cbreaker.hpredicate in argument 1 to ||"},
      {"Latency() > 5", "unsupported function: Latency"},
      {"NetworkErrorRatio(x) > 0.5", "x is not defined"},
      {"LatencyAtQuantileMS(q.p) > 1", "q.p is not defined"},
      {"LatencyAtQuantileMS(m[0]) > 1", "properties are not supported"},
      {"LatencyAtQuantileMS('5') > 1", "unsupported function argument type: 'CHAR'"},
      {"NetworkErrorRatio > 0.5", "unsupported *ast.Ident"},
      {"NetworkErrorRatio() > ", "1:23: expected operand, found 'EOF'"},
  };
  for (const auto& c : cases) {
    auto p = parseExpression(c.expr);
    ASSERT_FALSE(p.has_value()) << c.expr;
    EXPECT_EQ(p.error().Message(), c.want) << c.expr;
    // The same text must also stop construction, with the parser's error passed on unchanged.
    auto cb = CircuitBreaker::New(nullptr, c.expr);
    ASSERT_FALSE(cb.has_value());
    EXPECT_EQ(cb.error().Message(), c.want);
  }
}

TEST(RatioController, RampsTowardsOneHalf) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  ratioController rc(clock, seconds(10));
  EXPECT_EQ(rc.targetRatio(), 0);
  // Refusals count too: these three raise denied to 3, which the shares below depend on.
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(rc.allowRequest());  // the target is 0 at the start
  }
  clock->Advance(seconds(5));
  // Half the recovery has passed, so the target is 0.5 * 5 / 10 = 0.25.
  EXPECT_DOUBLE_EQ(rc.targetRatio(), 0.25);
  EXPECT_FALSE(rc.allowRequest());  // 1/4 is not below 0.25
  EXPECT_TRUE(rc.allowRequest());   // 1/5 is
  EXPECT_EQ(rc.allowed(), 1);
  EXPECT_EQ(rc.denied(), 4);
  EXPECT_EQ(rc.String(), "RatioController(target=0.250000, current=0.200000, allowed=1, denied=4)");
}

class Effect final : public SideEffect {
 public:
  // Reports failure on each run, so the tests also go through the error branch of exec.
  base::Status Exec() override {
    std::lock_guard lock(mu_);
    runs_++;
    cv_.notify_all();
    return base::NewError("effect failed");  // logged; the state change stands
  }
  bool WaitRuns(int n) {
    std::unique_lock lock(mu_);
    // The effect runs on a real thread, so this waits in real time, at most 10 s. The predicate
    // also covers a run that ended before the wait began.
    return cv_.wait_for(lock, seconds(10), [&] { return runs_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

TEST(CircuitBreaker, TripsFallsBackAndRecoversGradually) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  auto tripped = std::make_shared<Effect>();
  auto standby = std::make_shared<Effect>();
  auto cb = MustNew("NetworkErrorRatio() > 0.5", clock, {OnTripped(tripped), OnStandby(standby)});
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->String(), "CircuitBreaker(state=standby)");

  // The first answer is checked at once; it is fine.
  EXPECT_FALSE(cb->activateFallback());
  // lastCheck_ starts at the epoch, far before 10000 s, so a check is due; it closes the next 100
  // ms.
  cb->recordAndCheck(200, milliseconds(1));
  EXPECT_EQ(cb->state(), cbState::standby);

  // Failures within the check period do not evaluate the condition.
  clock->Advance(milliseconds(50));
  cb->recordAndCheck(502, milliseconds(1));
  cb->recordAndCheck(502, milliseconds(1));
  EXPECT_EQ(cb->state(), cbState::standby);
  clock->Advance(milliseconds(51));
  // At 101 ms a check is due again and sees all four answers: three 502 of four are 0.75. The
  // skipped checks lost nothing, because answers are recorded either way.
  cb->recordAndCheck(502, milliseconds(1));
  ASSERT_EQ(cb->state(), cbState::tripped);
  EXPECT_EQ(cb->metrics().TotalCount(), 0);  // tripping resets the metrics
  EXPECT_EQ(cb->until(), clock->Now() + seconds(10));
  EXPECT_EQ(cb->String(), "CircuitBreaker(state=tripped, until=1970-01-01 02:46:50.101 +0000 UTC)");
  EXPECT_TRUE(tripped->WaitRuns(1));

  // While tripped everything falls back; an answer still in flight is recorded but its check
  // only notes the state.
  EXPECT_TRUE(cb->activateFallback());
  clock->Advance(seconds(1));
  // The check period has passed and the ratio is 1 / 1, yet until stays as it was: a late failure
  // does not prolong the fallback.
  cb->recordAndCheck(502, milliseconds(1));
  EXPECT_EQ(cb->metrics().TotalCount(), 1);
  EXPECT_EQ(cb->state(), cbState::tripped);
  clock->Advance(seconds(8));
  EXPECT_TRUE(cb->activateFallback());

  // The first request after the fallback duration starts recovery and is refused.
  clock->Advance(seconds(1));
  // The clock stands exactly at until, which already counts as over, since the tripped case asks
  // for now < until. The new controller's target is 0, hence the refusal.
  EXPECT_TRUE(cb->activateFallback());
  ASSERT_EQ(cb->state(), cbState::recovering);
  const base::Time end = cb->until();
  EXPECT_EQ(end, clock->Now() + seconds(10));

  // Over the recovery the share of passing requests grows towards one half.
  int allowedFirstHalf = 0;
  int allowedSecondHalf = 0;
  for (int i = 0; i < 100; i++) {
    // 100 steps of 99 ms make 9.9 s, just short of the 10 s recovery, so the state holds to the
    // last step.
    clock->Advance(milliseconds(99));
    const bool pass = !cb->activateFallback();
    if (pass) {
      // The 502 recorded while tripped may still be in the metrics. The first pass then makes it 1
      // of 2, which is not above 0.5, and later passes only lower the ratio, so recovery is not
      // cut short.
      cb->recordAndCheck(200, milliseconds(1));
      (i < 50 ? allowedFirstHalf : allowedSecondHalf)++;
    }
    ASSERT_EQ(cb->state(), cbState::recovering) << i;
  }
  EXPECT_GT(allowedFirstHalf, 5);
  EXPECT_GT(allowedSecondHalf, allowedFirstHalf);
  EXPECT_LE(allowedFirstHalf + allowedSecondHalf, 50);

  // After the recovery end the next request passes and the breaker is back to standby.
  clock->Set(end + milliseconds(1));
  EXPECT_FALSE(cb->activateFallback());
  EXPECT_EQ(cb->state(), cbState::standby);
  EXPECT_EQ(cb->until(), clock->Now());
  EXPECT_TRUE(standby->WaitRuns(1));
  EXPECT_FALSE(cb->activateFallback());
}

TEST(CircuitBreaker, RecoveringTripsAgainWhenTheConditionHolds) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  auto cb = MustNew("ResponseCodeRatio(500, 600, 0, 600) > 0.5", clock);
  ASSERT_NE(cb, nullptr);
  cb->recordAndCheck(500, milliseconds(1));
  ASSERT_EQ(cb->state(), cbState::tripped);
  clock->Advance(seconds(10));
  EXPECT_TRUE(cb->activateFallback());
  ASSERT_EQ(cb->state(), cbState::recovering);
  clock->Advance(seconds(5));
  bool passed = false;
  // At 5 s the target is 0.25 and one refusal is already counted. The shares tried are 1/2, 1/3,
  // 1/4 and 1/5, so the fourth try passes; 20 leaves room.
  for (int i = 0; i < 20 && !passed; i++) {
    passed = !cb->activateFallback();
  }
  ASSERT_TRUE(passed);
  // Tripping cleared the metrics, so this 503 stands alone at 1 / 1 and trips the breaker for a
  // full fallback duration.
  cb->recordAndCheck(503, milliseconds(1));
  EXPECT_EQ(cb->state(), cbState::tripped);
  EXPECT_EQ(cb->until(), clock->Now() + seconds(10));
}

TEST(CircuitBreaker, SharedByManyWorkers) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  // Every third answer of a worker is a 502, about 0.33 and so above 0.3. Latencies stay within 0
  // to 6 ms, so the second half of the expression never holds.
  auto cb = MustNew("NetworkErrorRatio() > 0.3 || LatencyAtQuantileMS(50.0) > 100", clock);
  ASSERT_NE(cb, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> fallbacks{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); i++) {
        if (cb->activateFallback()) {
          fallbacks++;
          continue;
        }
        cb->recordAndCheck((i + t) % 3 == 0 ? 502 : 200, milliseconds(i % 7));
        served++;
        (void)cb->String();
      }
    });
  }
  // Time moves on while the workers run: the breaker trips, recovers and trips again. On a
  // loaded machine the workers may get little time, so time moves until both paths were taken.
  for (int step = 0; step < 600 || (fallbacks.load() == 0 && step < 200000); step++) {
    // 600 steps of 50 ms are 30 s, longer than a 10 s fallback plus a 10 s recovery. Waiting on
    // fallbacks alone is enough: a fallback needs a trip, and a trip needs a recorded answer.
    clock->Advance(milliseconds(50));
    if (step % 64 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      std::this_thread::yield();
    }
  }
  stop = true;
  for (auto& w : workers) {
    w.join();
  }
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(fallbacks.load(), 0);
}

// A backend whose status and latency (on the breaker's fake clock) the test sets; it counts the
// requests that reach it and yields once mid-request, as a forwarder waiting on a socket does.
struct Backend {
  std::shared_ptr<base::FakeClock> clock;
  std::atomic<int> code{200};
  std::atomic<int64_t> latencyMS{1};
  std::atomic<int> calls{0};
  // Captures `this`, so the Backend has to stay in place and outlive the breaker's use of the
  // handler.
  http::HandlerPtr handler =
      http::HandlerFunc::New([this](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        calls++;
        auto ex = co_await boost::asio::this_coro::executor;
        // Suspends the request and queues it again, so other requests on the same io_context can
        // run in between.
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        // Falls between the two clock reads in ServeHTTP, so with one request in flight the
        // recorded latency is exactly latencyMS.
        clock->Advance(milliseconds(latencyMS.load()));
        w.WriteHeader(code.load());
        co_await w.Write("backend");
      });
};

struct Served {
  int code;
  std::string body;
};

Served ServeOne(boost::asio::io_context& io, http::Handler& h) {
  http::Recorder rec;
  http::Request r;
  utils::testutil::Serve(io, h, rec, r);
  return {rec.Code, rec.Body};
}

TEST(CircuitBreakerHandler, TripsAnswers503AndRecoversGradually) {
  boost::asio::io_context io;
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  Backend backend{clock};
  auto cb = MustNew("NetworkErrorRatio() > 0.5", clock, {}, backend.handler);
  ASSERT_NE(cb, nullptr);

  // Answers pass through unchanged and are recorded with their status.
  Served s = ServeOne(io, *cb);
  EXPECT_EQ(s.code, 200);
  EXPECT_EQ(s.body, "backend");
  backend.code = 502;
  // The first answer ended at 1 ms and closed checks until 101 ms; the next ends at 1 + 101 + 1 =
  // 103 ms, so it is checked.
  clock->Advance(milliseconds(101));
  s = ServeOne(io, *cb);
  EXPECT_EQ(s.code, 502);
  EXPECT_EQ(cb->state(), cbState::standby);  // one of two is not more than half
  clock->Advance(milliseconds(101));
  // Two of three answers are now 502, about 0.67, and the breaker trips once this answer is
  // recorded.
  ServeOne(io, *cb);
  ASSERT_EQ(cb->state(), cbState::tripped);

  // Tripped: the built-in fallback answers and the backend is left alone.
  const int calls = backend.calls;
  s = ServeOne(io, *cb);
  EXPECT_EQ(s.code, 503);
  EXPECT_EQ(s.body, "Service Unavailable");
  EXPECT_EQ(backend.calls, calls);

  // Recovery lets a growing share through; then standby serves everything.
  backend.code = 200;
  clock->Advance(seconds(10));
  int passed = 0;
  // The first round starts the recovery. The other 89 add 8.9 s, plus 1 ms for each pass, so the
  // loop ends before the 10 s are over; the 2 s added afterwards go past the end.
  for (int i = 0; i < 90; i++) {
    clock->Advance(milliseconds(100));
    s = ServeOne(io, *cb);
    EXPECT_TRUE(s.code == 200 || s.code == 503) << s.code;
    passed += s.code == 200;
  }
  EXPECT_EQ(backend.calls, calls + passed);
  EXPECT_GT(passed, 5);
  EXPECT_LT(passed, 45);
  clock->Advance(seconds(2));
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ServeOne(io, *cb).code, 200);
  }
  EXPECT_EQ(cb->state(), cbState::standby);
}

TEST(CircuitBreakerHandler, FallbackOptionAndLatencyTrip) {
  boost::asio::io_context io;
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  Backend backend{clock};
  backend.latencyMS = 80;
  auto fb = http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.Header().Set("X-Fallback", "1");
    w.WriteHeader(http::StatusTooManyRequests);
    co_await w.Write("come back later");
  });
  auto cb = MustNew("LatencyAtQuantileMS(50.0) > 50", clock, {Fallback(fb)}, nullptr);
  ASSERT_NE(cb, nullptr);
  cb->Wrap(backend.handler);

  // The latency the breaker records is the time the protected handler took.
  EXPECT_EQ(ServeOne(io, *cb).code, 200);
  ASSERT_EQ(cb->state(), cbState::tripped);
  http::Recorder rec;
  http::Request r;
  utils::testutil::Serve(io, *cb, rec, r);
  EXPECT_EQ(rec.Code, http::StatusTooManyRequests);
  EXPECT_EQ(rec.Body, "come back later");
  EXPECT_EQ(rec.HeaderMap.Get("X-Fallback"), "1");
  EXPECT_EQ(backend.calls, 1);
}

TEST(CircuitBreakerHandler, DebugLines) {
  auto out = std::make_shared<logging::MemoryWriter>();
  logging::process::SetOutput(out);
  logging::process::SetLevel(logging::process::Level::kDebug);
  boost::asio::io_context io;
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  Backend backend{clock};
  backend.code = 502;
  auto cb = MustNew("NetworkErrorRatio() > 0.5", clock, {}, backend.handler);
  ASSERT_NE(cb, nullptr);
  // This single 502 trips the breaker at 10000.001 s, hence the 02:46:50.001 in the texts below.
  // The second request finds it tripped and logs the warning.
  ServeOne(io, *cb);
  ServeOne(io, *cb);
  logging::process::SetLevel(logging::process::Level::kInfo);
  const std::string text = out->Contents();
  // The state line still says standby because setState logs before it stores the new state.
  for (std::string_view want : {
           "trindle/druvel/circuitbreaker: begin ServeHttp on request",
           "trindle/druvel/circuitbreaker: completed ServeHttp on request",
           "CircuitBreaker(state=standby) setting state to tripped, until 1970-01-01 02:46:50.001",
           "level=warning msg=\"CircuitBreaker(state=tripped, until=1970-01-01 02:46:50.001 +0000 "
           "UTC) is in error state\"",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST(CircuitBreakerHandler, ManyRequestsInFlightOnSeveralWorkers) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  Backend backend{clock};
  backend.latencyMS = 0;
  auto cb = MustNew("ResponseCodeRatio(500, 600, 0, 600) > 0.5", clock, {}, backend.handler);
  ASSERT_NE(cb, nullptr);
  // Every worker keeps many requests suspended inside the backend at once: a lock held across
  // the forwarding would deadlock the worker's own next request.
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&, t] {
      boost::asio::io_context io;
      for (int i = 0; i < 200; i++) {
        // Nothing runs before io.run(), which returns once all 200 coroutines are done. `i` is
        // copied because the loop moves on; `t` lives in the thread's closure until then.
        boost::asio::co_spawn(
            io,
            [&, i]() -> http::Task<void> {
              if (i % 50 == 0) {
                // `i` is 0, 50, 100 or 150 here, so only worker 0 sets 500, at 0 and 100. The
                // workers share the status, so which requests see it varies.
                backend.code = (i + t) % 100 == 0 ? 500 : 200;
                // 150 ms exceeds the check period, so another check can run. All 16 advances make
                // 2.4 s, less than the fallback duration, so a tripped breaker stays tripped to
                // the end.
                clock->Advance(milliseconds(150));
              }
              http::Recorder rec;
              http::Request r;
              co_await cb->ServeHTTP(rec, r);
              answered++;
            },
            boost::asio::detached);
      }
      io.run();
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  EXPECT_EQ(answered.load(), 800);
}

TEST(CircuitBreaker, StateTexts) {
  EXPECT_EQ(String(cbState::standby), "standby");
  EXPECT_EQ(String(cbState::tripped), "tripped");
  EXPECT_EQ(String(cbState::recovering), "recovering");
  // The enum has int as its fixed type, so 7 is a valid value that matches no case and reaches the
  // return after the switch.
  EXPECT_EQ(String(static_cast<cbState>(7)), "undefined");
}

}  // namespace
}  // namespace druvel::cbreaker
