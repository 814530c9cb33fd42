// Requests over a unix stream socket (a container engine's control socket): one connection per
// request, HTTP/1.1, the answer's body read from the socket as the caller reads it. The URL's
// host only fills the Host header. A request whose context ends is abandoned at once.
#pragma once

#include <memory>
#include <string>

#include "platform/http/transport.h"

namespace apiclient {

std::shared_ptr<http::RoundTripper> NewUnixTransport(std::string socketPath);

}  // namespace apiclient
