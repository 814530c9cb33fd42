// Gzip compression of answers, in an entry point's chain when its compress switch is on. An
// answer is held until it reaches 1400 bytes and compressed from there when the client accepts
// gzip and the answer has no encoding of its own; gRPC requests pass untouched.
#pragma once

#include "korvane/middlewares/chain/chain.h"

namespace korvane::middlewares {

class Compress final : public ChainedHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
};

// Answers shorter than this are sent as they are.
inline constexpr size_t kGzipMinSize = 1400;

}  // namespace korvane::middlewares
