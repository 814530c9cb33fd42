// Integer literals read the way Go's strconv reads them with base 0: "0x", "0o", "0b" prefixes,
// a leading 0 for octal, and underscores between digits. Shared by the option parsers and the
// template language so that both accept and refuse the same texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

enum class NumStatus { kOk, kSyntax, kRange };

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s);

// An unsigned literal without a sign. On kRange `out` holds the largest value.
NumStatus ParseUintLiteral(std::string_view s, uint64_t& out);
// A signed literal with an optional '+' or '-'.
NumStatus ParseIntLiteral(std::string_view s, int64_t& out);

}  // namespace base
