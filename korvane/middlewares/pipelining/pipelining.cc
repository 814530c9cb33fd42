#include "korvane/middlewares/pipelining/pipelining.h"

#include "platform/base/fmt.h"

namespace korvane::middlewares::pipelining {

namespace {

http::Task<base::Status> Flushed() { co_return base::Ok(); }

http::Task<base::Result<http::Hijacked>> NotHijackable(std::string type) {
  co_return base::Errorf("%s is not a http.Hijacker", type);
}

http::Task<void> ServeWithoutCloseNotify(http::Handler& next, http::ResponseWriter& w,
                                         http::Request& r) {
  writerWithoutCloseNotify hidden(w);
  co_await next.ServeHTTP(hidden, r);
}

}  // namespace

http::Task<base::Status> writerWithoutCloseNotify::Flush() {
  if (http::Flusher* f = W.AsFlusher(); f != nullptr) {
    return f->Flush();
  }
  return Flushed();
}

http::Task<base::Result<http::Hijacked>> writerWithoutCloseNotify::Hijack() {
  if (http::Hijacker* h = W.AsHijacker(); h != nullptr) {
    return h->Hijack();
  }
  return NotHijackable(std::string(W.TypeName()));
}

http::Task<void> Pipelining::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const std::string& m = r.Method();
  if (m == "PUT" || m == "POST") {
    return next->ServeHTTP(w, r);
  }
  return ServeWithoutCloseNotify(*next, w, r);
}

}  // namespace korvane::middlewares::pipelining
