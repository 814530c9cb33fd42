// druvel/buffer: a backend middleware that reads the whole request body before forwarding, so
// that the request can be sent again, and buffers the whole answer of the next handler before
// anything reaches the client, so that a failed attempt can be dropped and retried as the
// backend's retry expression says. The backend chain builders make one per buffered backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "druvel/buffer/retry.h"
#include "druvel/buffer/store.h"
#include "druvel/utils/handler.h"
#include "platform/http/core/http.h"

namespace druvel::buffer {

// Answers the request-size error with 413 "Request Entity Too Large"; anything else goes to the
// default error handler.
class SizeErrHandler final : public utils::ErrorHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             const base::Error& err) override;
};

class Buffer;
using optSetter = std::function<base::Status(Buffer&)>;

// Limits of 0 or less mean none; a memory threshold of 0 keeps no response bytes in memory and
// the default 1 MiB of request bytes. Negative values are refused.
optSetter MaxRequestBodyBytes(int64_t m);
optSetter MemRequestBodyBytes(int64_t m);
optSetter MaxResponseBodyBytes(int64_t m);
optSetter MemResponseBodyBytes(int64_t m);
// Compiles the retry expression; its error is the option's.
optSetter Retry(std::string_view predicate);
// `setter` when `condition` holds, otherwise an option that does nothing.
optSetter CondSetter(bool condition, optSetter setter);

// Immutable once made: served by every worker at once, each request with stores of its own.
class Buffer final : public http::Handler {
 public:
  // Defaults, then the options in order; the first error ends construction.
  static base::Result<std::shared_ptr<Buffer>> New(http::HandlerPtr next,
                                                   const std::vector<optSetter>& options = {});

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Replaces the handler that forwards; for building, before requests arrive.
  void Wrap(http::HandlerPtr next) { next_ = std::move(next); }

  class Key {
    Key() = default;
    friend class Buffer;
  };
  Buffer(Key, http::HandlerPtr next) : next_(std::move(next)) {}

 private:
  friend optSetter MaxRequestBodyBytes(int64_t m);
  friend optSetter MemRequestBodyBytes(int64_t m);
  friend optSetter MaxResponseBodyBytes(int64_t m);
  friend optSetter MemResponseBodyBytes(int64_t m);
  friend optSetter Retry(std::string_view predicate);

  // The request's memory threshold: 1 MiB for 0, never above a positive limit.
  int64_t requestMemBytes() const;
  http::Request copyRequest(const http::Request& r, const std::shared_ptr<bodyStore>& body,
                            int64_t size) const;

  int64_t maxRequestBodyBytes_ = -1;
  int64_t memRequestBodyBytes_ = 1 << 20;
  int64_t maxResponseBodyBytes_ = -1;
  int64_t memResponseBodyBytes_ = 1 << 20;
  std::optional<hpredicate> retryPredicate_;
  http::HandlerPtr next_;
  utils::ErrorHandlerPtr errHandler_;
};

}  // namespace druvel::buffer
