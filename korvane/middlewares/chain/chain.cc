/*
 * Folds a list of chained handlers into one plain handler, each link holding its successor.
 */
#include "korvane/middlewares/chain/chain.h"

namespace korvane::middlewares {

namespace {

class Link final : public http::Handler {
 public:
  Link(ChainedHandlerPtr handler, http::HandlerPtr next)
      : handler_(std::move(handler)), next_(std::move(next)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return handler_->ServeHTTP(w, r, *next_);
  }

 private:
  ChainedHandlerPtr handler_;
  http::HandlerPtr next_;
};

}  // namespace

http::HandlerPtr NewChain(const std::vector<ChainedHandlerPtr>& handlers, http::HandlerPtr final) {
  http::HandlerPtr next = std::move(final);
  // Wrapping from the back makes the first element the outermost: {a, b} around f becomes Link(a,
  // Link(b, f)). An empty list gives back `final` itself.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    next = std::make_shared<Link>(*it, std::move(next));
  }
  return next;
}

}  // namespace korvane::middlewares
