/*
 * Converts a time span between its nanosecond count and its text and JSON forms. Set and
 * UnmarshalJSON both try the whole input as a base-10 integer first and turn to
 * base::ParseDuration only when that fails, but they scale the integer differently. Quoted JSON is
 * unescaped and then handed straight to ParseDuration, bypassing the seconds rule in Set. ns_ is
 * assigned only after a parse has succeeded, so a failed call leaves the earlier value in place.
 */
#include "varsk/parse/duration.h"

#include <limits>

#include "platform/base/encoding.h"
#include "platform/base/strconv.h"
#include "platform/base/utf8.h"
#include "varsk/parse/parse.h"

namespace varsk::parse {

namespace {

// Accumulates four hex digits from position i, high digit first: "00e9" gives 14 * 16 + 9 = 233.
// After a false return, out may hold a partial value.
bool Hex4(std::string_view s, size_t i, char32_t& out) {
  if (i + 4 > s.size()) {
    return false;
  }
  out = 0;
  for (size_t k = i; k < i + 4; k++) {
    int h = base::hex::DigitValue(s[k]);
    if (h < 0) {
      return false;
    }
    out = out * 16 + static_cast<char32_t>(h);
  }
  return true;
}

// The text of a JSON string literal (quotes included in `raw`), with Go's replacement of bad
// escapes and lone surrogates by U+FFFD.
bool UnquoteJSON(std::string_view raw, std::string& out) {
  // The length test matters for a lone quote, which is both front and back and would otherwise
  // pass as an empty string.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return false;
  }
  std::string_view s = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) {
      return false;
    }
    switch (s[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r;
        if (!Hex4(s, i + 1, r)) {
          return false;
        }
        // i stood on the 'u'; it now rests on the last hex digit, and the loop's own increment
        // steps past it.
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          char32_t low;
          // A high surrogate counts only with a low one escaped directly after it: D83D then DE00
          // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Otherwise the following text is not
          // consumed, and the loop reads it by itself.
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' && Hex4(s, i + 3, low) &&
              low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            r = base::utf8::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = base::utf8::kRuneError;
        }
        base::utf8::AppendRune(out, r);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Names the value for the error message from its first byte alone. Strings need no case because
// UnmarshalJSON calls this only for input that is empty or does not start with a quote.
std::string_view JSONKind(std::string_view raw) {
  if (raw.empty()) {
    return "value";
  }
  switch (raw[0]) {
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

}  // namespace

std::string Duration::String() const { return base::FormatDuration(Std()); }

base::Status Duration::Set(std::string_view text) {
  // A bare integer (strconv.ParseInt(text, 10, 64)) is a number of seconds.
  if (auto seconds = base::ParseInt(text, 10, 64)) {
    // The limit is 9223372036 whole seconds. It is checked on both sides before the
    // multiplication, which would otherwise overflow a signed integer.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (*seconds > kMax || *seconds < -kMax) {
      return base::Errorf("time: duration %s out of range", base::Quote(text));
    }
    ns_ = *seconds * 1'000'000'000;
    return base::Ok();
  }
  auto d = base::ParseDuration(text);
  if (!d) {
    return d.error();
  }
  ns_ = d->count();
  return base::Ok();
}

// The bare integer must go back through UnmarshalJSON; Set would take the same digits as seconds.
std::string Duration::MarshalJSON() const { return std::to_string(ns_); }

base::Status Duration::UnmarshalJSON(std::string_view raw) {
  if (auto ns = base::ParseInt(raw, 10, 64)) {
    ns_ = *ns;
    return base::Ok();
  }
  if (raw.empty() || raw[0] != '"') {
    return base::Errorf("json: cannot unmarshal %s into Go value of type string", JSONKind(raw));
  }
  std::string text;
  if (!UnquoteJSON(raw, text)) {
    return base::Errorf("invalid JSON string %s", raw);
  }
  auto d = base::ParseDuration(text);
  if (!d) {
    return d.error();
  }
  ns_ = d->count();
  return base::Ok();
}

void GoFormat(base::Formatter& f, const Duration& d) {
  switch (f.Verb()) {
    case 'v':
    case 's':
    case 'q':
      f.FormatString(d.String());
      break;
    default:
      f.FormatInt(d.Nanoseconds());
  }
}

}  // namespace varsk::parse
