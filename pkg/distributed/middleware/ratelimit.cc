#include "pkg/distributed/middleware/ratelimit.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "korvane/log/log.h"
#include "platform/http/core/status.h"

namespace quorvessa::middleware {

namespace {

namespace log = korvane::log;
using ConsumeResult = base::Result<ratelimit::ConsumeResponse>;

// A question waits up to 400 ms for its verdict: it waits here, never on a request worker.
boost::asio::thread_pool& Askers() {
  static boost::asio::thread_pool pool(32);
  return pool;
}

// Asks on the pool and resumes the caller on its own worker. The way back holds the worker's
// executor untracked, and the answer waits for the pool thread's post to return, so that neither
// outlives the caller's context.
http::Task<ConsumeResult> ConsumeOffWorker(std::shared_ptr<ratelimit::Server> server,
                                           ratelimit::ConsumeRequest req) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto back = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked);
  auto init = [&server, &req, back](auto handler) {
    auto posting = std::make_shared<std::mutex>();
    boost::asio::post(Askers(), [server = std::move(server), req = std::move(req), back, posting,
                                 handler = std::move(handler)]() mutable {
      auto result = std::make_shared<ConsumeResult>(server->Consume(std::move(req)));
      std::lock_guard lock(*posting);
      boost::asio::post(back, [handler = std::move(handler), result, posting]() mutable {
        { std::lock_guard posted(*posting); }
        std::move(handler)(std::move(result));
      });
    });
  };
  std::shared_ptr<ConsumeResult> result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                           void(std::shared_ptr<ConsumeResult>)>(
          std::move(init), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace

http::Task<void> Ratelimit::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!server) {
    log::Error("Rate limit server is not connected. Requests are not rate limited");
    co_await next->ServeHTTP(w, r);
    co_return;
  }
  auto source = extract->Extract(r);
  if (!source) {
    log::Errorf("unable to extract source from request: %v", source.error());
    co_await http::Error(w, source.error().Message(), http::StatusInternalServerError);
    co_return;
  }
  // A named question: a braced temporary handed to a coroutine does not survive its move.
  ratelimit::ConsumeRequest question{std::move(source->Token), frontendName};
  ConsumeResult verdict = co_await ConsumeOffWorker(server, std::move(question));
  if (!verdict) {
    log::Errorf("Rate limit server request failed: %v. Requests are not rate limited",
                verdict.error());
  } else if (!verdict->error.empty()) {
    co_await http::Error(w, verdict->error, http::StatusTooManyRequests);
    co_return;
  }
  co_await next->ServeHTTP(w, r);
}

}  // namespace quorvessa::middleware
