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

// 64-bit FNV-1a. A hash over several pieces passes the hash of the pieces before as `h`.
inline constexpr uint64_t kFnv1a64Offset = 14695981039346656037ull;
uint64_t Fnv1a64(std::string_view data, uint64_t h = kFnv1a64Offset);

}  // namespace base
