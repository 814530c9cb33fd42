/*
 * Answers ping from a flag that the end of a context raises; the route and the watch meet only in
 * the shared State.
 */
#include "korvane/ping/ping.h"

#include "mux/mux.h"
#include "platform/http/core/status.h"

namespace korvane::ping {

void Handler::AddRoutes(mux::Router& router) {
  router.Methods({"GET", "HEAD"})
      ->Path("/ping")
      ->HandlerFunc([state = state](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        int status = state->terminating.load(std::memory_order_acquire)
                         ? http::StatusServiceUnavailable
                         : http::StatusOK;
        w.WriteHeader(status);
        co_await w.Write(http::StatusText(status));
      });
}

void Handler::WithContext(const base::Context& ctx) {
  // State keeps the registration itself, so the callback holds State weakly and does nothing once
  // it is gone.
  std::weak_ptr<State> weak = state;
  state->watch = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      s->terminating.store(true, std::memory_order_release);
    }
  });
}

}  // namespace korvane::ping
