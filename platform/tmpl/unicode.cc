#include "platform/tmpl/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace tmpl::internal {
namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode character classes and case mappings;
// without it only ASCII is classified.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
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
  // glibc files the digits of other scripts under "alpha"; they are letters-or-digits either way.
  return r >= '0' && r <= '9';
}

char32_t ToTitle(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') ? r - 32 : r;
  }
  locale_t loc = Utf8Locale();
  if (loc == nullptr) {
    return r;
  }
  static wctrans_t title = wctrans_l("totitle", loc);
  if (title == 0) {
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  }
  return static_cast<char32_t>(towctrans_l(static_cast<wint_t>(r), title, loc));
}

}  // namespace tmpl::internal
