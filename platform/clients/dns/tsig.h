// Transaction signatures (RFC 8945): a message signed with a shared secret before it is sent,
// and the answer's signature, time and key checked before it is believed. Dynamic updates are
// signed this way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace clients::dns {

// Algorithm names as they go on the wire.
inline constexpr std::string_view HmacSHA256 = "hmac-sha256.";
inline constexpr std::string_view HmacSHA512 = "hmac-sha512.";
inline constexpr std::string_view HmacMD5 = "hmac-md5.sig-alg.reg.int.";

// TSIG error codes carried in the record (RFC 8945 section 3).
enum : uint16_t {
  TSIGErrBadSig = 16,
  TSIGErrBadKey = 17,
  TSIGErrBadTime = 18,
  TSIGErrBadTrunc = 22,
};

struct TSIGKey {
  std::string Name;       // the key's name, as the server knows it
  std::string Algorithm;  // one of the names above; "hmac-sha256", "hmac-md5" and the like too
  std::string Secret;     // the raw shared secret (not base64)
};

// Reads "hmac-sha256", "HMAC-SHA512.", "hmac-md5" and "hmac-md5.sig-alg.reg.int." into the wire
// names above; anything else is an error naming it.
base::Result<std::string> CanonicalTSIGAlgorithm(std::string_view algorithm);

// Appends a TSIG record to a packed message, signed at `now` (seconds since the epoch) with a
// fudge of `fudge` seconds. An answer is signed over the request's MAC, given as `requestMAC`;
// a request has none. `mac`, when given, receives the signature.
base::Result<std::vector<uint8_t>> SignTSIG(std::span<const uint8_t> wire, const TSIGKey& key,
                                            int64_t now, std::string_view requestMAC = {},
                                            std::string* mac = nullptr, uint16_t fudge = 300);

// Checks the TSIG record that ends an answer to a request signed with `requestMAC`: the key and
// algorithm, the TSIG error the server set, the time within the fudge, and the MAC. The errors
// name what failed, never the secret or the MAC.
base::Status VerifyTSIG(std::span<const uint8_t> wire, const TSIGKey& key,
                        std::string_view requestMAC, int64_t now);

}  // namespace clients::dns
