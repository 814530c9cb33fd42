#include "platform/reflect/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/base/utf8.h"
#include "platform/reflect/internal.h"

namespace reflect {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) {
      v |= static_cast<uint32_t>(data[i + 1]) << 8;
    }
    if (i + 2 < n) {
      v |= data[i + 2];
    }
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kBase64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kBase64[v & 63] : '=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r') {
      clean.push_back(c);
    }
  }
  if (clean.size() % 4 != 0) {
    return false;
  }
  out.clear();
  for (size_t i = 0; i < clean.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = clean[i + k];
      int d;
      if (c == '=') {
        // Padding only at the end of the text, at most two characters.
        if (i + 4 != clean.size() || k < 2) {
          return false;
        }
        pad++;
        d = 0;
      } else {
        if (pad > 0) {
          return false;
        }
        const char* pos = std::strchr(kBase64, c);
        if (pos == nullptr || c == '\0') {
          return false;
        }
        d = static_cast<int>(pos - kBase64);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) {
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    if (pad < 1) {
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return true;
}

std::string KeyPath::Where() const {
  return text_.empty() ? std::string("Go value") : "field " + base::Quote(text_);
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        out.push_back(static_cast<char>(b));
      } else if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i++;
      continue;
    }
    auto [r, size] = base::utf8::DecodeRune(s.substr(i));
    if (r == base::utf8::kRuneError && size == 1) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      i += size;
      continue;
    }
    out.append(s.substr(i, size));
    i += size;
  }
  out.push_back('"');
}

namespace {

class Writer {
 public:
  explicit Writer(const JSONOptions& options) : options_(options) {}

  base::Status Write(Value v) {
    const TypeInfo& t = v.Type();
    void* p = v.Ptr();
    switch (t.kind) {
      case Kind::kBool:
        out_ += t.getBool(p) ? "true" : "false";
        return base::Ok();
      case Kind::kInt:
        out_ += std::to_string(t.getInt(p));
        return base::Ok();
      case Kind::kUint:
        out_ += std::to_string(t.getUint(p));
        return base::Ok();
      case Kind::kFloat:
        return WriteFloat(t.getFloat(p), t.bits);
      case Kind::kString:
        AppendJSONString(out_, t.getString(p));
        return base::Ok();
      case Kind::kText:
        if (t.marshalJSON != nullptr) {
          out_ += t.marshalJSON(p);
        } else {
          AppendJSONString(out_, t.marshalText(p));
        }
        return base::Ok();
      case Kind::kRecord:
        return WriteRecord(v);
      case Kind::kOptional:
        if (!v.Has()) {
          out_ += "null";
          return base::Ok();
        }
        return Write(v.Elem());
      case Kind::kList:
        return WriteList(v);
      case Kind::kMap:
        return WriteMap(v);
      case Kind::kOpaque:
        out_ += t.isSet(p) ? "{}" : "null";
        return base::Ok();
    }
    return base::Ok();
  }

  std::string& Out() { return out_; }

 private:
  base::Status WriteFloat(double f, int bits) {
    if (std::isnan(f) || std::isinf(f)) {
      return base::Errorf("json: unsupported value: %s", base::FormatFloat(f, 'g', -1, bits));
    }
    double abs = std::fabs(f);
    char fmt = 'f';
    if (abs != 0) {
      if (bits == 64 ? (abs < 1e-6 || abs >= 1e21)
                     : (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)) {
        fmt = 'e';
      }
    }
    std::string text = base::FormatFloat(f, fmt, -1, bits);
    if (fmt == 'e') {
      // Go writes 1e-07 as 1e-7.
      size_t n = text.size();
      if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
        text.erase(n - 2, 1);
      }
    }
    out_ += text;
    return base::Ok();
  }

  base::Status WriteRecord(Value v) {
    out_.push_back('{');
    bool first = true;
    for (const PromotedField& pf : PromotedFields(v.Type(), Naming::kJson)) {
      Value fv = pf.Get(v);
      if (pf.field->omitEmpty && IsEmpty(fv)) {
        continue;
      }
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      AppendJSONString(out_, pf.name);
      out_.push_back(':');
      if (options_.maskCredentials && pf.field->credential && !IsEmpty(fv)) {
        out_ += "\"xxxx\"";
        continue;
      }
      if (auto status = Write(fv); !status) {
        return status;
      }
    }
    out_.push_back('}');
    return base::Ok();
  }

