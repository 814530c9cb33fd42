/*
 * Renders arguments through Go-style format directives, quotes and unquotes strings, and turns
 * floats into text. Sprintf parses a directive into a FormatSpec and passes it with one argument
 * to FormatArgValue, which hands a Formatter to the argument's own format function. The Formatter
 * methods choose the text by verb and append it to the shared output, for the most part through
 * WritePadded. Mistakes in a format do not fail the call; they appear in the output as %! markers.
 * Where zeros are already placed or unwanted, a method clears spec_.zero around WritePadded and
 * then restores it.
 */
#include "platform/base/fmt.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/base/duration.h"
#include "platform/base/utf8.h"

namespace base {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

void AppendRuneEscape(std::string& out, char32_t r, bool ascii) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xf]);
    out.push_back(kLowerHex[r & 0xf]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      out.push_back(kLowerHex[(r >> shift) & 0xf]);
    }
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) {
      out.push_back(kLowerHex[(r >> shift) & 0xf]);
    }
  }
  (void)ascii;
}

// Works rune by rune, copying printable text and escaping the rest. With `ascii`, printable runes
// from 0x80 up are escaped too. Of the quote characters, just the one in use gets a backslash, so
// a double quote stays bare inside single quotes.
std::string QuoteWith(std::string_view s, char quote, bool ascii) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::DecodeRune(s.substr(i));
    // The width of 1 tells a broken byte from a genuine U+FFFD, which takes three bytes. Writing
    // the raw byte as \xff, say, lets Unquote give the same byte back.
    if (r == utf8::kRuneError && width == 1) {
      out += "\\x";
      out.push_back(kLowerHex[static_cast<uint8_t>(s[i]) >> 4]);
      out.push_back(kLowerHex[static_cast<uint8_t>(s[i]) & 0xf]);
      i += 1;
      continue;
    }
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (ascii ? (r < 0x80 && utf8::IsPrint(r)) : utf8::IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      AppendRuneEscape(out, r, ascii);
    }
    i += width;
  }
  out.push_back(quote);
  return out;
}

// True when `s` can stand between backquotes, where no escape exists: a backquote would end the
// literal, and Unquote drops carriage returns. Broken UTF-8, other controls except tab, 0x7f and
// the byte order mark are refused as well; FormatString then falls back to escapes.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::DecodeRune(s.substr(i));
    if (r == utf8::kRuneError && width == 1) {
      return false;
    }
    if (width == 1) {
      if (r == '`' || r == 0x7f || (r < ' ' && r != '\t')) {
        return false;
      }
    } else if (r == 0xFEFF) {
      return false;
    }
    i += width;
  }
  return true;
}

// Shortest digits of v: the decimal digits and the position of the decimal point relative to
// them (Go's decimal: value = 0.d1d2d3... x 10^dp).
struct Digits {
  std::string digits;
  int dp = 0;
};

// Takes the digits from the scientific form of to_chars, the shortest text that reads back as the
// same value. 1234.5 gives 1.2345e+03, so the digits are 12345 and dp is 3 + 1 = 4. Zero ends with
// no digits and dp 0, which FormatE and FormatFloatAbs handle apart.
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result res;
  if (bits == 32) {
    // The narrowing matters: the float 0.1 held in a double is about 0.10000000149, and it has the
    // single digit 1 just when treated as a float again.
    res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string_view text(buf, res.ptr - buf);
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
  }
  Digits d;
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      d.digits.push_back(c);
    }
  }
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
  }
  if (d.digits == "0") {
    d.digits.clear();
    d.dp = 0;
  } else {
    d.dp = exp + 1;
  }
  return d;
}

// `prec` counts digits after the point, filled with zeros when the value has fewer. Digits 12345
// with dp 4 and prec 4 give 1.2345e+03: one digit stands before the point, so the exponent is dp -
// 1, written with at least two digits.
std::string FormatE(const Digits& d, int prec, char fmt) {
  std::string out;
  out.push_back(d.digits.empty() ? '0' : d.digits[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      out.push_back(i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0');
    }
  }
  out.push_back(fmt);
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) {
    out.push_back('0');
  }
  out += std::to_string(exp);
  return out;
}

