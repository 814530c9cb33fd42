#include "platform/base/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"

namespace base::hex {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

Error InvalidByte(char c) {
  // The byte is shown as the rune of the same number, as Go's InvalidByteError does.
  return Error(
      Sprintf("encoding/hex: invalid byte: %#U", static_cast<int32_t>(static_cast<uint8_t>(c))));
}

}  // namespace

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string EncodeToString(std::string_view src) {
  std::string out;
  out.resize(src.size() * 2);
  for (size_t i = 0; i < src.size(); i++) {
    auto b = static_cast<uint8_t>(src[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> DecodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = DigitValue(s[i]);
    if (hi < 0) {
      return InvalidByte(s[i]);
    }
    int lo = DigitValue(s[i + 1]);
    if (lo < 0) {
      return InvalidByte(s[i + 1]);
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (s.size() % 2 == 1) {
    // An invalid last byte is reported before the odd length.
    if (DigitValue(s[i]) < 0) {
      return InvalidByte(s[i]);
    }
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace base::hex

namespace base::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error Corrupt(size_t at) { return Error(Sprintf("illegal base64 data at input byte %d", at)); }

}  // namespace

const Encoding StdEncoding(kStd, '=');
const Encoding URLEncoding(kURL, '=');
const Encoding RawStdEncoding(kStd, 0);
const Encoding RawURLEncoding(kURL, 0);

std::string Encoding::EncodeToString(std::string_view src) const {
  std::string out;
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(src[k])); };
  for (; i + 3 <= src.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet_[v >> 18 & 0x3F]);
    out.push_back(alphabet_[v >> 12 & 0x3F]);
    out.push_back(alphabet_[v >> 6 & 0x3F]);
    out.push_back(alphabet_[v & 0x3F]);
  }
  size_t rest = src.size() - i;
  if (rest == 0) {
    return out;
  }
  uint32_t v = at(i) << 16;
  if (rest == 2) {
    v |= at(i + 1) << 8;
  }
  out.push_back(alphabet_[v >> 18 & 0x3F]);
  out.push_back(alphabet_[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(alphabet_[v >> 6 & 0x3F]);
    if (pad_ != 0) {
      out.push_back(pad_);
    }
  } else if (pad_ != 0) {
    out.push_back(pad_);
    out.push_back(pad_);
  }
  return out;
}

// Go's decoder, one quantum of four characters at a time, with its error offsets.
Result<std::string> Encoding::DecodeString(std::string_view src) const {
  std::array<uint8_t, 256> decode;
  decode.fill(0xFF);
  for (int k = 0; k < 64; k++) {
    decode[static_cast<uint8_t>(alphabet_[k])] = static_cast<uint8_t>(k);
  }
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailingGarbage = false;
    size_t garbageAt = 0;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) {
          return out;
        }
        if (j == 1 || pad_ != 0) {
          return Corrupt(si - j);
        }
        dlen = j;
        break;
      }
      char in = src[si];
      si++;
      uint8_t v = decode[static_cast<uint8_t>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        j--;
        continue;
      }
      if (pad_ == 0 || in != pad_) {
        return Corrupt(si - 1);
      }
      // Padding: it ends the input.
      if (j == 0 || j == 1) {
        return Corrupt(si - 1);
      }
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) {
          si++;
        }
        if (si == src.size()) {
          return Corrupt(src.size());
        }
        if (src[si] != pad_) {
          return Corrupt(si - 1);
        }
        si++;
      }
      while (si < src.size() && isNewline(src[si])) {
        si++;
      }
      if (si < src.size()) {
        trailingGarbage = true;
        garbageAt = si;
      }
      dlen = j;
      break;
    }
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                   uint32_t{dbuf[3]};
    if (dlen >= 2) {
      out.push_back(static_cast<char>(val >> 16));
    }
    if (dlen >= 3) {
      out.push_back(static_cast<char>(val >> 8));
    }
    if (dlen == 4) {
      out.push_back(static_cast<char>(val));
    }
    if (trailingGarbage) {
      return Corrupt(garbageAt);
    }
    if (dlen < 4) {
      // Go's loop would go on only to report nothing more: the padding ended the data.
      return out;
    }
  }
  return out;
}

}  // namespace base::base64

