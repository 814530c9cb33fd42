// The answer to a request whose forwarding failed: a status and body chosen by the kind of error.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/core/http.h"

namespace druvel::utils {

class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  // Writes the answer to `r`, whose forwarding failed with `err`.
  virtual http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                     const base::Error& err) = 0;
};

using ErrorHandlerPtr = std::shared_ptr<ErrorHandler>;

// Network time-outs answer 504, other network errors and a bare end of stream 502, a request
// whose client went away 499, anything else 500; the body is the status text.
class StdHandler final : public ErrorHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             const base::Error& err) override;
};

// Nginx's non-standard code for a client that closed the connection before the answer.
inline constexpr int StatusClientClosedRequest = 499;
inline constexpr std::string_view StatusClientClosedRequestText = "Client Closed Request";

// The status StdHandler answers for `err`.
int StatusForError(const base::Error& err);

// The handler of every component built without one (a StdHandler; it holds no state).
extern const ErrorHandlerPtr DefaultErrorHandler;

}  // namespace druvel::utils
