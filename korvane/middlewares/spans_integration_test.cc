// What the white list and the circuit breaker leave on the request's span, under the entry
// point's tracing middleware with a recording tracer.
#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>
#include <opentracing/noop.h>

#include "korvane/middlewares/circuit_breaker.h"
#include "korvane/middlewares/front_test_util.h"
#include "korvane/middlewares/ip_whitelister.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "platform/base/clock.h"
#include "platform/clients/tracer/tracer.h"

namespace korvane::middlewares {
namespace {

using testing::ForwardTo;
using testing::Front;

// The fixture installs a recording tracer both globally and in the entry point's middleware, so
// that what the handlers write and the span around them end up in one recorder. Each test sends
// one traced request and then reads that request's span through Recorded().
class SpansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recorder = std::make_unique<opentracing::mocktracer::InMemoryRecorder>();
    // Taken before the recorder is moved into the options. The tracer owns the recorder from then
    // on, so this pointer is good for as long as tracing_ holds the tracer.
    spans_ = recorder.get();
    opentracing::mocktracer::MockTracerOptions options;
    options.recorder = std::move(recorder);
    auto tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options));
    clients::tracer::InstallGlobal(tracer);
    tracing_.tracer = tracer;
  }
  // The global tracer outlives the fixture, so a no-op one is put back and later tests don't
  // record into this one.
  void TearDown() override { clients::tracer::InstallGlobal(opentracing::MakeNoopTracer()); }

  // The entry point's span around `h`.
  http::HandlerPtr Traced(ChainedHandlerPtr h, http::HandlerPtr next) {
    // Tracing is the first link: the span is already open when `h` runs and closes after `next`
    // has answered.
    return NewChain({tracing_.NewEntryPoint("http"), std::move(h)}, std::move(next));
  }

  // The events and the error tag of the one span recorded.
  std::pair<std::vector<std::string>, bool> Recorded() {
    auto recorded = spans_->spans();
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value. The check
    // below then keeps recorded[0] from being read on an empty list.
    EXPECT_EQ(recorded.size(), 1u);
    if (recorded.empty()) {
      return {};
    }
    std::vector<std::string> events;
    for (const auto& log : recorded[0].logs) {
      for (const auto& [key, value] : log.fields) {
        if (key == "event") {
          events.push_back(clients::tracer::TagText(clients::tracer::FromValue(value)));
        }
      }
    }
    // An absent tag counts as no error, and so does one whose text is anything but "true".
    auto it = recorded[0].tags.find("error");
    bool error = it != recorded[0].tags.end() &&
                 clients::tracer::TagText(clients::tracer::FromValue(it->second)) == "true";
    return {events, error};
  }

  opentracing::mocktracer::InMemoryRecorder* spans_ = nullptr;
  tracing::Tracing tracing_;
};

TEST_F(SpansTest, ARejectedRequestFlagsItsSpan) {
  auto wl = NewIPWhiteLister({"10.0.0.0/8"}, false);
  ASSERT_TRUE(wl);
  {
    Front front(Traced(*wl, http::NotFoundHandler()));
    EXPECT_EQ(testing::Get(front.URL("/"), {{"Authorization", "Basic c2VjcmV0"}}).Status, 403);
  }
  auto [events, error] = Recorded();
  EXPECT_TRUE(error);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(" - rejecting: \"127.0.0.1:"), std::string::npos) << events[0];
  EXPECT_EQ(events[0].find("c2VjcmV0"), std::string::npos) << events[0];
}

TEST_F(SpansTest, APassingRequestLeavesAnEventOnly) {
  httptest::SimpleBackend backend;
  auto wl = NewIPWhiteLister({"127.0.0.1"}, false);
  ASSERT_TRUE(wl);
  {
    Front front(Traced(*wl, ForwardTo(backend.server.Addr())));
    EXPECT_EQ(testing::Get(front.URL("/")).Status, 200);
  }
  auto [events, error] = Recorded();
  EXPECT_FALSE(error);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("matched white list &{[127.0.0.1] [] false false} - passing"),
            std::string::npos)
      << events[0];
}

// The fallback's answer under a span: the breaker is the backend chain's outer end here, in
// front of a backend that fails.
class PassOn final : public ChainedHandler {
 public:
  // Hands back the next handler's task as it is and adds nothing to the span. Traced() needs a
  // chained handler, while the breaker is a plain handler and so can only be its `next`.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    return next.ServeHTTP(w, r);
  }
};

TEST_F(SpansTest, ATrippedBreakerNamesItsExpression) {
  httptest::SimpleBackend backend(500, "failed");
  const std::string expression = "ResponseCodeRatio(500, 600, 0, 600) > 0.5";
  // The fake clock is never advanced, so no time passes for the breaker between the request that
  // trips it and the one that finds it tripped.
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  auto cb =
      NewCircuitBreaker(ForwardTo(backend.server.Addr()), expression,
                        {druvel::cbreaker::Clock(clock), NewCircuitBreakerOptions(expression)});
  ASSERT_TRUE(cb);
  // This first request goes around the tracing, which leaves one span for Recorded(). One 500 out
  // of one answer is a ratio of 1, above 0.5. The backend only ever answers 500, so the 503
  // further down comes from the breaker.
  Front plain(*cb);
  EXPECT_EQ(testing::Get(plain.URL("/")).Status, 500);  // trips it
  {
    Front front(Traced(std::make_shared<PassOn>(), *cb));
    EXPECT_EQ(testing::Get(front.URL("/")).Status, 503);
  }
  auto [events, error] = Recorded();
  EXPECT_EQ(events,
            std::vector<std::string>{
                "blocked by circuit-breaker (\"ResponseCodeRatio(500, 600, 0, 600) > 0.5\")"});
}

}  // namespace
}  // namespace korvane::middlewares
