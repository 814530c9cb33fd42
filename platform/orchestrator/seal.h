// Sealed values: AES-256-GCM under the cluster's data-encryption key (DEK), laid out as
// nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes). The associated data binds a sealed value to
// its place (the store key), so that a value copied to another key does not open.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qvorch {

inline constexpr size_t kDEKSize = 32;
inline constexpr size_t kSealOverhead = 12 + 16;

// 32 random bytes.
std::string NewDEK();

base::Result<std::string> Seal(std::string_view dek, std::string_view associated,
                               std::string_view plaintext);
// Fails when the key, the associated data or the bytes are not those it was sealed with.
base::Result<std::string> Open(std::string_view dek, std::string_view associated,
                               std::string_view sealed);

}  // namespace qvorch
