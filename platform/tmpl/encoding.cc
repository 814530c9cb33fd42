// The library's encodings: base64, base32, JSON in both directions, and SHA-256 sums.
#include <openssl/evp.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"
#include "platform/tmpl/library.h"

namespace tmpl::internal {
namespace {

// Deeper documents are refused (a value that holds itself would never end).
constexpr int kMaxJSONDepth = 200;

// A character's index is its value: EncodeBase reads the alphabets by index, and DecodeBase builds
// its reverse table from the same strings. The order of the characters is therefore part of the
// format.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Packs each block into one integer, first byte highest, and cuts it into groups of `bits` from
// the top. A short last block is filled with zero bytes and its unused places become "=". For "a"
// in base64 the integer is 0x610000, two characters are used with values 24 and 16, and the result
// is "YQ==". Empty input gives empty output.
std::string EncodeBase(std::string_view in, const char* alphabet, int bits) {
  // bits: 6 for base64 (blocks of 3 bytes), 5 for base32 (blocks of 5 bytes).
  const size_t block = bits == 6 ? 3 : 5;
  const size_t chars = bits == 6 ? 4 : 8;
  std::string out;
  for (size_t i = 0; i < in.size(); i += block) {
    size_t n = std::min(block, in.size() - i);
    uint64_t acc = 0;
    for (size_t k = 0; k < block; k++) {
      acc = (acc << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    }
    // Rounds up to the characters needed for n bytes: one byte takes 2 in either base, and four
    // bytes in base32 take 7.
    size_t used = (n * 8 + static_cast<size_t>(bits) - 1) / static_cast<size_t>(bits);
    for (size_t k = 0; k < chars; k++) {
      if (k < used) {
        out.push_back(
            alphabet[(acc >> (static_cast<size_t>(bits) * (chars - 1 - k))) & ((1u << bits) - 1)]);
      } else {
        out.push_back('=');
      }
    }
  }
  return out;
}

// Strict padded decoding; line breaks are skipped. The error names the first bad byte.
base::Result<std::string> DecodeBase(std::string_view in, const char* alphabet, int bits) {
  const size_t chars = bits == 6 ? 4 : 8;
  int table[256];
  // -1 marks bytes outside the alphabet, which is how they are told from the valid value 0.
  std::fill(std::begin(table), std::end(table), -1);
  for (int i = 0; alphabet[i] != '\0'; i++) {
    table[static_cast<unsigned char>(alphabet[i])] = i;
  }
  std::string out;
  // Gives the place in `in` for each character kept in `clean`, so that errors count the skipped
  // line breaks too. In "YW\nJ!" the "!" is character 3 of `clean` but is reported at byte 4.
  std::vector<size_t> positions;
  std::string clean;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\r' || in[i] == '\n') {
      continue;
    }
    clean.push_back(in[i]);
    positions.push_back(i);
  }
  auto bad = [&](size_t idx) {
    size_t at = idx < positions.size() ? positions[idx] : in.size();
    return base::Errorf("illegal base%d data at input byte %d", bits == 6 ? 64 : 32, at);
  };
  for (size_t i = 0; i < clean.size(); i += chars) {
    // A group cut short is reported at the end of the input, since the index passed lies past the
    // last recorded position.
    if (clean.size() - i < chars) {
      return bad(clean.size());
    }
    // The data characters of the group, then only padding, and padding only at the end.
    size_t valid = 0;
    while (valid < chars && clean[i + valid] != '=') {
      valid++;
    }
    for (size_t k = valid; k < chars; k++) {
      if (clean[i + k] != '=') {
        return bad(i + k);
      }
    }
    // These are the character counts that whole bytes can produce. In base32, 1 to 5 bytes take 2,
    // 4, 5, 7 or 8 characters, so 1, 3 or 6 cannot come from an encoder. In base64 a single
    // character carries 6 bits, too few for a byte.
    bool allowed = bits == 6 ? valid >= 2
                             : (valid == 2 || valid == 4 || valid == 5 || valid == 7 || valid == 8);
    if (!allowed) {
      return bad(i + valid);
    }
    // Padding ends the data, so a further group after it is an error at that group's first
    // character: "YQ==YQ==" fails at byte 4.
    if (valid < chars && i + chars != clean.size()) {
      return bad(i + chars);
    }
    uint64_t acc = 0;
    for (size_t k = 0; k < chars; k++) {
      // Padding enters as zero bits, which keeps the data characters at the same shifts as in a
      // full group.
      int v = k < valid ? table[static_cast<unsigned char>(clean[i + k])] : 0;
      if (v < 0) {
        return bad(i + k);
      }
      acc = (acc << bits) | static_cast<uint64_t>(v);
    }
    // Rounds down to whole bytes: two base64 characters hold 12 bits and give one byte, and the 4
    // spare bits are dropped.
    size_t bytes = valid * static_cast<size_t>(bits) / 8;
    size_t total = chars * static_cast<size_t>(bits) / 8;
    for (size_t k = 0; k < bytes; k++) {
      out.push_back(static_cast<char>((acc >> (8 * (total - 1 - k))) & 0xFF));
    }
  }
  return out;
}

// Appends `s` in quotes. ASCII is handled byte by byte; from 0x80 up a whole UTF-8 sequence is
// decoded and copied as it is, apart from invalid bytes and two separators. `i` has to advance by
// the decoded width, or the loop would start inside a character.
void WriteJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    auto [r, w] = base::utf8::DecodeRune(s.substr(i));
    // The width tells an invalid byte from a genuine U+FFFD in the text: the genuine character is
    // three bytes long and is copied unchanged below.
    if (r == base::utf8::kRuneError && w == 1) {
      // U+2028 and U+2029 end a line in JavaScript, so they are escaped whatever `escapeHTML`
      // says.
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

// Go's JSON number form: shortest digits, exponent form below 1e-6 and from 1e21.
void WriteJSONFloat(std::string& out, double f) {
  // The size is judged without the sign, so -1e21 takes the exponent form just as 1e21 does. Zero
  // is excluded because it is below 1e-6 but belongs in the plain form.
  double a = std::fabs(f);
  char fmt = 'f';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    fmt = 'e';
  }
  std::string s = base::FormatFloat(f, fmt, -1, 64);
  if (fmt == 'e') {
    size_t n = s.size();
    // Drops the zero that pads a one-digit negative exponent. An exponent such as e-10 has no "0"
    // in that place and is left alone; positive ones start at 21 and need no trimming.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);  // e-07 -> e-7
    }
  }
  out += s;
}

