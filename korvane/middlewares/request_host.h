// The canonical request host: the request-host normaliser at the end of every entry point's
// middleware chain attaches it to the request's context, and the Host rule matcher
// (korvane/rules) reads it. A request that carries none never matches a Host rule.
#pragma once

#include <string>
#include <string_view>

#include "korvane/middlewares/chain/chain.h"
#include "platform/base/context.h"

namespace korvane::middlewares {

// The Host value without its port, white space trimmed, lower-cased.
inline const base::ContextKey<std::string> RequestHostKey("request-host");

// Attaches the canonical host of each request for its next handler.
class RequestHost final : public ChainedHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
};

// The host part when `host` splits as host and port, else `host` itself.
std::string_view parseHost(std::string_view host);

}  // namespace korvane::middlewares
