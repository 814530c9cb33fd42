// The HTTP-01 token look-up of a challenge route: the CA's GET may come before the token is
// stored (or, in a cluster, before another node's write has arrived), so the route looks again
// with back-off on timers of the request's own coroutine.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/core/handler.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider::acme {

inline constexpr base::Duration kTokenWait = std::chrono::seconds(60);

// One look: the key authorization, an error to look again after the back-off, or none to give
// up at once.
using TokenLookup = std::function<base::Result<std::optional<reflect::Bytes>>()>;

// Looks until a value comes or `limit` has passed ("Error getting challenge for token
// retrying in %s" before each wait, "Error getting challenge for token: %v" when giving up);
// empty bytes when none came. A panic in a look counts as a failed look. Each look runs off the
// worker (it may read a file or a store), so `lookup` must hold what it uses.
http::Task<reflect::Bytes> WaitForTokenValue(TokenLookup lookup, base::Duration limit = kTokenWait);

// The key authorization of a token for a domain, empty when there is none.
using TokenValueFunc =
    std::function<http::Task<reflect::Bytes>(std::string token, std::string domain)>;

// Answers GET "/.well-known/acme-challenge/{token}": the token from the path, the domain from
// the Host without its port (the whole Host when it has none, with a debug line); 200 with the
// key authorization, 404 without one, without a token or without `tokenValue`.
http::Task<void> ServeToken(http::ResponseWriter& w, http::Request& r,
                            const TokenValueFunc& tokenValue);

}  // namespace korvane::provider::acme