  base::Status WriteList(Value v) {
    if (v.IsNil()) {
      out_ += "null";
      return base::Ok();
    }
    const TypeInfo& e = *v.Type().elem;
    if (e.kind == Kind::kUint && e.bits == 8) {
      const auto& bytes = v.As<Bytes>();
      out_.push_back('"');
      out_ += Base64Encode(bytes.data(), bytes.size());
      out_.push_back('"');
      return base::Ok();
    }
    out_.push_back('[');
    for (size_t i = 0; i < v.Len(); i++) {
      if (i > 0) {
        out_.push_back(',');
      }
      if (auto status = Write(v.Index(i)); !status) {
        return status;
      }
    }
    out_.push_back(']');
    return base::Ok();
  }

  base::Status WriteMap(Value v) {
    if (v.IsNil()) {
      out_ += "null";
      return base::Ok();
    }
    out_.push_back('{');
    bool first = true;
    base::Status status = base::Ok();
    v.ForEach([&](std::string_view k, Value e) {
      if (!status) {
        return;
      }
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      AppendJSONString(out_, k);
      out_.push_back(':');
      status = Write(e);
    });
    out_.push_back('}');
    return status;
  }

  const JSONOptions& options_;
  std::string out_;
};

}  // namespace

base::Result<std::string> MarshalJSON(Value v, const JSONOptions& options) {
  Writer w(options);
  if (auto status = w.Write(v); !status) {
    return status.error();
  }
  return std::move(w.Out());
}

