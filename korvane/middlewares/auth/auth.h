// korvane/middlewares/auth: the authentication middleware. The proxy server builds one
// Authenticator per entry point, frontend and internal-routes chain that has an Auth setting;
// it admits a request after basic or digest credentials check out against the configured users,
// or after an outside authentication server agreed (forward authentication), and records the
// user name for the access log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "korvane/middlewares/auth/users.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/http/core/handler.h"

namespace korvane::middlewares::tracing {
struct Tracing;
}

namespace korvane::middlewares::auth {

// The realm of basic and digest authentication: digest users whose realm differs never match.
inline constexpr std::string_view kRealm = "korvane";

class Authenticator final : public ChainedHandler {
 public:
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Runs the method chosen at build time; `next` runs only for an admitted request.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

  // Basic: user name -> stored hash; digest: "user:realm" -> stored hash; empty for forward
  // authentication.
  const Users& users() const { return users_; }

  // The stored hash of a basic user, or empty (logged at debug level as "User not found: %s").
  std::string_view secretBasic(std::string_view user, std::string_view realm) const;
  // The stored hash of a digest user under "user:realm", or empty ("User not found: %s:%s").
  std::string_view secretDigest(std::string_view user, std::string_view realm) const;

 private:
  friend base::Result<std::shared_ptr<Authenticator>> NewAuthenticator(
      const types::Auth* auth, const tracing::Tracing* tracing);
  Authenticator() = default;

  // The method, inside a span named after it when tracing is on.
  ChainedHandlerPtr handler_;
  Users users_;
};

// The first method set wins, in the order basic, digest, forward. With tracing settings that
// hold an active tracer, the method runs in a span: "Auth Basic", "Auth Digest" or "Auth
// Forward" (of client kind). Fails with "error creating Authenticator: auth is nil" without
// settings, with an error naming the missing method when none is set (such a middleware would
// let every request through), and with the users' errors. `tracing` may be null.
base::Result<std::shared_ptr<Authenticator>> NewAuthenticator(
    const types::Auth* auth, const tracing::Tracing* tracing = nullptr);

}  // namespace korvane::middlewares::auth
