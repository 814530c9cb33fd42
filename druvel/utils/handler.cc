#include "druvel/utils/handler.h"

#include "platform/http/client/transport.h"
#include "platform/logging/process.h"

namespace druvel::utils {

const ErrorHandlerPtr DefaultErrorHandler = std::make_shared<StdHandler>();

int StatusForError(const base::Error& err) {
  // Transports may wrap their network errors; the category is looked for along the chain.
  if (const base::Error* net = err.Find(&base::kNetwork); net != nullptr) {
    return net->Timeout() || err.Timeout() ? http::StatusGatewayTimeout : http::StatusBadGateway;
  }
  // The server's answer was broken: a bad gateway as much as a failed connection is.
  if (http::IsMalformedResponse(err)) {
    return http::StatusBadGateway;
  }
  // A passed deadline is a time-out of the exchange as much as a network one is.
  if (err.Identity() == &base::kDeadlineExceeded) {
    return http::StatusGatewayTimeout;
  }
  // End of stream and cancellation count only as the bare values: an error that merely wraps
  // them is something else going wrong.
  if (err.Identity() == &base::kEOF && err.Cause() == nullptr) {
    return http::StatusBadGateway;
  }
  if (err.Identity() == &base::kCanceled && err.Cause() == nullptr) {
    return StatusClientClosedRequest;
  }
  return http::StatusInternalServerError;
}

http::Task<void> StdHandler::ServeHTTP(http::ResponseWriter& w, http::Request&,
                                       const base::Error& err) {
  const int status = StatusForError(err);
  const std::string_view text = status == StatusClientClosedRequest ? StatusClientClosedRequestText
                                                                    : http::StatusText(status);
  w.WriteHeader(status);
  co_await w.Write(text);
  logging::process::Debugf("'%d %s' caused by: %v", status, text, err);
}

}  // namespace druvel::utils
