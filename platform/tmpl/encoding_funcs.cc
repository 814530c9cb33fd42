// The library's encodings: base64, base32, JSON in both directions, and SHA-256 sums.
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/base/utf8.h"
#include "platform/tmpl/library.h"

namespace tmpl::internal {
namespace {

// Deeper documents are refused (a value that holds itself would never end).
constexpr int kMaxJSONDepth = 200;

// A character's index is its five-bit value. The decoder inverts this table and finds its end by
// the terminating zero, so it has to stay a null-terminated string.
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// RFC 4648 base32 with padding: 5 bytes to 8 characters.
std::string EncodeBase32(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 5) {
    size_t n = std::min<size_t>(5, in.size() - i);
    // The low 40 bits hold the group with its first byte highest, and a short last group is filled
    // up with zero bits. For "f" (0x66) the top five bits are 12, "M", and the next five are 24,
    // "Y".
    uint64_t acc = 0;
    for (size_t k = 0; k < 5; k++) {
      acc = (acc << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    }
    // Characters that carry data, the bits rounded up to fives: 1 byte needs (8 + 4) / 5 = 2, 2
    // bytes 4, 3 bytes 5, 4 bytes 7 and 5 bytes 8. The places left over get "=", so "f" becomes
    // "MY======".
    size_t used = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; k++) {
      out.push_back(k < used ? kB32[(acc >> (5 * (7 - k))) & 0x1F] : '=');
    }
  }
  return out;
}

// Strict padded decoding; line breaks are skipped. The error names the first bad byte.
base::Result<std::string> DecodeBase32(std::string_view in) {
  int table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (int i = 0; kB32[i] != '\0'; i++) {
    table[static_cast<unsigned char>(kB32[i])] = i;
  }
  // positions[k] is the offset in the input of clean[k]. The two grow together, so an error found
  // in the text without line breaks can still name a byte of the caller's text.
  std::vector<size_t> positions;
  std::string clean;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\r' && in[i] != '\n') {
      clean.push_back(in[i]);
      positions.push_back(i);
    }
  }
  // An index past the last kept character reports the length of the input, which is how a group
  // that ends early is named.
  auto bad = [&](size_t idx) {
    return base::Errorf("illegal base32 data at input byte %d",
                        idx < positions.size() ? positions[idx] : in.size());
  };
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 8) {
    if (clean.size() - i < 8) {
      return bad(clean.size());
    }
    // The data characters of the group, then only padding, and padding only at the end.
    size_t valid = 0;
    while (valid < 8 && clean[i + valid] != '=') {
      valid++;
    }
    for (size_t k = valid; k < 8; k++) {
      if (clean[i + k] != '=') {
        return bad(i + k);
      }
    }
    // One to five bytes fill 2, 4, 5, 7 or 8 characters, so 1, 3 or 6 data characters match no
    // whole number of bytes. A group of padding alone (0) is refused here too.
    if (valid != 2 && valid != 4 && valid != 5 && valid != 7 && valid != 8) {
      return bad(i + valid);
    }
    // A padded group has to be the last one; otherwise the error points to the start of the group
    // after it.
    if (valid < 8 && i + 8 != clean.size()) {
      return bad(i + 8);
    }
    // Padding counts as zero bits, which keeps the first byte at bits 32 to 39 whatever the number
    // of data characters. For "MY======" valid is 2, and 2 * 5 / 8 = 1 byte is taken.
    uint64_t acc = 0;
    for (size_t k = 0; k < 8; k++) {
      int v = k < valid ? table[static_cast<unsigned char>(clean[i + k])] : 0;
      if (v < 0) {
        return bad(i + k);
      }
      acc = (acc << 5) | static_cast<uint64_t>(v);
    }
    for (size_t k = 0; k < valid * 5 / 8; k++) {
      out.push_back(static_cast<char>((acc >> (8 * (4 - k))) & 0xFF));
    }
  }
  return out;
}

// A JSON string literal; without `escapeHTML`, <, > and & stay as they are.
void WriteJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  if (escapeHTML) {
    base::AppendJSONString(out, s);
    return;
  }
  // The pieces between the three characters are escaped alike; their quotes are dropped.
  out.push_back('"');
  std::string piece;
  for (;;) {
    // All three are ASCII, so a cut never splits a UTF-8 sequence. "a<b" is written as the escaped
    // "a", a bare "<" and the escaped "b"; the last piece, which may be empty, ends the loop.
    size_t at = s.find_first_of("<>&");
    piece.clear();
    base::AppendJSONString(piece, s.substr(0, at));
    out.append(piece, 1, piece.size() - 2);
    if (at == std::string_view::npos) {
      break;
    }
    out.push_back(s[at]);
    s.remove_prefix(at + 1);
  }
  out.push_back('"');
}

