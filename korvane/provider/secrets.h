// Internal to korvane/provider: masking of private keys and credentials in template and TOML
// texts before they are logged for debugging.
#pragma once

#include <string>
#include <string_view>

namespace korvane::provider {

inline constexpr std::string_view kSecretMask = "xxxx";

// `text` with every PEM private key block replaced by kSecretMask, and every string in the
// value of a "users" or "basicAuth" key (the user:hash entries of basic and digest
// authentication; keys matched whatever their case) replaced by kSecretMask, except strings that
// hold a template action. Everything else is kept as it is; the text need not be valid TOML.
std::string MaskSecrets(std::string_view text);

}  // namespace korvane::provider
