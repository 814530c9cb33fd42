/*
 * Works out a request's canonical host and hands it on in the entry record when there is one,
 * otherwise in a context value that lasts while the next handler runs.
 */
#include "korvane/middlewares/request_host.h"

#include "korvane/middlewares/request_state.h"
#include "korvane/types/dynamic.h"
#include "platform/base/net.h"

namespace korvane::middlewares {

namespace {

http::Task<void> ServeWithHost(http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  // Must live across the co_await: its destructor puts the old context back.
  RequestRestorer restore(r);
  r.SetContext(base::WithValue(restore.Saved(), RequestHostKey,
                               types::CanonicalDomain(parseHost(r.Host()))));
  co_await next.ServeHTTP(w, r);
}

}  // namespace

std::string_view parseHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) {
    return host;
  }
  auto hp = base::net::TrySplitHostPort(host);
  // A host that does not split comes back unchanged, not as an error.
  return hp ? hp->first : host;
}

http::Task<void> RequestHost::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                        http::Handler& next) {
  if (EntryRecord* rec = EntryRecord::Of(r)) {
    rec->requestHost = types::CanonicalDomain(parseHost(r.Host()));
    return next.ServeHTTP(w, r);
  }
  return ServeWithHost(next, w, r);
}

}  // namespace korvane::middlewares
