// JSON Web Signatures as ACME requests carry them (RFC 8555 section 6.2, RFC 7515): RS256 over
// the flattened JSON form, the account's public key as a JWK for a new account and its URL
// ("kid") afterwards; the RFC 7638 thumbprint and the key authorizations built on it.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/clients/acme/keys.h"

namespace clients::acme {

// base64url without padding (RFC 7515 section 2).
std::string Base64URL(std::string_view data);

// The public JWK of an RSA key with its members in lexicographic order and no white space, the
// form RFC 7638 hashes.
base::Result<std::string> PublicJWK(const PrivateKey& key);
// base64url(SHA-256(PublicJWK)).
base::Result<std::string> Thumbprint(const PrivateKey& key);

// token "." thumbprint (RFC 8555 section 8.1).
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);
// The TXT value of a DNS-01 challenge: base64url(SHA-256(key authorization)).
std::string DNS01Value(std::string_view keyAuthorization);

// A flattened JWS of `payload` (a JSON text, or empty for POST-as-GET) for `url`, with the
// nonce, and "kid" when `keyID` is set, "jwk" otherwise.
base::Result<std::string> SignJWS(const PrivateKey& key, std::string_view payload,
                                  std::string_view url, std::string_view nonce,
                                  std::string_view keyID);

}  // namespace clients::acme
