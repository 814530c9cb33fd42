// Hex and base64 (standard, URL, and their unpadded forms) with Go's output and Go's decoding
// errors, and JSON string literals as Go's encoder writes them. Bytes travel as std::string;
// binary-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base::hex {

// The value of one hex digit of either case; -1 for any other character.
int DigitValue(char c);

// Lower-case hex.
std::string EncodeToString(std::string_view src);
// Errors: "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
Result<std::string> DecodeString(std::string_view s);

}  // namespace base::hex

namespace base::base64 {

class Encoding {
 public:
  // `alphabet` holds 64 characters; `pad` is '=' or 0 for none.
  constexpr Encoding(const char* alphabet, char pad) : alphabet_(alphabet), pad_(pad) {}

  std::string EncodeToString(std::string_view src) const;
  // Line feeds and carriage returns are skipped, as Go does; other faults read
  // "illegal base64 data at input byte N".
  Result<std::string> DecodeString(std::string_view s) const;

 private:
  const char* alphabet_;
  char pad_;
};

extern const Encoding StdEncoding;
extern const Encoding URLEncoding;
extern const Encoding RawStdEncoding;
extern const Encoding RawURLEncoding;

}  // namespace base::base64

namespace base {

// Appends `s` as a JSON string literal: <, > and & as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, other control characters as \u00XX (except \n \r \t), invalid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
// How many leading bytes of `s` a JSON string literal holds as they are (the length of `s` when
// nothing in it needs an escape).
size_t JSONPlainLength(std::string_view s);
// The room that WriteJSONString needs at its destination for a text of `n` bytes.
constexpr size_t JSONStringRoom(size_t n) { return 6 * n + 2; }
// Writes what AppendJSONString appends at `dst`, which has room for JSONStringRoom(s.size())
// bytes; returns the end of what it wrote.
char* WriteJSONString(char* dst, std::string_view s);
// WriteJSONString without the quotes: what a JSON string literal holds for `s`.
char* WriteJSONEscaped(char* dst, std::string_view s);

}  // namespace base
