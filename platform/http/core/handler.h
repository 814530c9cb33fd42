// Handler: the request path's unit of work, a coroutine on the connection's worker. Middlewares
// are handlers that hold their `next`.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/core/request.h"
#include "platform/http/core/response_writer.h"

namespace http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<Task<void>(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn_(w, r); }
  static HandlerPtr New(Fn fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

 private:
  Fn fn_;
};

// Go's http.Error: a plain-text answer with "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no Content-Length from the caller, and `error` plus a
// newline as the body.
Task<void> Error(ResponseWriter& w, std::string_view error, int code);
// "404 page not found".
Task<void> NotFound(ResponseWriter& w, Request& r);
HandlerPtr NotFoundHandler();

}  // namespace http