// Reads digits by their position relative to the point and writes '0' where there is none. For
// 0.005 the digits are 5 and dp is -2; with prec 3, j runs over -2, -1 and 0 and gives 005 after
// the point.
std::string FormatF(const Digits& d, int prec) {
  std::string out;
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; i++) {
      out.push_back(i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0');
    }
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; i++) {
      int j = d.dp + i;
      out.push_back(j >= 0 && j < static_cast<int>(d.digits.size()) ? d.digits[j] : '0');
    }
  }
  return out;
}

// Expects a finite value without a sign, as FormatFloat passes it. A negative `prec` asks for the
// shortest digits that read back the same; otherwise snprintf rounds to the given precision.
std::string FormatFloatAbs(double v, char fmt, int prec, int bits) {
  if (prec < 0) {
    Digits d = ShortestDigits(v, bits);
    int nd = static_cast<int>(d.digits.size());
    switch (fmt) {
      case 'e':
      case 'E':
        return FormatE(d, nd > 0 ? nd - 1 : 0, fmt);
      case 'f':
      case 'F':
        // Just enough decimals to show the last digit: 1234.5 has 5 digits and dp 4, so one
        // decimal; 1200 has 2 digits and dp 4, so none.
        return FormatF(d, std::max(nd - d.dp, 0));
      case 'g':
      case 'G': {
        int eprec = 6;
        int exp = d.dp - 1;
        if (nd == 0) {
          exp = 0;
        }
        // Exponent form is used below 1e-4 and from 1e6 on: 100000 has exponent 5 and stays plain,
        // while 1000000 has 6 and becomes 1e+06.
        if (exp < -4 || exp >= eprec) {
          return FormatE(d, nd > 0 ? nd - 1 : 0, fmt == 'g' ? 'e' : 'E');
        }
        return FormatF(d, std::max(nd - d.dp, 0));
      }
      default:
        break;
    }
  }
  char spec[8] = {'%', '.', '*', fmt, 0};
  if (fmt == 'F') {
    spec[3] = 'f';
  }
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, spec, prec < 0 ? 6 : prec, v);
  // snprintf returns the length it needed, so a result too long for buf, such as one with 600
  // decimals, is printed again into a string of that size. The extra byte is for the terminating
  // NUL, which resize then drops.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec, prec < 0 ? 6 : prec, v);
    big.resize(static_cast<size_t>(std::max(n, 0)));
    return big;
  }
  return std::string(buf, n);
}

int RuneCount(std::string_view s) { return static_cast<int>(utf8::RuneCount(s)); }

// Cuts after `n` runes rather than bytes, so a multi-byte character is not split: "héllo" cut to 2
// is "hé", three bytes.
std::string_view TruncateRunes(std::string_view s, int n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += utf8::DecodeRune(s.substr(i)).second;
    n--;
  }
  return s.substr(0, i);
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

