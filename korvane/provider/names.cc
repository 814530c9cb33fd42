/*
 * Reduces free text to dash-joined names and supplies two small string-list helpers. Normalize
 * walks the text one decoded character at a time and asks IsLetterOrNumber about each. That test
 * tries ASCII first, then the kOtherNumbers table, then the C library's classes under a UTF-8
 * locale made on first use. The table is searched by halving, so its ranges must stay in ascending
 * order without overlaps.
 */
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <utility>

#include "korvane/provider/provider.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"

namespace korvane::provider {

namespace {

// Unicode's "other number" characters (superscripts, fractions, circled numbers...), which the
// C library files under no class. Unicode 14.
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},
    {0xB72, 0xB77},     {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},
    {0xD70, 0xD78},     {0xF2A, 0xF33},     {0x1369, 0x137C},   {0x17F0, 0x17F9},
    {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},
    {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
    {0xA830, 0xA835},   {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}};

// glibc's built-in C.UTF-8 locale carries the Unicode letter and digit classes.
locale_t Utf8Locale() {
  // Made once, on the first call, and never freed. newlocale gives null where the system has no
  // such locale, so callers must test the result.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool IsLetterOrNumber(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  // Bytes that are not valid UTF-8 decode to this value, so they act as separators.
  if (r == base::utf8::kRuneError) {
    return false;
  }
  // Finds the first range that starts after r, so only the range before it can hold r. For 0xB3
  // that is {0xB2, 0xB3}, a match; 0xB4 lands on the same range but lies past its end.
  auto other = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), r,
                                [](char32_t x, const auto& range) { return x < range.first; });
  if (other != std::begin(kOtherNumbers) && r <= std::prev(other)->second) {
    return true;
  }
  locale_t loc = Utf8Locale();
  // Without the locale, only ASCII and the table's numbers are kept, and letters of other scripts
  // separate.
  if (loc == nullptr) {
    return false;
  }
  // The library counts combining marks as alphabetic; they are neither letters nor numbers.
  static const wctype_t combining = wctype_l("combining", loc);
  auto c = static_cast<wint_t>(r);
  return iswalnum_l(c, loc) != 0 && (combining == 0 || iswctype_l(c, combining, loc) == 0);
}

}  // namespace

std::string Normalize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // The dash waits for the next kept character, so runs at either end leave none. In /app//web/
  // the first slash finds out empty, the double slash yields one dash before the w, and the last
  // slash is never written.
  bool pending = false;  // a separator run lies between the last piece and what follows
  size_t i = 0;
  while (i < name.size()) {
    auto [r, width] = base::utf8::DecodeRune(name.substr(i));
    if (IsLetterOrNumber(r)) {
      if (pending && !out.empty()) {
        out.push_back('-');
      }
      pending = false;
      out.append(name.substr(i, width));
    } else {
      pending = true;
    }
    i += width;
  }
  return out;
}

std::vector<std::string> split(std::string_view sep, std::string_view s) {
  return base::strings::Split(s, sep);
}

void ReverseStringSlice(std::vector<std::string>& slice) {
  std::reverse(slice.begin(), slice.end());
}

}  // namespace korvane::provider