// Go's JSON number form: shortest digits, exponent form below 1e-6 and from 1e21.
void WriteJSONFloat(std::string& out, double f) {
  double a = std::fabs(f);
  char fmt = 'f';
  // Zero lies below 1e-6 too and is excepted, so that it keeps the plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    fmt = 'e';
  }
  std::string s = base::FormatFloat(f, fmt, -1, 64);
  if (fmt == 'e') {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);  // e-07 -> e-7
    }
  }
  out += s;
}

// `level` is both the depth held against the limit and the number of indents of the container's
// closing bracket. On an error `out` keeps what was written up to then, so callers have to discard
// it.
base::Status Write(std::string& out, const Value& v, bool escapeHTML, std::string_view indent,
                   int level) {
  if (level > kMaxJSONDepth) {
    return base::NewError("json: value nested too deeply");
  }
  // With an empty indent this does nothing, which gives the compact form. Otherwise elements go to
  // level + 1 and the closing bracket to level.
  auto newline = [&](int l) {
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
      out += std::to_string(v.Int());
      return base::Ok();
    case Value::Kind::kUint:
      out += std::to_string(v.Uint());
      return base::Ok();
    case Value::Kind::kFloat:
      // JSON has no notation for NaN or the infinities, so they fail before anything is written
      // for them.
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
      // Maps and objects are both brought to a list of pairs, so that one loop writes them. A
      // listed field whose lookup gives nothing is written as null, not left out.
      std::vector<std::pair<std::string, Value>> entries;
      if (v.IsMap()) {
        for (const auto& [k, e] : v.AsMap().items) {
          entries.emplace_back(k, e);
        }
      } else if (v.IsNil()) {
        out += "null";
        return base::Ok();
      } else {
        for (const auto& name : v.AsObject().FieldNames()) {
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
    // All three end as a double, so 3 and 3.0 give equal values, and an integer beyond 2^53 is
    // rounded to a double near it.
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
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded()) {
    return base::Errorf("invalid JSON: %q", s.size() > 40 ? s.substr(0, 40) + "..." : s);
  }
  return FromJSON(j, 0);
}

// Text written before a failure stays in the local string and is dropped, so callers get either a
// whole document or an error.
base::Result<std::string> ToJSON(const Value& v, bool escapeHTML, std::string_view indent) {
  std::string out;
  if (auto s = WriteJSON(out, v, escapeHTML, indent); !s) {
    return s.error();
  }
  return out;
}

}  // namespace

base::Status WriteJSON(std::string& out, const Value& v, bool escapeHTML, std::string_view indent) {
  return Write(out, v, escapeHTML, indent, 0);
}

void AddEncodingFunctions(FuncMap& m) {
  m["b64enc"] = Func([](std::string_view s) -> std::string {
    return base::base64::StdEncoding.EncodeToString(s);
  });
  // A failed decoding gives the decoder's message as the text, as authors of this library know.
  m["b64dec"] = Func([](std::string_view s) -> std::string {
    auto d = base::base64::StdEncoding.DecodeString(s);
    return d ? *d : d.error().Message();
  });
  m["b32enc"] = Func([](std::string_view s) -> std::string { return EncodeBase32(s); });
  m["b32dec"] = Func([](std::string_view s) -> std::string {
    auto d = DecodeBase32(s);
    return d ? *d : d.error().Message();
  });
  m["sha256sum"] = Func([](std::string_view s) -> std::string { return base::Sha256Hex(s); });
  // toJson and friends give "" on failure; their must- forms fail.
  m["toJson"] = Func([](Value v) -> std::string { return ToJSON(v, true, "").value_or(""); });
  m["toPrettyJson"] =
      Func([](Value v) -> std::string { return ToJSON(v, true, "  ").value_or(""); });
  m["toRawJson"] = Func([](Value v) -> std::string { return ToJSON(v, false, "").value_or(""); });
  m["mustToJson"] = Func([](Value v) { return ToJSON(v, true, ""); });
  m["mustToPrettyJson"] = Func([](Value v) { return ToJSON(v, true, "  "); });
  m["mustToRawJson"] = Func([](Value v) { return ToJSON(v, false, ""); });
  // Malformed text gives a null value here, the same as the document "null"; only mustFromJson
  // tells the two apart.
  m["fromJson"] = Func([](std::string s) -> Value { return ParseJSON(s).value_or(Value()); });
  m["mustFromJson"] = Func([](std::string s) { return ParseJSON(s); });
}

}  // namespace tmpl::internal
