// Integers read from text the way Go's strconv reads them, so that every reader of option
// values, labels, stored keys and template literals accepts and refuses the same texts and
// reports failures in the same words.
//
// Base 0 reads Go's integer literals: "0x", "0o", "0b" prefixes, a leading 0 for octal, and
// underscores between digits. Bases 2 to 36 read plain digits only. The magnitude is read as an
// unsigned number of bitSize bits and an overflow stops the reading at once, so a text that
// overflows before a bad character is out of range rather than invalid, as in Go.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace base {

enum class NumStatus { kOk, kSyntax, kRange };

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s);

// An unsigned literal without a sign (base 0, 64 bits). On kRange `out` holds the largest value.
NumStatus ParseUintLiteral(std::string_view s, uint64_t& out);
// A signed literal with an optional '+' or '-' (base 0, 64 bits).
NumStatus ParseIntLiteral(std::string_view s, int64_t& out);

// strconv.ParseUint(s, base, bitSize): bitSize 0 is 64. Errors, with s quoted:
// "strconv.ParseUint: parsing "s": invalid syntax", "... value out of range",
// "... invalid base N", "... invalid bit size N".
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);
// strconv.ParseInt(s, base, bitSize): an optional '+' or '-', then as ParseUint; the errors
// name ParseInt and quote the text with its sign.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
// strconv.Atoi(s): ParseInt(s, 10, bitSize) whose errors name Atoi. Go's int has 64 bits; a
// caller that keeps the number in fewer gives their count, so that a larger one is out of
// range rather than cut.
Result<int64_t> Atoi(std::string_view s, int bitSize = 64);

}  // namespace base
