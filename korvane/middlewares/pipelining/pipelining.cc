#include "korvane/middlewares/pipelining/pipelining.h"

#include "korvane/middlewares/chain/record.h"
#include "platform/base/fmt.h"

namespace korvane::middlewares::pipelining {

namespace {

http::Task<void> ServeWithoutCloseNotify(http::Handler& next, http::ResponseWriter& w,
                                         http::Request& r) {
  writerWithoutCloseNotify hidden(w);
  co_await next.ServeHTTP(hidden, r);
}

}  // namespace

std::string writerWithoutCloseNotify::NotAHijacker(std::string_view wrappedType) const {
  return base::Sprintf("%s is not a http.Hijacker", wrappedType);
}

http::Task<void> Pipelining::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const std::string& m = r.Method();
  if (m == "PUT" || m == "POST") {
    return next->ServeHTTP(w, r);
  }
  // The wrapper lives on the request's record when there is one, so that passing the call on
  // takes no frame.
  if (EntryRecord* rec = EntryRecord::Of(r)) {
    if (auto* hidden = rec->Keep<writerWithoutCloseNotify>(w)) {
      return next->ServeHTTP(*hidden, r);
    }
  }
  return ServeWithoutCloseNotify(*next, w, r);
}

}  // namespace korvane::middlewares::pipelining
