// Forward authentication: before a request goes on, its headers are sent as a GET to an outside
// authentication server. A 2xx answer lets the request pass, with the answer's headers named by
// AuthResponseHeaders copied onto it; any other answer (refusal, redirect to a login page) goes
// to the client as the authentication server gave it. The call never follows redirects, is
// limited in time and ends when the client goes away.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "korvane/types/dynamic.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/handler.h"

namespace korvane::middlewares::auth {

// How long a call to the authentication server may take, body included; a call that runs out
// of time is answered as a failed call.
inline constexpr base::Duration kForwardTimeout = std::chrono::seconds(30);

class ForwardAuth {
 public:
  // The client TLS settings are read once, here (they may name files): when they fail, every
  // request is answered 500 with "Unable to configure TLS to call %s. Cause %s" logged.
  explicit ForwardAuth(types::Forward config, base::Duration timeout = kForwardTimeout);

  http::Task<void> Forward(http::ResponseWriter& w, http::Request& r, http::Handler& next) const;

 private:
  // Logs `format` with the address and the error at debug level, flags the request's span as
  // failed with the message as an event, and answers 500, no body.
  void Fail(const http::Request& r, http::ResponseWriter& w, std::string_view format,
            const base::Error& err) const;

  const types::Forward config_;
  const base::Duration timeout_;
  std::vector<std::string> authResponseHeaders_;  // canonical names
  http::RoundTripperPtr transport_;
  std::optional<base::Error> tlsError_;
};

// Fills the headers of the authentication request from the incoming request: all of its
// headers but the hop-by-hop ones, then X-Forwarded-For, -Method, -Proto, -Port, -Host and -Uri,
// whose incoming values are kept only when `trustForwardHeader` is set.
void writeHeader(const http::Request& req, http::Request& forwardReq, bool trustForwardHeader);

}  // namespace korvane::middlewares::auth
