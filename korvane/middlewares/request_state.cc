/*
 * Sends a status code and then its text as the body; a failed write is logged, not reported to the
 * caller.
 */
#include "korvane/middlewares/request_state.h"

#include "korvane/log/log.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares {

http::Task<void> WriteStatusText(http::ResponseWriter& w, int code) {
  w.WriteHeader(code);
  auto n = co_await w.Write(http::StatusText(code));
  if (!n) {
    log::Error(n.error().Message());
  }
}

}  // namespace korvane::middlewares
