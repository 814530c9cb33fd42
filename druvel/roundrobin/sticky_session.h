// Cookie affinity: the client keeps the server that first answered it while that server stays in
// the pool.
#pragma once

#include <span>
#include <string>

#include "druvel/roundrobin/balancer.h"

namespace druvel::roundrobin {

class StickySession {
 public:
  explicit StickySession(std::string cookieName) : cookieName_(std::move(cookieName)) {}

  // The pool member named by the request's cookie; null when there is no cookie or it names no
  // member; an error when the cookie is not a URL. The member's own record is returned, never
  // the client's text, so nothing the client wrote beyond the server's identity (user
  // information, query) reaches the outgoing request.
  base::Result<ServerURL> GetBackend(const http::Request& r,
                                     std::span<const ServerURL> servers) const;
  // Sets the affinity cookie: the server's URL without user information, path "/", no other
  // attribute (a session cookie for the whole site).
  void StickBackend(const http::URL& u, http::ResponseWriter& w) const;

  const std::string& CookieName() const { return cookieName_; }

 private:
  std::string cookieName_;
};

inline std::shared_ptr<const StickySession> NewStickySession(std::string cookieName) {
  return std::make_shared<const StickySession>(std::move(cookieName));
}

}  // namespace druvel::roundrobin
