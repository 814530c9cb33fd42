// Internal to platform/tmpl: the Unicode letter class that identifiers use and the title case of
// "title", with Go's unicode package as the reference (base/strings.h has the rest).
#pragma once

#include <string>
#include <string_view>

namespace tmpl::internal {

bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
char32_t ToTitle(char32_t r);

}  // namespace tmpl::internal