namespace base {

namespace {

// The bytes that go into a JSON string as they are: printable ASCII but for the quote, the
// backslash and the three HTML characters.
constexpr std::array<bool, 256> kJSONPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

#if defined(__SSE2__)
// The bytes of `x` that need an escape, one bit each: a signed compare with the space catches
// control bytes and every byte from 0x80 on; '<' and '>' differ only in the bit that or-ing 2
// sets.
int EscapeMask(__m128i x) {
  __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
  return _mm_movemask_epi8(bad);
}

int BlockEscapeMask(const char* block) {
  return EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
}

// A text of fewer than sixteen bytes held in registers: two loads of eight, of four or of single
// bytes that overlap in the middle cover all of it, with no call and no copy through memory.
class ShortText {
 public:
  explicit ShortText(std::string_view s) : p_(s.data()), n_(s.size()) {
    if (n_ >= 8) {
      std::memcpy(&head_, p_, 8);
      std::memcpy(&tail_, p_ + n_ - 8, 8);
    } else if (n_ >= 4) {
      uint32_t head;
      uint32_t tail;
      std::memcpy(&head, p_, 4);
      std::memcpy(&tail, p_ + n_ - 4, 4);
      head_ = head | uint64_t(tail) << 32;
    } else if (n_ > 0) {
      head_ =
          uint8_t(p_[0]) | uint64_t(uint8_t(p_[n_ / 2])) << 8 | uint64_t(uint8_t(p_[n_ - 1])) << 16;
    }
  }
  bool Plain() const {
    if (n_ >= 8) {
      return EscapeMask(_mm_set_epi64x(int64_t(tail_), int64_t(head_))) == 0;
    }
    int used = n_ >= 4 ? 0xff : (1 << std::min<size_t>(n_, 3)) - 1;
    return (EscapeMask(_mm_cvtsi64_si128(int64_t(head_))) & used) == 0;
  }
  // Writes the text at `dst`.
  void Store(char* dst) const {
    if (n_ >= 8) {
      std::memcpy(dst, &head_, 8);
      std::memcpy(dst + n_ - 8, &tail_, 8);
    } else if (n_ >= 4) {
      auto head = uint32_t(head_);
      auto tail = uint32_t(head_ >> 32);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n_ - 4, &tail, 4);
    } else if (n_ > 0) {
      dst[0] = p_[0];
      dst[n_ / 2] = p_[n_ / 2];
      dst[n_ - 1] = p_[n_ - 1];
    }
  }

 private:
  const char* p_;
  size_t n_;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};
#endif

}  // namespace

size_t JSONPlainLength(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (int mask = BlockEscapeMask(p + i); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  if (i < n && ShortText(s.substr(i)).Plain()) {
    return n;
  }
#endif
  while (i < n && kJSONPlain[static_cast<uint8_t>(p[i])]) {
    i++;
  }
  return i;
}

namespace {

// WriteJSONEscaped of a text that is not short and plain.
[[gnu::noinline]] char* WriteEscapedRest(char* dst, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!s.empty()) {
    // Plain characters go out in runs: most texts have nothing to escape.
    size_t run = JSONPlainLength(s);
    std::memcpy(dst, s.data(), run);
    dst += run;
    s.remove_prefix(run);
    if (s.empty()) {
      break;
    }
    auto c = static_cast<uint8_t>(s[0]);
    if (c < 0x80) {
      *dst++ = '\\';
      if (c == '"' || c == '\\') {
        *dst++ = static_cast<char>(c);
      } else if (c == '\n') {
        *dst++ = 'n';
      } else if (c == '\r') {
        *dst++ = 'r';
      } else if (c == '\t') {
        *dst++ = 't';
      } else {
        std::memcpy(dst, "u00", 3);
        dst[3] = kHex[c >> 4];
        dst[4] = kHex[c & 0xF];
        dst += 5;
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, width] = base::utf8::DecodeRune(s);
    if (r == base::utf8::kRuneError && width == 1) {
      std::memcpy(dst, "\\ufffd", 6);
      dst += 6;
    } else if (r == 0x2028 || r == 0x2029) {
      std::memcpy(dst, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      dst += 6;
    } else {
      std::memcpy(dst, s.data(), width);
      dst += width;
    }
    s.remove_prefix(width);
  }
  return dst;
}

}  // namespace

char* WriteJSONEscaped(char* dst, std::string_view s) {
#if defined(__SSE2__)
  if (s.size() < 16) {
    // Most texts are short and plain: loaded once, checked and stored from registers.
    ShortText text(s);
    if (text.Plain()) {
      text.Store(dst);
      return dst + s.size();
    }
  }
#endif
  return WriteEscapedRest(dst, s);
}

char* WriteJSONString(char* dst, std::string_view s) {
  *dst++ = '"';
  dst = WriteJSONEscaped(dst, s);
  *dst++ = '"';
  return dst;
}

void AppendJSONString(std::string& out, std::string_view s) {
  const size_t at = out.size();
  if (JSONPlainLength(s) == s.size()) {
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.resize(at + JSONStringRoom(s.size()));
  char* end = WriteJSONString(out.data() + at, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace base
