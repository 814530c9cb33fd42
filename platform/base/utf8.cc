/*
 * Converts between UTF-8 and runes. DecodeRune alone judges what is well formed, and RuneCount,
 * Valid and ToValid step through a string by the width it returns, so they agree on where an
 * invalid byte begins and ends. That width is at least 1 for non-empty input, which is what makes
 * their loops end. A result of kRuneError does not by itself mean bad input, since U+FFFD has a
 * proper three-byte form; the pair with width 1 does.
 */
#include "platform/base/utf8.h"

namespace base::utf8 {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {kRuneError, 0};
  }
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // Gives the low six bits of a continuation byte, or -1 when it is malformed or past the end, so
  // a truncated sequence fails like a broken one.
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) {
      return -1;
    }
    auto b = static_cast<uint8_t>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 are left out because they could only spell values below 0x80. C3 A9 gives (0x03
  // << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) {
      return {kRuneError, 1};
    }
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) {
      return {kRuneError, 1};
    }
    auto b1 = static_cast<uint8_t>(s[1]);
    // Rejects overlong forms of values below 0x800 and, after 0xED, the surrogates.
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) {
      return {kRuneError, 1};
    }
    int c2 = cont(2);
    if (c2 < 0) {
      return {kRuneError, 1};
    }
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) {
      return {kRuneError, 1};
    }
    auto b1 = static_cast<uint8_t>(s[1]);
    // Rejects overlong forms of values below 0x10000 and, after 0xF4, values past 0x10FFFF.
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) {
      return {kRuneError, 1};
    }
    int c2 = cont(2);
    int c3 = c2 < 0 ? -1 : cont(3);
    if (c2 < 0 || c3 < 0) {
      return {kRuneError, 1};
    }
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      i++;
    } else {
      i += DecodeRune(s.substr(i)).second;
    }
    n++;
  }
  return n;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == kRuneError && w == 1) {
      return false;
    }
    i += w;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    // A U+FFFD already in the input has width 3 and is copied unchanged.
    if (r == kRuneError && w == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  // Controls, separators other than the ASCII space, format characters, surrogates, private
  // use and non-characters are not printable.
  if (r < 0xA1 || r == 0xAD) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || r == 0x1680 ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x061C || r == 0x180E) {
    return false;
  }
  if (r >= 0xD800 && r <= 0xDFFF) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) {
    return false;
  }
  // Catches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) {
    return false;
  }
  if (r >= 0xE0000 && r <= 0xE007F) {
    return false;
  }
  return r <= 0x10FFFF;
}

}  // namespace base::utf8
