// Regular expressions with the matching and replacement rules of the library the configuration
// texts were written for: RE2 syntax, leftmost-first matches, "$1", "${1}", "$name", "${name}"
// and "$$" in replacements, and the rule that an empty match right after a match does not count.
// Used by the template functions and by the middlewares that rewrite paths and URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace regexp {

// Compiles `pattern` (UTF-8, no logging); fails with "error parsing regexp: <reason>: `<pattern>`".
base::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern);

// Whether `re` matches somewhere in `s`.
bool MatchString(const re2::RE2& re, std::string_view s);

// The leftmost match in `s` that starts at or after `pos`: groups[0] is the whole match, then
// every group (with a null data() when the group took no part). "^" still means the start of `s`.
bool MatchAt(const re2::RE2& re, std::string_view s, size_t pos,
             std::vector<std::string_view>& groups);

// Every match, at most n (all when n < 0), an empty match right after a match left out.
std::vector<std::vector<std::string_view>> AllMatches(const re2::RE2& re, std::string_view s,
                                                      int64_t n);

// Appends `tmpl` with its group references expanded from `groups` (a match of `re`). A
// reference to a group that does not exist expands to nothing; a "$" that starts no reference
// stands for itself.
void Expand(std::string& out, const re2::RE2& re, std::string_view tmpl,
            std::span<const std::string_view> groups);

// Writes the replacement of one match.
using Replacer = std::function<void(std::string& out, std::span<const std::string_view> groups)>;

// `s` with every match replaced by what `replace` writes for it; unmatched text is copied as it
// is.
std::string ReplaceAllFunc(const re2::RE2& re, std::string_view s, const Replacer& replace);
// Every match replaced by `repl` with its group references expanded.
std::string ReplaceAllString(const re2::RE2& re, std::string_view s, std::string_view repl);
// Every match replaced by `repl` as it stands.
std::string ReplaceAllLiteralString(const re2::RE2& re, std::string_view s, std::string_view repl);

}  // namespace regexp
