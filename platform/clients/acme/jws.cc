/*
 * Builds the signed bodies of ACME requests and the values derived from the account key. SignJWS
 * encodes header and payload, signs the two encoded texts and wraps the three parts in JSON;
 * PublicJWK supplies the key for the header when there is no key ID. Thumbprint hashes that same
 * JWK text, and KeyAuthorization and DNS01Value build on the result, so one changed byte in the
 * JWK changes them all.
 */
#include "platform/clients/acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"

namespace clients::acme {

namespace {

EVP_PKEY* EvpKey(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.Native()); }

base::Result<std::string> Param(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) {
    ERR_clear_error();
    return base::NewError("acme: the account key has no RSA public part");
  }
  // Sized from the number itself, so there are no leading zero bytes: an exponent of 65537 gives
  // the three bytes 01 00 01, "AQAB" once encoded.
  std::string out(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

std::string Base64URL(std::string_view data) {
  return base::base64::RawURLEncoding.EncodeToString(data);
}

base::Result<std::string> PublicJWK(const PrivateKey& key) {
  if (!key.IsRSA()) {
    return base::NewError("acme: the account key must be an RSA key");
  }
  auto n = Param(EvpKey(key), OSSL_PKEY_PARAM_RSA_N);
  // A failure to read n is carried over into e, so the one check below covers both.
  auto e = n ? Param(EvpKey(key), OSSL_PKEY_PARAM_RSA_E) : n;
  if (!e) {
    return e.error();
  }
  // Written by hand: the members must stay in this order whatever a JSON writer would do.
  return "{\"e\":\"" + Base64URL(*e) + "\",\"kty\":\"RSA\",\"n\":\"" + Base64URL(*n) + "\"}";
}

base::Result<std::string> Thumbprint(const PrivateKey& key) {
  auto jwk = PublicJWK(key);
  if (!jwk) {
    return jwk.error();
  }
  return Base64URL(SHA256(*jwk));
}

std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string out(token);
  out.push_back('.');
  out += thumbprint;
  return out;
}

std::string DNS01Value(std::string_view keyAuthorization) {
  return Base64URL(SHA256(keyAuthorization));
}

base::Result<std::string> SignJWS(const PrivateKey& key, std::string_view payload,
                                  std::string_view url, std::string_view nonce,
                                  std::string_view keyID) {
  nlohmann::json header = {{"alg", "RS256"}, {"nonce", nonce}, {"url", url}};
  if (keyID.empty()) {
    auto jwk = PublicJWK(key);
    if (!jwk) {
      return jwk.error();
    }
    // Parsed again so that it nests as an object and not as a quoted string; member order does not
    // matter here, since only Thumbprint hashes the text.
    header["jwk"] = nlohmann::json::parse(*jwk);
  } else {
    header["kid"] = keyID;
  }
  // The default dump throws on invalid UTF-8; this mode writes a replacement character instead.
  const std::string protectedB64 =
      Base64URL(header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string payloadB64 = Base64URL(payload);
  // The signature covers the encoded texts, so these same strings must go into the result below.
  const std::string input = protectedB64 + "." + payloadB64;
  // With a key ID PublicJWK is not called, so the key type is checked here for that path; an empty
  // key fails it too.
  if (!key.IsRSA()) {
    return base::NewError("acme: the account key must be an RSA key");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, EvpKey(key)) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    // The call above only asked for the largest size; the next one writes the signature and sets
    // the real length. A 2048-bit key gives 256 bytes, 342 characters when encoded.
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return base::NewError("acme: signing the request failed");
  }
  nlohmann::json jws = {
      {"protected", protectedB64}, {"payload", payloadB64}, {"signature", Base64URL(sig)}};
  return jws.dump();
}

}  // namespace clients::acme