// Appends one value to `out` and calls itself for elements and entries. `level` serves both as the
// indentation and as the guard against endless nesting. On an error `out` keeps what was written
// so far, so a caller has to discard it.
base::Status Write(std::string& out, const Value& v, bool escapeHTML, std::string_view indent,
                   int level) {
  if (level > kMaxJSONDepth) {
    return base::NewError("json: value nested too deeply");
  }
  auto newline = [&](int l) {
    // Without an indent this does nothing, so the same code writes the compact and the pretty
    // form.
    if (!indent.empty()) {
      out.push_back('\n');
      for (int i = 0; i < l; i++) {
        out.append(indent);
      }
    }
  };
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return base::Ok();
    case Value::Kind::kBool:
      out += v.Bool() ? "true" : "false";
      return base::Ok();
    case Value::Kind::kInt:
      // Integers are written from their own type and not through a double, so large ones keep all
      // their digits.
      out += std::to_string(v.Int());
      return base::Ok();
    case Value::Kind::kUint:
      out += std::to_string(v.Uint());
      return base::Ok();
    case Value::Kind::kFloat:
      // JSON has no notation for NaN or the infinities, so the whole encoding fails.
      if (std::isnan(v.Float()) || std::isinf(v.Float())) {
        return base::Errorf("json: unsupported value: %v", v);
      }
      WriteJSONFloat(out, v.Float());
      return base::Ok();
    case Value::Kind::kString:
      WriteJSONString(out, v.Str(), escapeHTML);
      return base::Ok();
    case Value::Kind::kList: {
      const List& l = v.AsList();
      // Returns early so that an empty list stays "[]" in the pretty form too, with no line break
      // between the brackets.
      if (l.empty()) {
        out += "[]";
        return base::Ok();
      }
      out.push_back('[');
      for (size_t i = 0; i < l.size(); i++) {
        if (i > 0) {
          out.push_back(',');
        }
        newline(level + 1);
        if (auto s = Write(out, l[i], escapeHTML, indent, level + 1); !s) {
          return s;
        }
      }
      newline(level);
      out.push_back(']');
      return base::Ok();
    }
    case Value::Kind::kMap:
    case Value::Kind::kObject: {
      // Dictionaries and objects are first brought to one list of pairs, so that a single loop
      // writes both. Dictionaries keep the order of `items` and objects that of FieldNames.
      std::vector<std::pair<std::string, Value>> entries;
      if (v.IsMap()) {
        for (const auto& [k, e] : v.AsMap().items) {
          entries.emplace_back(k, e);
        }
      } else if (v.IsNil()) {
        // A nil object has to be caught before AsObject is used on it, and it is written as null,
        // not as an empty object.
        out += "null";
        return base::Ok();
      } else {
        for (const auto& name : v.AsObject().FieldNames()) {
          // A field that yields no value is still written, as null.
          entries.emplace_back(name, v.AsObject().Field(name).value_or(Value()));
        }
      }
      if (entries.empty()) {
        out += "{}";
        return base::Ok();
      }
      out.push_back('{');
      for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0) {
          out.push_back(',');
        }
        newline(level + 1);
        WriteJSONString(out, entries[i].first, escapeHTML);
        out += indent.empty() ? ":" : ": ";
        if (auto s = Write(out, entries[i].second, escapeHTML, indent, level + 1); !s) {
          return s;
        }
      }
      newline(level);
      out.push_back('}');
      return base::Ok();
    }
    case Value::Kind::kFunction:
      return base::NewError("json: unsupported type: func");
  }
  return base::Ok();
}

