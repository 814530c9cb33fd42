// Internal to platform/tmpl: the Unicode character classes and case mappings that the lexer and
// the string functions need, with Go's unicode package as the reference.
#pragma once

#include <string>
#include <string_view>

namespace tmpl::internal {

bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
// Go's unicode.IsSpace.
bool IsUnicodeSpace(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);
char32_t ToTitle(char32_t r);

// strings.ToUpper / ToLower over UTF-8 text.
std::string UpperString(std::string_view s);
std::string LowerString(std::string_view s);

}  // namespace tmpl::internal