// Reads double-quoted, single-quoted and backquoted literals. The first byte picks the rules and
// must also be the last. Faults share one "invalid syntax" error, and no partial result is
// returned.
Result<std::string> Unquote(std::string_view s) {
  Error syntax("invalid syntax");
  if (s.size() < 2) {
    return syntax;
  }
  char quote = s.front();
  if (quote != s.back() || (quote != '"' && quote != '\'' && quote != '`')) {
    return syntax;
  }
  std::string_view body = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) {
      return syntax;
    }
    std::string out;
    for (char c : body) {
      if (c != '\r') {
        out.push_back(c);
      }
    }
    return out;
  }
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == quote || c == '\n') {
      return syntax;
    }
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    // A backslash at the end of the body has escaped the closing quote, so the literal is not
    // closed.
    if (++i >= body.size()) {
      return syntax;
    }
    char e = body[i++];
    // Reads exactly `count` hex digits at `i` and moves `i` past them only on success. The bounds
    // test must come first, because body[i + k] is not checked.
    auto hexValue = [&](int count) -> std::optional<uint32_t> {
      if (i + count > body.size()) {
        return std::nullopt;
      }
      uint32_t v = 0;
      for (int k = 0; k < count; k++) {
        char h = body[i + k];
        int digit;
        if (h >= '0' && h <= '9') {
          digit = h - '0';
        } else if (h >= 'a' && h <= 'f') {
          digit = h - 'a' + 10;
        } else if (h >= 'A' && h <= 'F') {
          digit = h - 'A' + 10;
        } else {
          return std::nullopt;
        }
        v = v * 16 + digit;
      }
      i += count;
      return v;
    };
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'':
      case '"':
        // Only the quote that delimits the literal may be escaped: \' is an error inside double
        // quotes, and \" inside single ones.
        if (e != quote) {
          return syntax;
        }
        out.push_back(e);
        break;
      case 'x': {
        auto v = hexValue(2);
        if (!v) {
          return syntax;
        }
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        auto v = hexValue(e == 'u' ? 4 : 8);
        // Surrogates, 0xD800 to 0xDFFF, and values past 0x10FFFF have no valid UTF-8 form.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) {
          return syntax;
        }
        utf8::AppendRune(out, *v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 > body.size()) {
            return syntax;
          }
          uint32_t v = e - '0';
          for (int k = 0; k < 2; k++) {
            char o = body[i++];
            if (o < '0' || o > '7') {
              return syntax;
            }
            v = v * 8 + (o - '0');
          }
          // Three octal digits can reach 511, but the result must fit one byte: \377 is 255 and
          // passes, \400 is 256 and fails.
          if (v > 255) {
            return syntax;
          }
          out.push_back(static_cast<char>(v));
          break;
        }
        return syntax;
    }
  }
  if (quote == '\'' && utf8::RuneCount(out) != 1) {
    return syntax;
  }
  return out;
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  std::string out = FormatFloatAbs(std::fabs(v), fmt, prec, bits);
  if (std::signbit(v)) {
    out.insert(out.begin(), '-');
  }
  return out;
}

// The width counts runes, so é fills one column though it is two bytes. Fill on the right is
// spaces even with the zero flag, since zeros after a number would change its value.
void Formatter::WritePadded(std::string_view s) {
  int pad = spec_.width - RuneCount(s);
  if (pad <= 0) {
    out_.append(s);
    return;
  }
  char fill = spec_.zero && !spec_.minus ? '0' : ' ';
  if (spec_.minus) {
    out_.append(s);
    out_.append(static_cast<size_t>(pad), ' ');
  } else {
    out_.append(static_cast<size_t>(pad), fill);
    out_.append(s);
  }
}

// Shows a verb that does not suit the type: %d with the string hi gives %!d(string=hi). Width and
// flags are not applied.
void Formatter::BadVerb(std::string_view typeName, std::string_view valueText) {
  out_ += "%!";
  utf8::AppendRune(out_, static_cast<unsigned char>(spec_.verb));
  out_ += "(";
  out_.append(typeName);
  out_ += "=";
  out_.append(valueText);
  out_ += ")";
}

void Formatter::FormatBool(bool v) {
  if (spec_.verb == 't' || spec_.verb == 'v') {
    WritePadded(v ? "true" : "false");
  } else {
    BadVerb("bool", v ? "true" : "false");
  }
}

void Formatter::FormatInt(int64_t v) {
  bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t right: 2^63 does not fit int64_t
  // but does fit uint64_t.
  uint64_t magnitude = negative ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  FormatIntText(magnitude, negative, true);
}

void Formatter::FormatUint(uint64_t v) { FormatIntText(v, false, false); }

