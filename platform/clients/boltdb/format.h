// The on-disk layout of a BoltDB file, shared by the reader (file.h) and the writer (tx.h):
// little-endian fixed-size headers, as the Go library lays them out on amd64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace clients::boltdb::format {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint64_t kPageHeaderSize = 16;  // id u64, flags u16, count u16, overflow u32
// branch: pos u32, ksize u32, pgid u64; leaf: flags u32, pos u32, ksize u32, vsize u32. `pos` is
// the distance from the element to its key.
inline constexpr uint64_t kElementSize = 16;
// magic, version, page size, flags (u32 each), root bucket {root pgid, sequence}, freelist pgid,
// high-water pgid, txid (u64 each), then the FNV-1a 64 checksum of the 56 bytes before it.
inline constexpr uint64_t kMetaSize = 64;
inline constexpr uint64_t kMetaChecksummed = 56;
inline constexpr uint64_t kBucketHeaderSize = 16;  // root pgid u64 (0: inline), sequence u64
inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;
// A freelist page whose count field holds this has the real count in its first u64.
inline constexpr uint16_t kFreelistCountOverflow = 0xFFFF;
// The freelist pgid of a file whose writer does not keep its freelist on disk.
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};
// The limits the Go library puts on what it stores.
inline constexpr uint64_t kMaxKeySize = 32768;
inline constexpr uint64_t kMaxValueSize = (uint64_t{1} << 31) - 2;
// No real tree is this deep; a deeper walk means pages refer back to each other.
inline constexpr int kMaxDepth = 64;

inline uint16_t U16(std::string_view b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t U32(std::string_view b, uint64_t at) {
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}
inline uint64_t U64(std::string_view b, uint64_t at) {
  return static_cast<uint64_t>(U32(b, at)) | static_cast<uint64_t>(U32(b, at + 4)) << 32;
}

template <class T>
void Put(std::string& b, uint64_t at, T v) {
  for (size_t i = 0; i < sizeof(T); i++) {
    b[at + i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  }
}

}  // namespace clients::boltdb::format
