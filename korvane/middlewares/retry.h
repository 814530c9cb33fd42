// The retry middleware of a backend's chain (between buffering and the connection limit, in
// front of the load balancer): it sends a request to the rest of the chain again, up to a number
// of attempts, as long as no attempt has reached a backend server, so that the balancer can pick
// another server after a failed connection. Nothing of a replayed attempt reaches the client.
#pragma once

#include <memory>

#include "korvane/middlewares/retry_listener.h"
#include "platform/http/core/handler.h"

namespace korvane::middlewares {

class Retry final : public http::Handler {
 public:
  // `attempts` counts the first attempt; 1 or less makes exactly one. `listener` may be null.
  Retry(int attempts, http::HandlerPtr next, std::shared_ptr<RetryListener> listener);

  // An attempt is replayed when it is not the last, the transport reported neither the request
  // header nor the whole request written, no 503 was answered (the chain's own "no server"),
  // and the connection was not taken over. The body is never buffered: a replay only happens
  // when none of it was sent.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::Task<void> serveAttempts(http::ResponseWriter& w, http::Request& r);

  const int attempts_;
  const http::HandlerPtr next_;
  const std::shared_ptr<RetryListener> listener_;
};

std::shared_ptr<Retry> NewRetry(int attempts, http::HandlerPtr next,
                                std::shared_ptr<RetryListener> listener);

}  // namespace korvane::middlewares
