// The circuit breaker, the empty-backend guard and the recovery handler, in front of real
// backends.
#include <gtest/gtest.h>

#include "druvel/roundrobin/round_robin.h"
#include "korvane/middlewares/circuit_breaker.h"
#include "korvane/middlewares/empty_backend_handler.h"
#include "korvane/middlewares/front_test_util.h"
#include "korvane/middlewares/recover.h"
#include "platform/base/clock.h"
#include "platform/base/panic.h"
#include "platform/http/core/abort_handler.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares {
namespace {

using testing::ForwardTo;
using testing::Front;

// One 500 out of one answer makes the ratio 1.0, above 0.5, so the first response is enough to
// trip the breaker. Its own client still gets the backend's status and body.
TEST(CircuitBreaker, ATrippedBreakerAnswers503) {
  httptest::SimpleBackend backend(500, "backend failed");
  const std::string expression = "ResponseCodeRatio(500, 600, 0, 600) > 0.5";
  // Nothing in the test advances this clock, so no recovery period can run out between the two
  // requests.
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(10000));
  auto cb =
      NewCircuitBreaker(ForwardTo(backend.server.Addr()), expression,
                        {druvel::cbreaker::Clock(clock), NewCircuitBreakerOptions(expression)});
  ASSERT_TRUE(cb) << cb.error().Message();
  Front front(*cb);
  auto first = testing::Get(front.URL("/"));
  EXPECT_EQ(first.Status, 500);
  EXPECT_EQ(first.Body, "backend failed");
  auto blocked = testing::Get(front.URL("/"));
  EXPECT_EQ(blocked.Status, 503);
  EXPECT_EQ(blocked.Body, "Service Unavailable");
  // The blocked request got its 503 from the breaker: the backend saw just the first one.
  EXPECT_EQ(backend.Requests().size(), 1u);

  // An expression that calls an unknown function is refused when the handler is built, before a
  // request can meet it.
  auto bad = NewCircuitBreaker(ForwardTo(backend.server.Addr()), "NoSuchFunction() > 1", {});
  EXPECT_FALSE(bad);
}

// The handler and the test use the same balancer, so adding or removing a server shows in the next
// answer without building the front again.
TEST(EmptyBackendHandler, AnswersForABackendWithoutServers) {
  httptest::SimpleBackend backend(200, "served");
  auto fwd = druvel::forward::Forwarder::New();
  ASSERT_TRUE(fwd);
  auto lb = druvel::roundrobin::RoundRobin::New(*fwd);
  ASSERT_TRUE(lb);
  Front front(std::make_shared<EmptyBackendHandler>(*lb));
  auto empty = testing::Get(front.URL("/"));
  EXPECT_EQ(empty.Status, 503);
  EXPECT_EQ(empty.Body, "Service Unavailable");
  const http::URL server = *http::Parse(backend.server.URL());
  ASSERT_TRUE((*lb)->UpsertServer(server, {}));
  auto served = testing::Get(front.URL("/"));
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.Body, "served");
  ASSERT_TRUE((*lb)->RemoveServer(server));
  EXPECT_EQ(testing::Get(front.URL("/")).Status, 503);
  // Of the three requests the middle one alone reached the backend; the 503 before and after it
  // came from the handler.
  EXPECT_EQ(backend.Requests().size(), 1u);
}

