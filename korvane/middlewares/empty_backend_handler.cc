/*
 * Asks the balancer for servers on each request, so a pool that fills or empties later changes the
 * answer at once.
 */
#include "korvane/middlewares/empty_backend_handler.h"

#include "korvane/middlewares/request_state.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares {

http::Task<void> EmptyBackendHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (next->HasServers()) {
    return next->ServeHTTP(w, r);
  }
  return WriteStatusText(w, http::StatusServiceUnavailable);
}

}  // namespace korvane::middlewares
