// The names the configuration uses for TLS protocol versions and cipher suites, with their
// numbers (cipher suites by IANA code point). Filled at start, only read afterwards; names are
// matched exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace korvane::tls {

// "VersionTLS10" .. "VersionTLS13" -> 0x0301 .. 0x0304.
extern const std::map<std::string, uint16_t, std::less<>> MinVersion;
// "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" -> 0xc02f and the 25 others.
extern const std::map<std::string, uint16_t, std::less<>> CipherSuites;

}  // namespace korvane::tls
