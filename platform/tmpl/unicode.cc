#include "platform/tmpl/unicode.h"

#include <locale.h>
#include <wctype.h>

#include "platform/base/utf8.h"

namespace tmpl::internal {
namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode character classes and case mappings;
// without it only ASCII is classified.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

wctrans_t TitleTrans() {
  static wctrans_t t = Utf8Locale() != nullptr ? wctrans_l("totitle", Utf8Locale()) : 0;
  return t;
}

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      i++;
      continue;
    }
    auto [r, w] = base::utf8::DecodeRune(s.substr(i));
    if (r == base::utf8::kRuneError && w == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      base::utf8::AppendRune(out, f(r));
    }
    i += w;
  }
  return out;
}

}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  }
  locale_t loc = Utf8Locale();
  return loc != nullptr && iswalpha_l(static_cast<wint_t>(r), loc) != 0;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) {
    return r >= '0' && r <= '9';
  }
  // glibc files the digits of other scripts under "alpha"; they are letters-or-digits either way.
  return false;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') ? r - 32 : r;
  }
  locale_t loc = Utf8Locale();
  return loc != nullptr ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  }
  locale_t loc = Utf8Locale();
  return loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t ToTitle(char32_t r) {
  if (r < 0x80) {
    return ToUpper(r);
  }
  wctrans_t t = TitleTrans();
  if (t == 0) {
    return ToUpper(r);
  }
  return static_cast<char32_t>(towctrans_l(static_cast<wint_t>(r), t, Utf8Locale()));
}

std::string UpperString(std::string_view s) { return MapRunes(s, ToUpper); }

std::string LowerString(std::string_view s) { return MapRunes(s, ToLower); }

}  // namespace tmpl::internal
