// The canonical request host: the request-host normaliser at the end of every entry point's
// middleware chain attaches it to the request's context, and the Host rule matcher
// (korvane/rules) reads it. A request that carries none never matches a Host rule.
#pragma once

#include <string>
#include <string_view>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/chain/record.h"
#include "platform/base/context.h"

namespace korvane::middlewares {

// The Host value without its port, white space trimmed, lower-cased: in the request's record
// when it has one, else on its context under this key.
inline const base::ContextKey<std::string> RequestHostKey("request-host");

// The canonical host attached to `r`, or null.
inline const std::string* RequestHostOf(const http::Request& r) {
  if (const EntryRecord* rec = EntryRecord::Of(r); rec != nullptr && rec->requestHost) {
    return &*rec->requestHost;
  }
  return r.Context().Value(RequestHostKey);
}

// Attaches the canonical host of each request for its next handler.
class RequestHost final : public ChainedHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
};

// The host part when `host` splits as host and port, else `host` itself.
std::string_view parseHost(std::string_view host);

}  // namespace korvane::middlewares