base::Result<Value> FromJSON(const nlohmann::json& j, int depth) {
  if (depth > kMaxJSONDepth) {
    return base::NewError("json: value nested too deeply");
  }
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    // Integers beyond 2^53 are rounded by this: 9007199254740993 becomes 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Numbers decode as float64, as they do into an interface value.
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& e : j) {
        auto v = FromJSON(e, depth + 1);
        // The first failure inside ends the whole conversion; no partial list or dictionary is
        // returned.
        if (!v) {
          return v;
        }
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      auto m = std::make_shared<Map>();
      for (const auto& [k, e] : j.items()) {
        auto v = FromJSON(e, depth + 1);
        if (!v) {
          return v;
        }
        m->items.insert_or_assign(k, std::move(*v));
      }
      return Value(std::move(m));
    }
    default:
      return base::NewError("json: unsupported value");
  }
}

base::Result<Value> ParseJSON(const std::string& s) {
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value and
  // has to be tested for before `j` is used.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded()) {
    // Quotes at most 40 bytes of the input, so that a large document does not fill the message.
    return base::Errorf("invalid JSON: %q", s.size() > 40 ? s.substr(0, 40) + "..." : s);
  }
  return FromJSON(j, 0);
}

base::Result<std::string> ToJSON(const Value& v, bool escapeHTML, std::string_view indent) {
  std::string out;
  // On failure the partly written text is dropped with `out`, and the caller gets the error alone.
  if (auto s = WriteJSON(out, v, escapeHTML, indent); !s) {
    return s.error();
  }
  return out;
}

// Returns lowercase hex, two characters per digest byte, so the 32 bytes of SHA-256 give 64
// characters.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

}  // namespace

// The entry point for other code: starts at level 0 and appends, so earlier content of `out` stays
// in front.
base::Status WriteJSON(std::string& out, const Value& v, bool escapeHTML, std::string_view indent) {
  return Write(out, v, escapeHTML, indent, 0);
}

void AddEncodingFunctions(FuncMap& m) {
  m["b64enc"] = Func([](std::string s) -> std::string { return EncodeBase(s, kB64, 6); });
  // A failed decoding gives the decoder's message as the text, as authors of this library know.
  m["b64dec"] = Func([](std::string s) -> std::string {
    auto d = DecodeBase(s, kB64, 6);
    return d ? *d : d.error().Message();
  });
  m["b32enc"] = Func([](std::string s) -> std::string { return EncodeBase(s, kB32, 5); });
  m["b32dec"] = Func([](std::string s) -> std::string {
    auto d = DecodeBase(s, kB32, 5);
    return d ? *d : d.error().Message();
  });
  m["sha256sum"] = Func([](std::string s) -> std::string { return Sha256Hex(s); });
  // toJson and friends give "" on failure; their must- forms fail.
  m["toJson"] = Func([](Value v) -> std::string { return ToJSON(v, true, "").value_or(""); });
  m["toPrettyJson"] =
      Func([](Value v) -> std::string { return ToJSON(v, true, "  ").value_or(""); });
  // Raw means that "<", ">" and "&" are written as they are; quotes and control characters are
  // still escaped.
  m["toRawJson"] = Func([](Value v) -> std::string { return ToJSON(v, false, "").value_or(""); });
  // Returns the Result itself, so a failure reaches the template as an error.
  m["mustToJson"] = Func([](Value v) { return ToJSON(v, true, ""); });
  m["mustToPrettyJson"] = Func([](Value v) { return ToJSON(v, true, "  "); });
  m["mustToRawJson"] = Func([](Value v) { return ToJSON(v, false, ""); });
  // Gives null on a syntax error, which a template cannot tell from the valid text "null";
  // mustFromJson keeps the two apart.
  m["fromJson"] = Func([](std::string s) -> Value { return ParseJSON(s).value_or(Value()); });
  m["mustFromJson"] = Func([](std::string s) { return ParseJSON(s); });
}

}  // namespace tmpl::internal