// The verbs c, q and U return early with a rune's text. The numeric verbs collect digits from the
// lowest up, then padding, prefix and sign, and reverse the whole at the end. `isSigned` just
// picks the type name for BadVerb.
void Formatter::FormatIntText(uint64_t u, bool negative, bool isSigned) {
  char verb = spec_.verb;
  switch (verb) {
    case 'c': {
      std::string s;
      utf8::AppendRune(s, u > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(u));
      WritePadded(s);
      return;
    }
    case 'q': {
      std::string s;
      char32_t r = u > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(u);
      utf8::AppendRune(s, r);
      std::string q = QuoteWith(s, '\'', spec_.plus);
      if (r == '"') {
        q = "'\"'";
      }
      WritePadded(q);
      return;
    }
    case 'U': {
      std::string s = "U+";
      std::string hex;
      uint64_t x = u;
      do {
        hex.insert(hex.begin(), kUpperHex[x & 0xf]);
        x >>= 4;
      } while (x != 0);
      // At least four digits, or more with a larger precision: 0x41 gives U+0041, and the sharp
      // flag adds the character, as in U+0041 'A'.
      int minDigits = spec_.precision > 4 ? spec_.precision : 4;
      while (static_cast<int>(hex.size()) < minDigits) {
        hex.insert(hex.begin(), '0');
      }
      s += hex;
      if (spec_.sharp && u <= 0x10FFFF && utf8::IsPrint(static_cast<char32_t>(u))) {
        s += " '";
        utf8::AppendRune(s, static_cast<char32_t>(u));
        s += "'";
      }
      WritePadded(s);
      return;
    }
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
      break;
    default:
      BadVerb(isSigned ? "int" : "uint",
              (negative ? "-" : "") + std::to_string(u));
      return;
  }
  int base = 10;
  std::string_view digitsSet = kLowerHex;
  if (verb == 'x') {
    base = 16;
  } else if (verb == 'X') {
    base = 16;
    digitsSet = kUpperHex;
  } else if (verb == 'o' || verb == 'O') {
    base = 8;
  } else if (verb == 'b') {
    base = 2;
  }
  int prec = 0;
  if (spec_.precision >= 0) {
    prec = spec_.precision;
    // Zero with an explicit precision of 0 has no digits at all; what remains is the width, filled
    // with spaces.
    if (prec == 0 && u == 0) {
      bool oldZero = spec_.zero;
      spec_.zero = false;
      WritePadded("");
      spec_.zero = oldZero;
      return;
    }
  } else if (spec_.zero && spec_.width >= 0 && !spec_.minus) {
    // Zero padding becomes a digit count so that the sign lands before the zeros: %08d of -42
    // leaves 7 places after the sign and gives -0000042.
    prec = spec_.width;
    if (negative || (spec_.plus && verb != 'v') || spec_.space) {
      prec--;
    }
  }
  std::string digits;
  uint64_t x = u;
  do {
    digits.push_back(digitsSet[x % base]);
    x /= base;
  } while (x != 0);
  while (static_cast<int>(digits.size()) < prec) {
    digits.push_back('0');
  }
  // Prefixes are pushed backwards because of the reversal below: 255 with %#x holds ffx0 here and
  // reads 0xff afterwards. Octal adds no 0 when padding already leads with one.
  if (spec_.sharp) {
    if (base == 2) {
      digits += "b0";
    } else if (base == 8 && digits.back() != '0') {
      digits.push_back('0');
    } else if (base == 16) {
      digits.push_back(verb == 'X' ? 'X' : 'x');
      digits.push_back('0');
    }
  }
  if (verb == 'O') {
    digits += "o0";
  }
  if (negative) {
    digits.push_back('-');
  } else if (spec_.plus && verb != 'v') {
    digits.push_back('+');
  } else if (spec_.space) {
    digits.push_back(' ');
  }
  std::reverse(digits.begin(), digits.end());
  // Wanted zeros are already among the digits, so the rest of the width takes spaces: %08.3d of 5
  // is five spaces and 005.
  bool oldZero = spec_.zero;
  spec_.zero = false;
  WritePadded(digits);
  spec_.zero = oldZero;
}

