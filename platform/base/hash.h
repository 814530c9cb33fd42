// Message digests for content identities, cookie names and checksums: SHA-1, SHA-256 and MD5,
// as raw bytes or lower-case hex; FNV-1a for checksums of file formats that use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

// 64-bit FNV-1a.
uint64_t Fnv1a64(std::string_view data);

}  // namespace base
