// Requests over a unix stream socket (a container engine's control socket): one connection per
// request, HTTP/1.1, the answer's body read from the socket as the caller reads it. The URL's
// host only fills the Host header. A request whose context ends is abandoned at once; so is one
// whose connection takes longer than `connectTimeout` or whose answer's header takes longer than
// `responseHeaderTimeout` after the request was written (0: no bound).
#pragma once

#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/http/client/transport.h"

namespace apiclient {

std::shared_ptr<http::RoundTripper> NewUnixTransport(std::string socketPath,
                                                     base::Duration connectTimeout = {},
                                                     base::Duration responseHeaderTimeout = {});

}  // namespace apiclient