// Takes the number from base::FormatFloat, then adds sign and padding itself. The verbs v and g
// default to the shortest digits, e and f to 6 decimals; an explicit precision overrides either.
void Formatter::FormatFloat(double v, int bits) {
  char verb = spec_.verb;
  int prec = -1;
  switch (verb) {
    case 'v':
      verb = 'g';
      break;
    case 'g':
    case 'G':
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      prec = 6;
      break;
    default:
      BadVerb(bits == 32 ? "float32" : "float64", base::FormatFloat(v, 'g', -1, bits));
      return;
  }
  if (spec_.precision >= 0) {
    prec = spec_.precision;
  }
  std::string num = base::FormatFloat(v, verb, prec, bits);
  bool plus = spec_.plus && spec_.verb != 'v';
  char sign = '+';
  if (!num.empty() && (num[0] == '-' || num[0] == '+')) {
    sign = num[0];
    num.erase(0, 1);
  }
  if (spec_.space && sign == '+' && !plus) {
    sign = ' ';
  }
  // The fill here is spaces, as zeros in front of Inf or NaN would not read as a number. Inf shows
  // a sign without being asked, NaN just with the plus or space flag.
  if (num == "Inf" || num == "NaN") {
    bool oldZero = spec_.zero;
    spec_.zero = false;
    if (num == "NaN" && !spec_.space && !plus) {
      WritePadded(num);
    } else {
      WritePadded(std::string(1, sign) + num);
    }
    spec_.zero = oldZero;
    return;
  }
  if (plus || sign != '+') {
    std::string withSign = std::string(1, sign) + num;
    // WritePadded would put the zeros before the sign. For %+08.2f of 3.14159, +3.14 has 5
    // characters, so 3 zeros follow the sign: +0003.14.
    if (spec_.zero && !spec_.minus && spec_.width > static_cast<int>(withSign.size())) {
      out_.push_back(sign);
      out_.append(static_cast<size_t>(spec_.width) - withSign.size(), '0');
      out_.append(num);
      return;
    }
    WritePadded(withSign);
    return;
  }
  WritePadded(num);
}

void Formatter::FormatString(std::string_view s) {
  switch (spec_.verb) {
    case 'v':
    case 's':
      WritePadded(spec_.precision >= 0 ? TruncateRunes(s, spec_.precision) : s);
      return;
    case 'q': {
      if (spec_.precision >= 0) {
        s = TruncateRunes(s, spec_.precision);
      }
      if (spec_.sharp && CanBackquote(s)) {
        WritePadded("`" + std::string(s) + "`");
      } else {
        WritePadded(QuoteWith(s, '"', spec_.plus));
      }
      return;
    }
    case 'x':
    case 'X':
      // FormatBytes sends s, v and q back to this method, which passes on just x and X, so the two
      // cannot call each other in a circle.
      FormatBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      return;
    default:
      BadVerb("string", s);
      return;
  }
}

void Formatter::FormatBytes(std::span<const uint8_t> b) {
  if (spec_.verb == 's' || spec_.verb == 'v' || spec_.verb == 'q') {
    FormatString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return;
  }
  std::string_view digits = spec_.verb == 'X' ? kUpperHex : kLowerHex;
  size_t n = b.size();
  // In hex the precision limits input bytes, not output characters: %.2x of abc gives 6162.
  if (spec_.precision >= 0 && static_cast<size_t>(spec_.precision) < n) {
    n = static_cast<size_t>(spec_.precision);
  }
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (spec_.space && i > 0) {
      out.push_back(' ');
    }
    // Without the space flag one prefix covers the whole, 0x6162; with it each byte has its own,
    // 0x61 0x62.
    if (spec_.sharp && (spec_.space || i == 0)) {
      out += spec_.verb == 'X' ? "0X" : "0x";
    }
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0xf]);
  }
  WritePadded(out);
}

// Null prints as <nil> under v but as 0x0 under p, x and X, since the digit loop runs at least
// once. Other verbs, such as d, treat the address as an unsigned number.
void Formatter::FormatPointer(const void* p) {
  auto u = reinterpret_cast<uintptr_t>(p);
  if (spec_.verb != 'p' && spec_.verb != 'v' && spec_.verb != 'x' && spec_.verb != 'X') {
    FormatUint(u);
    return;
  }
  if (spec_.verb == 'v' && p == nullptr) {
    WritePadded("<nil>");
    return;
  }
  std::string s = "0x";
  std::string hex;
  do {
    hex.insert(hex.begin(), kLowerHex[u & 0xf]);
    u >>= 4;
  } while (u != 0);
  WritePadded(s + hex);
}

void Formatter::FormatNil() {
  if (spec_.verb == 'v') {
    WritePadded("<nil>");
  } else {
    out_ += "%!";
    out_.push_back(spec_.verb);
    out_ += "(<nil>)";
  }
}

