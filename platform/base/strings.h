// Go's strings helpers with Go's rules: splitting, trimming, searching, joining, case mapping and
// replacement over UTF-8 text. Used by parsers, label readers and templates everywhere.
//
// Trimming returns a view into its argument; the deleted rvalue overloads stop a view into a
// temporary string from being kept.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace base::strings {

// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

// Splits around every `sep`; an empty `sep` splits after each UTF-8 sequence. Split("", ",")
// is {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most `n` pieces (the last holds the rest); n == 0 gives none, n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Splits around runs of white space; none for a blank text.
std::vector<std::string> Fields(std::string_view s);

std::string_view TrimSpace(std::string_view s);
// Removes leading and trailing runes contained in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
template <class T>
concept TemporaryString = std::same_as<T, std::string>;
std::string_view TrimSpace(TemporaryString auto&&) = delete;
std::string_view Trim(TemporaryString auto&&, std::string_view) = delete;
std::string_view TrimLeft(TemporaryString auto&&, std::string_view) = delete;
std::string_view TrimRight(TemporaryString auto&&, std::string_view) = delete;
std::string_view TrimPrefix(TemporaryString auto&&, std::string_view) = delete;
std::string_view TrimSuffix(TemporaryString auto&&, std::string_view) = delete;

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}
// Whether any rune of `chars` is in `s`.
bool ContainsAny(std::string_view s, std::string_view chars);
// Byte index of the first `substr`, or -1.
int Index(std::string_view s, std::string_view substr);
int LastIndex(std::string_view s, std::string_view substr);
// Non-overlapping occurrences; for an empty `substr`, one more than the number of runes.
int Count(std::string_view s, std::string_view substr);

std::string Join(const std::vector<std::string>& elems, std::string_view sep);

// Unicode case mapping, as Go's; invalid UTF-8 bytes become U+FFFD outside pure ASCII text.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equality under Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Equality with the ASCII letters' case ignored and every other byte compared as it is (the
// rule for protocol tokens: header names, schemes, methods).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Replaces the first `n` occurrences of `old` (all when n < 0). An empty `old` matches at the
// start and after each rune.
std::string Replace(std::string_view s, std::string_view old, std::string_view replacement, int n);
inline std::string ReplaceAll(std::string_view s, std::string_view old,
                              std::string_view replacement) {
  return Replace(s, old, replacement, -1);
}

// Text made safe for HTML, in an element or a quoted attribute: the characters with a meaning
// there become entities (&#34; &#39; &amp; &lt; &gt;) and a NUL byte, which HTML refuses,
// becomes U+FFFD.
std::string HTMLEscape(std::string_view s);

}  // namespace base::strings
