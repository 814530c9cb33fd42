#include "pkg/distributed/middleware/ratelimit.h"

#include <boost/asio/thread_pool.hpp>

#include "korvane/log/log.h"
#include "platform/http/core/off_worker.h"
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
  auto ask = [server = server, question = std::move(question)]() mutable {
    return server->Consume(std::move(question));
  };
  ConsumeResult verdict = co_await http::RunOffWorker(Askers(), std::move(ask));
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