void Formatter::FormatError(const Error& e) {
  switch (spec_.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatString(e.Message());
      return;
    default:
      BadVerb("*errors.errorString", e.Message());
  }
}

// Width and precision apply to the duration's text under v, s and q; other verbs print the count
// of nanoseconds.
void Formatter::FormatDuration(std::chrono::nanoseconds d) {
  switch (spec_.verb) {
    case 'v':
    case 's':
    case 'q':
      FormatString(base::FormatDuration(d));
      return;
    default:
      FormatInt(d.count());
  }
}

namespace fmt_internal {

// __cxa_demangle allocates its result with malloc, so the name is copied and then freed here. When
// it fails, the mangled name is returned unchanged.
std::string Demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    return mangled;
  }
  std::string out(name);
  std::free(name);
  return out;
}

namespace {

// A null format function marks a nil argument. %T prints the type name as a string under a copy of
// the spec, so width and flags still apply to it.
void FormatArgValue(std::string& out, const Arg& arg, const FormatSpec& spec) {
  Formatter f(out, spec);
  if (spec.verb == 'T') {
    FormatSpec s = spec;
    s.verb = 's';
    Formatter tf(out, s);
    tf.FormatString(arg.format == nullptr ? "<nil>" : arg.type_name());
    return;
  }
  if (arg.format == nullptr) {
    f.FormatNil();
    return;
  }
  arg.format(f, arg.value);
}

// Parses the digits of a width or precision at format[i]; false when there are none. A count
// above kMaxCount (a crazy long number, most likely) consumes the rest of the format and gives -1,
// so that the directive ends in %!(NOVERB) instead of overflowing or allocating gigabytes.
constexpr int kMaxCount = 1000000;
bool ParseCount(std::string_view format, size_t& i, int& n) {
  n = 0;
  bool present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    n = n * 10 + (format[i] - '0');
    present = true;
    i++;
    // Testing after each digit keeps n at 10000009 or less, well within int.
    if (n > kMaxCount) {
      n = -1;
      i = format.size();
      break;
    }
  }
  return present;
}

// Parses "[n]" at format[i]; returns the zero-based index (or -1 when absent or bad).
bool ArgNumber(std::string_view format, size_t& i, size_t numArgs, int& argNum, bool& ok) {
  if (i >= format.size() || format[i] != '[') {
    return false;
  }
  for (size_t j = i + 1; j < format.size(); j++) {
    if (format[j] == ']') {
      std::string_view digits = format.substr(i + 1, j - i - 1);
      int n = 0;
      bool good = !digits.empty();
      for (char c : digits) {
        if (c < '0' || c > '9') {
          good = false;
          break;
        }
        n = n * 10 + (c - '0');
        if (n > kMaxCount) {
          good = false;
          break;
        }
      }
      // Moving past the bracket even when the index is bad lets the caller go on to the verb. The
      // fault is carried by `ok`, and argNum keeps its old value.
      i = j + 1;
      if (!good || n < 1 || static_cast<size_t>(n) > numArgs) {
        ok = false;
        return true;
      }
      argNum = n - 1;
      return true;
    }
  }
  ok = false;
  i += 1;
  return true;
}

}  // namespace

