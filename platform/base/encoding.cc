#include "platform/base/encoding.h"

#include <array>
#include <cstdint>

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

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain characters go out in runs: most texts have nothing to escape.
    size_t run = i;
    while (run < s.size()) {
      auto b = static_cast<uint8_t>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
        break;
      }
      run++;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      i++;
      continue;
    }
    auto [r, width] = base::utf8::DecodeRune(s.substr(i));
    if (r == base::utf8::kRuneError && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

}  // namespace base
