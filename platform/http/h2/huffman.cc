// The Huffman code of HPACK (RFC 7541 §5.2, the code of Appendix B). The code is canonical:
// codes of one length are consecutive numbers in the order of their symbols, each length's
// first code following the previous length's last, which the decoder below relies on.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/h2/hpack.h"

namespace http::h2::hpack {

namespace {

struct Code {
  uint32_t bits;  // right-aligned
  uint8_t length;
};

// Symbols 0..255 and EOS (256).
constexpr Code kCodes[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},  {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28}, {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28}, {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28}, {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},     {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},       {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},       {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},       {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},       {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},       {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},       {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},       {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},       {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},       {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},    {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},    {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},        {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},       {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},        {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},        {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},       {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},   {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},  {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},  {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},  {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},  {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},  {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},  {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},  {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27}, {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27}, {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},   {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27}, {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27}, {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30}};
constexpr uint32_t kEOS = 256;
constexpr int kMaxLength = 30;

// The decoding tables: for each code length, its first code and where its symbols start in
// `symbols` (sorted by length, then symbol); and for the first 8 bits of input, the symbol of a
// code of at most 8 bits that they begin with.
struct DecodeTables {
  uint32_t first[kMaxLength + 1] = {};
  uint16_t count[kMaxLength + 1] = {};
  uint16_t offset[kMaxLength + 1] = {};
  uint16_t symbols[257] = {};
  struct Fast {
    uint8_t symbol;
    uint8_t length;  // 0: no code of at most 8 bits starts so
  };
  Fast fast[256] = {};
};

constexpr DecodeTables MakeDecodeTables() {
  DecodeTables t;
  for (const Code& c : kCodes) {
    t.count[c.length]++;
  }
  uint16_t at = 0;
  for (int len = 1; len <= kMaxLength; len++) {
    t.offset[len] = at;
    at = static_cast<uint16_t>(at + t.count[len]);
  }
  uint16_t filled[kMaxLength + 1] = {};
  for (int len = 1; len <= kMaxLength; len++) {
    t.first[len] = UINT32_MAX;
  }
  for (uint32_t s = 0; s < 257; s++) {
    const Code& c = kCodes[s];
    if (filled[c.length] == 0) {
      t.first[c.length] = c.bits;
    }
    t.symbols[t.offset[c.length] + filled[c.length]++] = static_cast<uint16_t>(s);
    if (c.length <= 8) {
      const uint32_t shift = 8 - c.length;
      for (uint32_t low = 0; low < (1u << shift); low++) {
        t.fast[(c.bits << shift) | low] = {static_cast<uint8_t>(s), c.length};
      }
    }
  }
  return t;
}

constexpr DecodeTables kDecode = MakeDecodeTables();

}  // namespace

size_t HuffmanEncodedLength(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s) {
    bits += kCodes[c].length;
  }
  return static_cast<size_t>((bits + 7) / 8);
}

char* HuffmanEncode(std::string_view s, char* out) {
  uint64_t acc = 0;  // right-aligned pending bits
  int n = 0;
  for (unsigned char c : s) {
    const Code& code = kCodes[c];
    acc = acc << code.length | code.bits;
    n += code.length;
    while (n >= 8) {
      n -= 8;
      *out++ = static_cast<char>(acc >> n);
    }
  }
  if (n > 0) {
    // Padded with the first bits of EOS: ones.
    *out++ = static_cast<char>((acc << (8 - n)) | (0xffu >> n));
  }
  return out;
}

namespace {

// The code at the top of `acc` (left-aligned, `n` bits of it valid) whose length is above 8:
// its length, or 0 when none of at most `n` bits is complete.
inline int LongCode(uint64_t acc, int n, uint16_t& symbol) {
  for (int len = 9; len <= kMaxLength && len <= n; len++) {
    const uint32_t code = static_cast<uint32_t>(acc >> (64 - len));
    if (code - kDecode.first[len] < kDecode.count[len]) {
      symbol = kDecode.symbols[kDecode.offset[len] + (code - kDecode.first[len])];
      return len;
    }
  }
  return 0;
}

}  // namespace

char* HuffmanDecode(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const uint8_t* end = p + in.size();
  uint64_t acc = 0;  // left-aligned: the next bit is bit 63
  int n = 0;
  while (true) {
    while (n <= 56 && p < end) {
      acc |= uint64_t(*p++) << (56 - n);
      n += 8;
    }
    // While 30 bits are there every code is whole.
    while (n >= kMaxLength) {
      const DecodeTables::Fast f = kDecode.fast[acc >> 56];
      if (f.length != 0) {
        *out++ = static_cast<char>(f.symbol);
        acc <<= f.length;
        n -= f.length;
        continue;
      }
      uint16_t symbol = 0;
      const int len = LongCode(acc, n, symbol);
      if (symbol == kEOS) {
        return nullptr;
      }
      *out++ = static_cast<char>(symbol);
      acc <<= len;
      n -= len;
    }
    if (p == end) {
      break;
    }
  }
  // The last bits: whole codes, then padding of fewer than 8 bits, all ones (§5.2).
  while (n > 0) {
    const DecodeTables::Fast f = kDecode.fast[acc >> 56];
    uint16_t symbol = f.symbol;
    int len = f.length != 0 && f.length <= n ? f.length : 0;
    if (len == 0 && f.length == 0) {
      len = LongCode(acc, n, symbol);
    }
    if (len == 0) {
      return n < 8 && (acc >> (64 - n)) == (1u << n) - 1 ? out : nullptr;
    }
    if (symbol == kEOS) {
      return nullptr;
    }
    *out++ = static_cast<char>(symbol);
    acc <<= len;
    n -= len;
  }
  return out;
}

bool HuffmanDecode(std::string_view in, std::string& out) {
  const size_t at = out.size();
  out.resize(at + HuffmanDecodedMax(in.size()));
  char* end = HuffmanDecode(in, out.data() + at);
  if (end == nullptr) {
    out.resize(at);
    return false;
  }
  out.resize(static_cast<size_t>(end - out.data()));
  return true;
}

}  // namespace http::h2::hpack