// Reads a directive strictly as flags, index, width, precision, index, verb. `argNum` is the next
// argument to use; it advances with each use, and an index resets it, so %[2]*[1]d takes the width
// from the second argument and the value from the first.
std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t i = 0;
  int argNum = 0;
  bool reordered = false;
  const size_t end = format.size();
  while (i < end) {
    size_t start = i;
    while (i < end && format[i] != '%') {
      i++;
    }
    out.append(format.substr(start, i - start));
    if (i >= end) {
      break;
    }
    i++;  // '%'
    FormatSpec spec;
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // Together with the minus case below, this makes minus win over zero in either order.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    bool goodArgNum = true;
    bool afterIndex = false;
    if (ArgNumber(format, i, args.size(), argNum, goodArgNum)) {
      afterIndex = true;
      reordered = true;
    }
    // Width.
    if (i < end && format[i] == '*') {
      i++;
      if (argNum < static_cast<int>(args.size()) && args[argNum].is_integer) {
        int64_t w = args[argNum].as_int(args[argNum].value);
        if (w > kMaxCount || w < -kMaxCount) {
          out += "%!(BADWIDTH)";
        } else {
          // A negative width from an argument means left alignment: -5 acts like %-5d.
          if (w < 0) {
            spec.minus = true;
            spec.zero = false;
            w = -w;
          }
          spec.width = static_cast<int>(w);
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      argNum++;
      afterIndex = false;
    } else {
      int w = 0;
      bool present = ParseCount(format, i, w);
      if (w < 0) {
        out += "%!(NOVERB)";
        break;
      }
      if (present) {
        spec.width = w;
        // An index must stand directly before the * or verb that uses it, so %[1]5d ends as
        // BADINDEX.
        if (afterIndex) {
          goodArgNum = false;
        }
      }
    }
    // Precision.
    if (i + 1 <= end && i < end && format[i] == '.') {
      i++;
      if (afterIndex) {
        goodArgNum = false;
      }
      if (ArgNumber(format, i, args.size(), argNum, goodArgNum)) {
        afterIndex = true;
        reordered = true;
      }
      if (i < end && format[i] == '*') {
        i++;
        if (argNum < static_cast<int>(args.size()) && args[argNum].is_integer) {
          int64_t p = args[argNum].as_int(args[argNum].value);
          if (p < 0 || p > kMaxCount) {
            spec.precision = -1;
            out += "%!(BADPREC)";
          } else {
            spec.precision = static_cast<int>(p);
          }
        } else {
          out += "%!(BADPREC)";
        }
        argNum++;
        afterIndex = false;
      } else {
        int p = 0;
        // A point without digits leaves p at 0, so %.f means a precision of 0, not the default.
        ParseCount(format, i, p);
        if (p < 0) {
          out += "%!(NOVERB)";
          break;
        }
        spec.precision = p;
      }
    }
    if (!afterIndex) {
      if (ArgNumber(format, i, args.size(), argNum, goodArgNum)) {
        afterIndex = true;
        reordered = true;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verbRune, verbWidth] = utf8::DecodeRune(format.substr(i));
    i += verbWidth;
    char verb = verbRune < 0x80 ? static_cast<char>(verbRune) : '?';
    spec.verb = verb == 'w' ? 'v' : verb;
    // %% uses up no argument, so it is handled before the checks for a bad index or a missing
    // argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (!goodArgNum) {
      out += "%!";
      utf8::AppendRune(out, verbRune);
      out += "(BADINDEX)";
      continue;
    }
    if (argNum >= static_cast<int>(args.size())) {
      out += "%!";
      utf8::AppendRune(out, verbRune);
      out += "(MISSING)";
      continue;
    }
    FormatArgValue(out, args[argNum], spec);
    argNum++;
  }
  // Leftover arguments are listed as type=value, but not once an index was used, because an index
  // may pass over arguments on purpose.
  if (!reordered && argNum < static_cast<int>(args.size())) {
    out += "%!(EXTRA ";
    for (size_t k = static_cast<size_t>(argNum); k < args.size(); k++) {
      if (k > static_cast<size_t>(argNum)) {
        out += ", ";
      }
      if (args[k].format == nullptr) {
        out += "<nil>";
        continue;
      }
      out += args[k].type_name();
      out += "=";
      FormatArgValue(out, args[k], FormatSpec{});
    }
    out += ")";
  }
  return out;
}

// A space goes between two neighbours just when neither is a string: 1, 2 and "a" give "1 2a".
// Sprintln puts one between all neighbours.
std::string Sprint(std::span<const Arg> args) {
  std::string out;
  bool prevString = false;
  for (size_t k = 0; k < args.size(); k++) {
    bool isString = args[k].is_string;
    if (k > 0 && !isString && !prevString) {
      out.push_back(' ');
    }
    FormatArgValue(out, args[k], FormatSpec{});
    prevString = isString;
  }
  return out;
}

std::string Sprintln(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); k++) {
    if (k > 0) {
      out.push_back(' ');
    }
    FormatArgValue(out, args[k], FormatSpec{});
  }
  out.push_back('\n');
  return out;
}

}  // namespace fmt_internal
}  // namespace base
