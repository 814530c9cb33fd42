/*
 * Keeps a client on one pool member through a cookie: StickBackend writes the member's URL into
 * it, and GetBackend parses that URL back and looks for the same server in the pool passed in.
 */
#include "druvel/roundrobin/sticky_session.h"

namespace druvel::roundrobin {

base::Result<ServerURL> StickySession::GetBackend(const http::Request& r,
                                                  std::span<const ServerURL> servers) const {
  auto cookie = r.Cookie(cookieName_);
  if (!cookie) {
    return ServerURL();
  }
  auto u = http::Parse(cookie->Value);
  if (!u) {
    return u.error();
  }
  for (const ServerURL& s : servers) {
    if (sameURL(*u, *s)) {
      return s;
    }
  }
  return ServerURL();
}

void StickySession::StickBackend(const http::URL& u, http::ResponseWriter& w) const {
  http::URL shown = u;
  shown.User.reset();  // a password in a server URL must not reach the clients
  http::Cookie c{.Name = cookieName_, .Value = shown.String(), .Path = "/"};
  // A cookie that serializes to nothing adds no header.
  if (std::string line = c.String(); !line.empty()) {
    w.Header().Add("Set-Cookie", line);
  }
}

}  // namespace druvel::roundrobin