// The entry point's chain head in front of a router whose routes fail in different ways.
struct RecoveryFront {
  RecoveryFront() {
    auto router = mux::NewRouter();
    router->Path("/panic")->HandlerFunc(
        [](http::ResponseWriter&, http::Request&) -> http::Task<void> {
          // The co_return after the throw is not reached, but it makes the lambda a coroutine: the
          // exception comes out of the awaited task and not out of the plain call. The /exception
          // route does the same.
          throw base::Panic("something broke");
          co_return;
        });
    router->Path("/exception")
        ->HandlerFunc([](http::ResponseWriter&, http::Request&) -> http::Task<void> {
          throw std::runtime_error("bad state");
          co_return;
        });
    router->Path("/abort")->HandlerFunc(
        [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
          (void)co_await w.Write("partial answer");
          // Flushing sends the 200 status and the first chunk before the throw, so the answer can
          // no longer be turned into a 500.
          if (http::Flusher* f = w.AsFlusher()) {
            (void)co_await f->Flush();
          }
          throw http::AbortHandler();
        });
    router->Path("/ok")->HandlerFunc(
        [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
          (void)co_await w.Write("fine");
        });
    // Bound in front of the router, the recovery handler awaits the routes inside its try block,
    // so what they throw ends there.
    front = std::make_unique<Front>(testing::Bind(ChainRecoverHandler(), router));
  }
  std::unique_ptr<Front> front;
};

TEST(ChainRecoverHandler, AFailureIsLoggedAndAnswered500) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  RecoveryFront f;
  struct Case {
    std::string path, value;
  };
  // A plain exception is told by its type and message: the stack of the catch site would only
  // show the recovery handler itself.
  const Case cases[] = {{"/panic", "something broke"},
                        {"/exception", "std::runtime_error: bad state"}};
  // Both failures go through one front, so the second case also shows that the first did not stop
  // the server.
  for (const Case& c : cases) {
    auto a = testing::Get(f.front->URL(c.path));
    EXPECT_EQ(a.Status, 500) << c.path;
    EXPECT_EQ(a.Body, "Internal Server Error\n") << c.path;
    EXPECT_EQ(a.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header.Get("X-Content-Type-Options"), "nosniff");
    // The client's port differs between runs, so the text stops before it. The next check ties
    // path and value together, as in " - /panic]: something broke".
    EXPECT_TRUE(logs.Has("error: Recovered from panic in HTTP handler [127.0.0.1:")) << c.path;
    EXPECT_TRUE(logs.Has(" - " + c.path + "]: " + c.value)) << c.path;
  }
  int stacks = 0;
  for (const std::string& line : logs.Lines()) {
    // The prefix is 14 characters long, so a line of more than 20 holds at least 7 characters of
    // stack. The plain exception leaves the stack empty and logs no such line, hence 1 for two
    // failures.
    stacks += line.starts_with("error: Stack: ") && line.size() > 20 ? 1 : 0;
  }
  EXPECT_EQ(stacks, 1) << "the panic's stack only";
  EXPECT_EQ(testing::Get(f.front->URL("/ok")).Body, "fine");
  // The log level outlives the test, so it is set to Info for the tests that follow.
  korvane::log::SetLevel(korvane::log::Level::kInfo);
}

TEST(ChainRecoverHandler, AnAbandonedAnswerEndsAsFailedWithoutAnError) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  RecoveryFront f;
  // The exchange is read as raw bytes because the chunk framing, which shows whether the answer
  // was finished, is part of what is checked.
  std::string raw =
      http::testing::RoundTrip(f.front->server.port, "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(raw.find("HTTP/1.1 200 OK"), std::string::npos) << raw;
  EXPECT_NE(raw.find("partial answer"), std::string::npos) << raw;
  // The connection ends without the last chunk, so no client takes this for a whole answer.
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << raw;
  // The aborted branch returns before http::Error, so no error text follows the part already sent.
  EXPECT_EQ(raw.find("Internal Server Error"), std::string::npos) << raw;
  EXPECT_TRUE(logs.Has("debug: Request has been aborted [127.0.0.1:"));
  EXPECT_TRUE(logs.Has("]: net/http: abort Handler"));
  for (const std::string& line : logs.Lines()) {
    EXPECT_FALSE(line.starts_with("error:")) << line;
  }
  korvane::log::SetLevel(korvane::log::Level::kInfo);
}

}  // namespace
}  // namespace korvane::middlewares