std::string IndentJSON(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  int depth = 0;
  bool inString = false;
  bool needIndent = false;  // after an opening bracket, before its first element
  auto newline = [&] {
    out.push_back('\n');
    out += prefix;
    for (int i = 0; i < depth; i++) {
      out += indent;
    }
  };
  for (size_t i = 0; i < src.size(); i++) {
    char c = src[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      depth++;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // an empty object or array stays on its line
        } else {
          depth--;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> MarshalJSONIndent(Value v, std::string_view prefix,
                                            std::string_view indent, const JSONOptions& options) {
  auto compact = MarshalJSON(v, options);
  if (!compact) {
    return compact;
  }
  return IndentJSON(*compact, prefix, indent);
}

namespace {

using Json = nlohmann::ordered_json;

std::string JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + j.dump();
    default: return "null";
  }
}

class Reader {
 public:
  base::Status Decode(const Json& j, Value v) {
    const TypeInfo& t = v.Type();
    void* p = v.Ptr();
    if (j.is_null()) {
      switch (t.kind) {
        case Kind::kOptional:
          v.Reset();
          break;
        case Kind::kList:
        case Kind::kMap:
          v.SetNil(true);
          break;
        default:
          break;
      }
      return base::Ok();
    }
    switch (t.kind) {
      case Kind::kBool:
        if (!j.is_boolean()) {
          return Mismatch(j, t);
        }
        t.setBool(p, j.get<bool>());
        return base::Ok();
      case Kind::kInt:
        if (j.is_number_unsigned()) {
          auto u = j.get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
              !t.setInt(p, static_cast<int64_t>(u))) {
            return Mismatch(j, t);
          }
          return base::Ok();
        }
        if (!j.is_number_integer() || !t.setInt(p, j.get<int64_t>())) {
          return Mismatch(j, t);
        }
        return base::Ok();
      case Kind::kUint:
        if (j.is_number_unsigned()) {
          if (!t.setUint(p, j.get<uint64_t>())) {
            return Mismatch(j, t);
          }
          return base::Ok();
        }
        if (!j.is_number_integer() || j.get<int64_t>() < 0 ||
            !t.setUint(p, static_cast<uint64_t>(j.get<int64_t>()))) {
          return Mismatch(j, t);
        }
        return base::Ok();
      case Kind::kFloat:
        if (!j.is_number()) {
          return Mismatch(j, t);
        }
        t.setFloat(p, j.get<double>());
        return base::Ok();
      case Kind::kString:
        if (!j.is_string()) {
          return Mismatch(j, t);
        }
        t.setString(p, j.get_ref<const std::string&>());
        return base::Ok();
      case Kind::kText:
        return DecodeText(j, v);
      case Kind::kRecord:
        return DecodeRecord(j, v);
      case Kind::kOptional:
        if (!v.Has()) {
          v.Emplace();
        }
        return Decode(j, v.Elem());
      case Kind::kList:
        return DecodeList(j, v);
      case Kind::kMap:
        return DecodeMap(j, v);
      case Kind::kOpaque:
        return base::Ok();
    }
    return base::Ok();
  }

 private:
  base::Status Mismatch(const Json& j, const TypeInfo& t) {
    return base::Errorf("json: cannot unmarshal %s into %s of type %s", JsonKind(j), path_.Where(),
                        t.name);
  }

  base::Status Wrap(const base::Error& err, const TypeInfo& t) {
    return base::Errorf("json: invalid value for %s of type %s: %v", path_.Where(), t.name, err);
  }

  base::Status DecodeText(const Json& j, Value v) {
    const TypeInfo& t = v.Type();
    base::Status status;
    if (t.unmarshalJSON != nullptr) {
      // Only scalars reach the type's own reader: their text is short and flat.
      if (j.is_structured()) {
        return Mismatch(j, t);
      }
      status = t.unmarshalJSON(v.Ptr(), j.dump());
    } else {
      if (!j.is_string()) {
        return Mismatch(j, t);
      }
      status = t.unmarshalText(v.Ptr(), j.get_ref<const std::string&>());
    }
    if (!status) {
      return Wrap(status.error(), t);
    }
    return base::Ok();
  }

  base::Status DecodeRecord(const Json& j, Value v) {
    if (!j.is_object()) {
      return Mismatch(j, v.Type());
    }
    const auto& fields = PromotedFields(v.Type(), Naming::kJson);
    for (const auto& [key, value] : j.items()) {
      const PromotedField* pf = FindPromoted(fields, key, true);
      if (pf == nullptr) {
        continue;
      }
      size_t mark = path_.Push(key);
      auto status = Decode(value, pf->Get(v));
      path_.Pop(mark);
      if (!status) {
        return status;
      }
    }
    return base::Ok();
  }

  base::Status DecodeList(const Json& j, Value v) {
    const TypeInfo& e = *v.Type().elem;
    if (j.is_string() && e.kind == Kind::kUint && e.bits == 8) {
      std::vector<uint8_t> bytes;
      if (!Base64Decode(j.get_ref<const std::string&>(), bytes)) {
        return base::Errorf("json: illegal base64 data in %s", path_.Where());
      }
      v.As<Bytes>() = Bytes(std::move(bytes));
      return base::Ok();
    }
    if (!j.is_array()) {
      return Mismatch(j, v.Type());
    }
    v.SetNil(true);
    v.SetNil(false);
    size_t i = 0;
    for (const auto& element : j) {
      size_t mark = path_.PushIndex(i++);
      auto status = Decode(element, v.Append());
      path_.Pop(mark);
      if (!status) {
        return status;
      }
    }
    return base::Ok();
  }

  base::Status DecodeMap(const Json& j, Value v) {
    if (!j.is_object()) {
      return Mismatch(j, v.Type());
    }
    if (v.IsNil()) {
      v.SetNil(false);
    }
    for (const auto& [key, value] : j.items()) {
      size_t mark = path_.Push(key);
      auto status = Decode(value, v.MapInsert(key));
      path_.Pop(mark);
      if (!status) {
        return status;
      }
    }
    return base::Ok();
  }

  KeyPath path_;
};

}  // namespace

base::Status UnmarshalJSON(std::string_view data, Value v) {
  // Go's reader takes invalid UTF-8 as U+FFFD; the document model refuses it.
  std::string valid;
  if (!base::utf8::Valid(data)) {
    valid = base::utf8::ToValid(data);
    data = valid;
  }
  Json doc;
  try {
    doc = Json::parse(data);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    return base::Errorf("json: %s", what);
  }
  return Reader().Decode(doc, v);
}

}  // namespace reflect
