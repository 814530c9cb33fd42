// What the forwarder's HTTP and websocket paths share.
#pragma once

#include "platform/http/core/request.h"

namespace druvel::forward::internal {

// Puts the path, encoded path and query of the request target the client sent (RequestURI) on
// the outgoing URL, then clears RequestURI. A target that does not parse is logged as a warning
// and leaves the URL as it is.
void ApplyRequestTarget(http::Request& out);

}  // namespace druvel::forward::internal
