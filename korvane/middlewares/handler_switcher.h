// The swappable router of an entry point: the entry point's middleware chain ends here, and
// every configuration reload of the proxy server hands it the freshly built router in one atomic
// step. A request keeps the router it started with until it ends, so the old tree lives on for
// the requests in flight and is released with the last of them. Header-only: its users link
// the router (mux) themselves.
#pragma once

#include <memory>

#include "mux/mux.h"
#include "platform/base/atomic_shared_ptr.h"
#include "platform/http/handler.h"

namespace korvane::middlewares {

class HandlerSwitcher final : public http::Handler {
 public:
  explicit HandlerSwitcher(std::shared_ptr<mux::Router> handler) : handler_(std::move(handler)) {}

  // Takes the current router in one short atomic step, then serves with it unlocked. This
  // frame holds the router until the request ends: a reload that swaps meanwhile never frees
  // the router under a running request.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::shared_ptr<mux::Router> router = handler_.Load();
    co_await router->ServeHTTP(w, r);
  }

  // The router new requests are served by.
  std::shared_ptr<mux::Router> GetHandler() const { return handler_.Load(); }
  // From now on new requests are served by `newHandler`; the router is only read from then on.
  void UpdateHandler(std::shared_ptr<mux::Router> newHandler) {
    handler_.Store(std::move(newHandler));
  }

 private:
  base::AtomicSharedPtr<mux::Router> handler_;
};

inline std::shared_ptr<HandlerSwitcher> NewHandlerSwitcher(
    std::shared_ptr<mux::Router> newHandler) {
  return std::make_shared<HandlerSwitcher>(std::move(newHandler));
}

}  // namespace korvane::middlewares
