/*
 * Turns a list of address entries into a request filter: the factory parses the entries once, and
 * each request is then checked against the result and either answered with 403 or handed to the
 * next handler.
 */
#include "korvane/middlewares/ip_whitelister.h"

#include "korvane/log/log.h"
#include "korvane/middlewares/printed_request.h"
#include "korvane/middlewares/request_state.h"
#include "korvane/middlewares/tracing/span.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares {

base::Result<std::shared_ptr<IPWhiteLister>> NewIPWhiteLister(
    const std::vector<std::string>& entries, bool useXForwardedFor,
    whitelist::TrustedPeers trusted) {
  if (entries.empty()) {
    return base::NewError("no white list provided");
  }
  // One bad entry fails the whole list, so no middleware is made from the good ones alone.
  auto ip = whitelist::IP::NewIP(entries, false, useXForwardedFor, std::move(trusted));
  if (!ip) {
    return base::Errorf("parsing CIDR whitelist %s: %v", entries, ip.error());
  }
  log::Debugf("configured IP white list: %s", entries);
  return std::make_shared<IPWhiteLister>(std::move(*ip));
}

http::Task<void> IPWhiteLister::handle(http::ResponseWriter& w, http::Request& r,
                                       http::Handler& next) const {
  auto st = whiteLister.IsAuthorized(r);
  if (!st) {
    // The reason goes to the trace and the debug log; the client sees just the status text.
    tracing::SetErrorAndDebugLog(r, "request %+v - rejecting: %v", PrintedRequest{r}, st.error());
    return WriteStatusText(w, http::StatusForbidden);
  }
  log::Debugf("request %+v matched white list %v - passing", PrintedRequest{r}, whiteLister);
  tracing::LogEventf(r, "request %+v matched white list %v - passing", PrintedRequest{r},
                     whiteLister);
  return next.ServeHTTP(w, r);
}

}  // namespace korvane::middlewares
