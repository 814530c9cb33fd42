// http::Client: what control-path code (health checks, provider polls, ACME, peers' APIs) uses
// to make requests: redirects followed as Go's client does, a time-out for the whole exchange,
// errors that name the request ("Get \"http://x/\": dial tcp ...: connection refused"). DoAsync
// runs inside a coroutine on any executor; Do blocks a control thread and runs the exchange on
// the process's background executor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/request.h"

namespace boost::asio {
class io_context;
}

namespace http {

// Returned by a CheckRedirect function to stop following and hand back the redirect answer
// itself with no error (Go's http.ErrUseLastResponse).
extern const base::Error ErrUseLastResponse;

class Client {
 public:
  // Null: DefaultTransport().
  RoundTripperPtr Transport;
  // Called before following a redirect with the new request and the requests made so far
  // (oldest first). Empty: stop after 10 with "stopped after 10 redirects".
  std::function<base::Status(const Request& req, const std::vector<Request>& via)> CheckRedirect;
  // Limits the whole exchange: dial, redirects, and reading the body. 0: none.
  base::Duration Timeout{0};
  // The blocking Do reads the answer's body into memory up to this size.
  size_t MaxBodyBytes = 64 << 20;

  // Sends `req` and follows redirects; the body of the answer streams (read it on the same
  // executor, to the end or drop it).
  Task<base::Result<Response>> DoAsync(Request req) const;

  // Blocking forms for threads that are not executors. The answer's body is read whole: its
  // Body is a StringBody (BodyText gives the bytes).
  base::Result<Response> Do(Request req) const;
  base::Result<Response> Get(std::string_view url) const;
  base::Result<Response> Head(std::string_view url) const;
  base::Result<Response> Post(std::string_view url, std::string_view contentType,
                              std::string body) const;
};

// The bytes of a body the blocking client read (empty for other bodies).
std::string_view BodyText(const Response& res);

// The process's background executor for control-path network work: one io_context run by one
// thread, started on first use. Health checks and other periodic coroutines may run there.
boost::asio::io_context& BackgroundContext();

}  // namespace http
