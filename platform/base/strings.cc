/*
 * Implements text helpers that walk UTF-8 one rune at a time, forwards with utf8::DecodeRune and
 * backwards with DecodeLastRune. Trimming narrows a view of the caller's bytes, while splitting,
 * mapping, replacing and escaping build new strings. Case mapping and folding share LowerRune and
 * UpperRune, which consult a C library locale beyond ASCII. The rune loops end because each step
 * removes the decoded width, so that width must not be 0 for text that is not empty.
 */
#include "platform/base/strings.h"

#include <locale.h>

#include <cwctype>

#include "platform/base/utf8.h"

namespace base::strings {
namespace {

// Unicode case tables come from the C library's UTF-8 locale; without it only ASCII maps.
locale_t Utf8Locale() {
  // Created on first use and kept for the life of the process; the static makes that first call
  // safe from several threads.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  }
  locale_t loc = Utf8Locale();
  return loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  }
  locale_t loc = Utf8Locale();
  return loc != nullptr ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// The last rune of `s` and its width, Go's utf8.DecodeLastRuneInString.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  if (s.empty()) {
    return {utf8::kRuneError, 0};
  }
  size_t start = s.size() - 1;
  // A UTF-8 sequence has at most four bytes, so the search for its first byte steps back at most
  // three.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
    start--;
  }
  auto [r, width] = utf8::DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of the text. For the bytes C3 A9 80 the search
  // stops at C3, which decodes to two bytes of three, so the last byte is a stray and counts as an
  // error of width 1.
  if (start + width != s.size()) {
    return {utf8::kRuneError, 1};
  }
  return {r, width};
}

bool RuneIn(char32_t r, std::string_view set) {
  while (!set.empty()) {
    auto [c, width] = utf8::DecodeRune(set);
    if (c == r) {
      return true;
    }
    set.remove_prefix(width);
  }
  return false;
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string MapRunes(std::string_view s, char32_t (*mapping)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte without decoding. The cast to char relies on the mapping turning ASCII into
  // ASCII, as both rune functions do.
  if (IsASCII(s)) {
    for (char c : s) {
      out.push_back(static_cast<char>(mapping(static_cast<uint8_t>(c))));
    }
    return out;
  }
  while (!s.empty()) {
    auto [r, width] = utf8::DecodeRune(s);
    utf8::AppendRune(out, mapping(r));
    s.remove_prefix(width);
  }
  return out;
}

std::string JoinAny(const std::vector<std::string>& elems, std::string_view sep) {
  std::string out;
  // The empty list is handled apart because size() - 1 would wrap around.
  size_t n = elems.empty() ? 0 : sep.size() * (elems.size() - 1);
  for (const auto& e : elems) {
    n += e.size();
  }
  out.reserve(n);
  for (size_t i = 0; i < elems.size(); i++) {
    if (i > 0) {
      out.append(sep);
    }
    out.append(elems[i]);
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) {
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

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) {
    return out;
  }
  if (sep.empty()) {
    while (!s.empty()) {
      // The last permitted piece takes the rest: "abc" with n = 2 gives "a" and "bc".
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s);
        return out;
      }
      size_t width = utf8::DecodeRune(s).second;
      out.emplace_back(s.substr(0, width));
      s.remove_prefix(width);
    }
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      break;
    }
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  // Runs even when nothing is left, so a text ending in the separator ends with an empty piece,
  // and n == 1 returns the whole text.
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means no field is open; otherwise this is the byte where the current field began.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) {
    out.emplace_back(s.substr(start));
  }
  return out;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) {
    return s;
  }
  while (!s.empty()) {
    auto [r, width] = utf8::DecodeRune(s);
    if (!RuneIn(r, cutset)) {
      break;
    }
    s.remove_prefix(width);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) {
    return s;
  }
  while (!s.empty()) {
    auto [r, width] = DecodeLastRune(s);
    // A malformed byte compares as U+FFFD, so a cutset holding that rune removes it, one byte at a
    // time.
    if (!RuneIn(r, cutset)) {
      break;
    }
    s.remove_suffix(width);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = utf8::DecodeRune(s);
    if (!IsSpace(r)) {
      break;
    }
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    auto [r, width] = DecodeLastRune(s);
    if (!IsSpace(r)) {
      break;
    }
    s.remove_suffix(width);
  }
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) {
    s.remove_prefix(prefix.size());
  }
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) {
    s.remove_suffix(suffix.size());
  }
  return s;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  while (!s.empty()) {
    auto [r, width] = utf8::DecodeRune(s);
    if (RuneIn(r, chars)) {
      return true;
    }
    s.remove_prefix(width);
  }
  return false;
}

int Index(std::string_view s, std::string_view substr) {
  size_t i = s.find(substr);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

int LastIndex(std::string_view s, std::string_view substr) {
  size_t i = s.rfind(substr);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

int Count(std::string_view s, std::string_view substr) {
  // An empty match would never move the loop below forward.
  if (substr.empty()) {
    return static_cast<int>(utf8::RuneCount(s)) + 1;
  }
  int n = 0;
  for (size_t i = s.find(substr); i != std::string_view::npos; i = s.find(substr, i)) {
    n++;
    // Skipping the whole match keeps matches from overlapping: "aa" is found twice in "aaaa".
    i += substr.size();
  }
  return n;
}

std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  return JoinAny(elems, sep);
}

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }

std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x != y) {
      // Only capitals are shifted, so '[' and '{', also 32 apart, stay different.
      if (x >= 'A' && x <= 'Z') {
        x = static_cast<char>(x + 32);
      }
      if (y >= 'A' && y <= 'Z') {
        y = static_cast<char>(y + 32);
      }
      if (x != y) {
        return false;
      }
    }
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Byte lengths are not compared up front, since equal runes can differ in width: the Kelvin sign
  // takes three bytes and 'k' one.
  while (!a.empty() && !b.empty()) {
    auto [ra, wa] = utf8::DecodeRune(a);
    auto [rb, wb] = utf8::DecodeRune(b);
    a.remove_prefix(wa);
    b.remove_prefix(wb);
    if (ra == rb) {
      continue;
    }
    // Both directions are tried because some runes meet in only one. The two small sigmas differ
    // in lower case but share a capital.
    if (LowerRune(ra) == LowerRune(rb) || UpperRune(ra) == UpperRune(rb)) {
      continue;
    }
    return false;
  }
  return a.empty() && b.empty();
}

std::string Replace(std::string_view s, std::string_view old, std::string_view replacement, int n) {
  if (old == replacement || n == 0) {
    return std::string(s);
  }
  int m = Count(s, old);
  if (m == 0) {
    return std::string(s);
  }
  // Capping n at the number of matches means the find below cannot fail.
  if (n < 0 || m < n) {
    n = m;
  }
  std::string out;
  out.reserve(s.size() + static_cast<size_t>(n) * replacement.size());
  size_t start = 0;
  for (int i = 0; i < n; i++) {
    size_t j = start;
    // An empty match comes first at the start, then after each rune. "ab" with "-" has three
    // matches and gives "-", "-a-", then "-a-b-".
    if (old.empty()) {
      if (i > 0) {
        j += utf8::DecodeRune(s.substr(start)).second;
      }
    } else {
      j = s.find(old, start);
    }
    out.append(s.substr(start, j - start));
    out.append(replacement);
    start = j + old.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going by bytes is enough, as every byte of a multi-byte UTF-8 sequence is 0x80 or above and
  // matches no case here.
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace base::strings
