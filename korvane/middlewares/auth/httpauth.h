// HTTP authentication against stored hashes: the basic scheme (RFC 7617) over htpasswd hashes
// and the digest scheme (RFC 2617, MD5 with qop "auth") over htdigest hashes, each with its
// 401 challenge. The authentication middleware builds one per setting; the digest side keeps
// the nonces it issued, shared by every request of its middleware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/core/handler.h"

namespace korvane::middlewares::auth {

// The stored hash of `user` for `realm`, or empty for a user it does not know. The view must
// stay valid while the checker lives.
using SecretProvider =
    std::function<std::string_view(std::string_view user, std::string_view realm)>;

// 401 with "Content-Type: text/plain", the given "WWW-Authenticate" value and the body
// "401 Unauthorized\n".
http::Task<void> WriteUnauthorized(http::ResponseWriter& w, std::string_view challenge);

class BasicAuth {
 public:
  BasicAuth(std::string realm, SecretProvider secrets);

  // The user name when the request's "Authorization: Basic" credentials match the stored
  // hash; empty otherwise. bcrypt hashes are checked on a thread of their own, so that their
  // cost does not stall the other requests of the worker.
  http::Task<std::string> CheckAuth(const http::Request& r) const;
  // The challenge: `Basic realm="<realm>"`.
  http::Task<void> RequireAuth(http::ResponseWriter& w) const;

 private:
  std::string realm_;
  std::string challenge_;
  SecretProvider secrets_;
};

// The parameters of an "Authorization: Digest ..." value that the check reads.
struct DigestCredentials {
  std::string Username;
  std::string Realm;
  std::string Nonce;
  std::string URI;
  std::string Response;
  std::string Algorithm;
  std::string Cnonce;
  std::string Opaque;
  std::string Qop;
  std::string Nc;
};

// The scheme "Digest" (any case), then a comma-separated list of name=value parameters, the
// values tokens or quoted strings with backslash escapes. Unknown parameters are ignored; a
// parameter given twice, a missing "=" or an unterminated quoted string gives nullopt.
std::optional<DigestCredentials> ParseDigestAuthorization(std::string_view value);

class DigestAuth {
 public:
  struct Options {
    // Nonces kept: past ClientCacheSize + ClientCacheTolerance, the 2 × ClientCacheTolerance
    // least recently used ones are dropped before a new one is issued.
    size_t ClientCacheSize = 1000;
    size_t ClientCacheTolerance = 100;
  };

  // Chooses the opaque value that every challenge carries.
  DigestAuth(std::string realm, SecretProvider secrets, Options options);

  // The user name when the digest response matches the stored hash, the request's method and
  // target, a nonce this checker issued and a nonce count above the last one seen with it;
  // empty otherwise.
  std::string CheckAuth(const http::Request& r);
  // The challenge with a new nonce: Digest realm, nonce, opaque, algorithm="MD5", qop="auth".
  http::Task<void> RequireAuth(http::ResponseWriter& w);

  const std::string& Opaque() const { return opaque_; }
  size_t NonceCount() const;

 private:
  std::string NewNonce();

  struct client {
    uint64_t nc = 0;        // the highest nonce count accepted
    uint64_t lastSeen = 0;  // when the nonce was issued or last accepted, in issue order
  };

  const std::string realm_;
  const std::string opaque_;
  const SecretProvider secrets_;
  const Options options_;
  mutable std::mutex mu_;  // guards clients_ and tick_
  std::unordered_map<std::string, client> clients_;
  uint64_t tick_ = 0;
};

}  // namespace korvane::middlewares::auth
