// UTF-8 decoding and encoding with Go's rules (invalid bytes decode to U+FFFD one byte at a
// time), and the printable-rune test used by quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

// The first rune of `s` and its width in bytes; (kRuneError, 1) for an invalid byte and
// (kRuneError, 0) for an empty string.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// Replaces every invalid byte by U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace base::utf8
