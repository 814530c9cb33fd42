// Message digests for content identities, cookie names and checksums: SHA-1, SHA-256 and MD5,
// as raw bytes or lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

}  // namespace base
