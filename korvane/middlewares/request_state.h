// What the middlewares of this room share for passing a request on without copying it: the
// context (and, where a layer changes the request only for its next layer, the request line)
// put back when the next layer is done, also when it throws; and the plain answers written
// with the status text as the body.
#pragma once

#include <memory>
#include <string_view>

#include "platform/http/core/handler.h"

namespace korvane::middlewares {

class RequestRestorer {
 public:
  explicit RequestRestorer(http::Request& r) : r_(r), ctx_(r.Context()) {}
  RequestRestorer(const RequestRestorer&) = delete;
  RequestRestorer& operator=(const RequestRestorer&) = delete;
  ~RequestRestorer() {
    r_.SetContext(std::move(ctx_));
    if (keepLine_) {
      r_.RestoreLine(std::move(line_));
    }
  }
  // The request line as it is now is put back as well.
  void KeepLine() {
    line_ = r_.SaveLine();
    keepLine_ = true;
  }
  const base::Context& Saved() const { return ctx_; }

 private:
  http::Request& r_;
  base::Context ctx_;
  std::shared_ptr<http::RequestLine> line_;
  bool keepLine_ = false;
};

// Writes `code` with its status text as the whole body (no line feed).
http::Task<void> WriteStatusText(http::ResponseWriter& w, int code);

}  // namespace korvane::middlewares
