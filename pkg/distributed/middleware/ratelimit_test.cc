// The cluster rate-limit layer: the verdict's refusal, a source that cannot be extracted, and
// the pass-through when no control node answers.
#include "pkg/distributed/middleware/ratelimit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/proxy/recorder.h"

namespace quorvessa::middleware {
namespace {

// Answers every question with a fixed verdict.
struct VerdictStream : ratelimit::ConnectServer {
  // An empty text allows the request; any other text is the refusal, which the layer sends as the
  // body of a 429.
  std::string verdict;
  base::Status Send(const ratelimit::ConsumeRequest&) override { return base::Ok(); }
  base::Result<ratelimit::ConsumeResponse> Recv() override {
    return ratelimit::ConsumeResponse{verdict};
  }
};

// Serves one request; the answer comes back from the asking pool, so the loop is kept alive
// until the request is done.
void Serve(http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  // The coroutine holds references to the handler, writer and request. That works because run
  // returns only after the completion handler has released the guard. An exception is dropped here
  // and would show only as a wrong code or body.
  boost::asio::co_spawn(io, h.ServeHTTP(w, r),
                        [&](std::exception_ptr, auto&&...) { guard.reset(); });
  io.run();
}

TEST(Ratelimit, AnswersFromTheVerdictOrPasses) {
  struct Case {
    const char* name;
    const char* extractor;
    bool connected;
    std::string verdict;
    int code;
    std::string body;
  };
  // http::Error ends its body with a newline, hence "Request blocked\n", while the next handler's
  // "next" arrives as written. Without a connection the question gets no verdict, and the layer
  // lets the request pass.
  const std::vector<Case> cases = {
      {"refused", "client.ip", true, "Request blocked", 429, "Request blocked\n"},
      {"allowed", "client.ip", true, "", 200, "next"},
      {"no control node", "client.ip", false, "", 200, "next"},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<ratelimit::Server>();
    VerdictStream stream;
    stream.verdict = c.verdict;
    std::thread pump;
    if (c.connected) {
      // Connect serves the stream on a thread of its own, so that the request below can be asked
      // and answered meanwhile.
      pump = std::thread([&] { (void)server->Connect(stream); });
    }
    auto next =
        http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
          co_await w.Write("next");
        });
    auto extractor = druvel::utils::NewExtractor(c.extractor);
    ASSERT_TRUE(extractor);
    Ratelimit layer(next, "web", *extractor, server);
    http::Request r;
    r.SetMethod("GET");
    // The client.ip extractor needs an address to take its token from.
    r.RemoteAddr = "10.0.0.1:1234";
    http::Recorder w;
    Serve(layer, w, r);
    EXPECT_EQ(w.Code, c.code) << c.name;
    EXPECT_EQ(w.Body, c.body) << c.name;
    // Close has to come before the join so that Connect can return. The stream is captured by
    // reference and must stay alive until the thread has ended.
    server->Close();
    if (pump.joinable()) {
      pump.join();
    }
  }
}

TEST(Ratelimit, SourceThatCannotBeExtractedIsA500) {
  // The extractor fails before any question is asked, so the server made below needs no
  // connection.
  auto extractor = std::make_shared<druvel::utils::ExtractorFunc>(
      [](const http::Request&) -> base::Result<druvel::utils::Source> {
        return base::Errorf("no source");
      });
  auto next =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        co_await w.Write("next");
      });
  Ratelimit layer(next, "web", extractor, std::make_shared<ratelimit::Server>());
  http::Request r;
  http::Recorder w;
  Serve(layer, w, r);
  EXPECT_EQ(w.Code, 500);
  // Unlike a missing verdict, a failed extraction stops the request: the body holds only the error
  // text, and the next handler has not written.
  EXPECT_EQ(w.Body, "no source\n");
}

}  // namespace
}  // namespace quorvessa::middleware
