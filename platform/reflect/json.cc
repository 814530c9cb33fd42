/*
 * Turns described values into JSON text and JSON text back into described values. Writing is one
 * recursive pass of Writer over the value into a single string, which MarshalJSONIndent then hands
 * to IndentJSON for layout. Reading parses the whole text into an ordered document first, then
 * lets the shared Decoder walk it through Reader, whose nodes are pointers into that document. The
 * document must therefore outlive the walk, and it keeps object entries in the order of the text,
 * which the walk relies on.
 */
#include "platform/reflect/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"
#include "platform/base/utf8.h"
#include "platform/reflect/decode.h"
#include "platform/reflect/internal.h"

namespace reflect {

namespace {

// Appends to one string as it goes down the value. After an error that string holds a half-written
// text, which MarshalJSON drops. The options are held by reference and must outlive the writer.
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
        base::AppendJSONString(out_, t.getString(p));
        return base::Ok();
      case Kind::kText:
        // A type's own JSON is appended as it comes, without quoting or checking, so it has to be
        // a complete JSON value. The plain text form is quoted and escaped here instead.
        if (t.marshalJSON != nullptr) {
          out_ += t.marshalJSON(p);
        } else {
          base::AppendJSONString(out_, t.marshalText(p));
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
    // JSON has no form for NaN or infinity, so the whole marshal fails on them.
    if (std::isnan(f) || std::isinf(f)) {
      return base::Errorf("json: unsupported value: %s", base::FormatFloat(f, 'g', -1, bits));
    }
    double abs = std::fabs(f);
    char fmt = 'f';
    if (abs != 0) {
      // Very small and very large numbers take the exponent form. A 32-bit value is compared as a
      // float: the float nearest to 1e-6 widens to about 0.99999999747e-6, which a double
      // comparison would put below the limit, though it should print as 0.000001.
      if (bits == 64 ? (abs < 1e-6 || abs >= 1e21)
                     : (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)) {
        fmt = 'e';
      }
    }
    std::string text = base::FormatFloat(f, fmt, -1, bits);
    if (fmt == 'e') {
      // Go writes 1e-07 as 1e-7.
      size_t n = text.size();
      // For 5e-07 the length is 5, so the tests look at e, - and 0, and erasing index 3 gives
      // 5e-7. In 1e-10 the third test meets a 1 and the text stays.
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
      // IsEmpty is false for a record whatever it holds, so omitEmpty never drops a record field.
      if (pf.field->omitEmpty && IsEmpty(fv)) {
        continue;
      }
      if (!first) {
        out_.push_back(',');
      }
      // Cleared only once a field is really written, so skipped fields at the start leave no stray
      // comma.
      first = false;
      base::AppendJSONString(out_, pf.name);
      out_.push_back(':');
      // The mask replaces the value whatever its kind, without going into it. An empty value is
      // written normally, so a reader can still tell a credential that is unset from one that is
      // hidden.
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
    // Bytes become one base64 string: 1, 2, 3 is written as "AQID". The base64 alphabet has
    // nothing that JSON must escape, so the quotes are added by hand. An empty list that is not
    // nil gives an empty string, while nil was already written as null above.
    if (e.kind == Kind::kUint && e.bits == 8) {
      const auto& bytes = v.As<Bytes>();
      out_.push_back('"');
      out_ += base::base64::StdEncoding.EncodeToString(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
      // ForEach cannot be stopped from the callback, so after a failure the remaining entries are
      // skipped here and the first error is the one returned.
      if (!status) {
        return;
      }
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      base::AppendJSONString(out_, k);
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

// Works character by character and does not check the syntax, so the input must already be valid
// JSON. With an empty prefix, [1] becomes three lines: the bracket sets needIndent, the 1 raises
// the depth to 1 and starts a line, and the closing bracket lowers it to 0 and starts another.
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
      // An escape is copied together with the character after it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Space between tokens is dropped, so text that is already indented is laid out afresh.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    // The new level opens when its first element shows up, not at the bracket, because only then
    // is it known that the object or array is not empty.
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
          // Lowered before the line starts, so the closing bracket lines up with the line that
          // opened it.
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

// Names a node for the mismatch message. Numbers carry their text, as in "number 1.5", because the
// value itself may be what did not fit.
std::string JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "null";
  }
}

// Serves the nodes of a parsed document to the walk. It owns none of them and keeps no state
// beyond the base class.
class Reader final : public Decoder {
 public:
  Reader() : Decoder(Naming::kJson) {}

 private:
  // The cast holds because the root and the children handed out below are all addresses of Json
  // values.
  static const Json& J(Node n) { return *static_cast<const Json*>(n); }

  Shape ShapeOf(Node n) const override {
    switch (J(n).type()) {
      case Json::value_t::null:
        return Shape::kNull;
      case Json::value_t::object:
        return Shape::kTable;
      case Json::value_t::array:
        return Shape::kArray;
      default:
        return Shape::kScalar;
    }
  }

  base::Status ForEachEntry(Node table, const EntryFn& fn) override {
    // The bound value refers to the element inside the document, not to a copy, so its address
    // stays good after the loop moves on.
    for (const auto& [key, value] : J(table).items()) {
      if (auto status = fn(key, &value); !status) {
        return status;
      }
    }
    return base::Ok();
  }

  base::Status Elements(Node n, Value list, std::vector<Node>& out) override {
    if (!J(n).is_array()) {
      return Mismatch(n, list.Type());
    }
    for (const auto& element : J(n)) {
      out.push_back(&element);
    }
    return base::Ok();
  }

  base::Status DecodeBytes(Node n, Value v) override {
    if (!J(n).is_string()) {
      return Mismatch(n, v.Type());
    }
    auto bytes = base::base64::StdEncoding.DecodeString(J(n).get_ref<const std::string&>());
    if (!bytes) {
      return base::Errorf("json: illegal base64 data in %s", Path().Where());
    }
    v.As<Bytes>() = Bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    return base::Ok();
  }

  base::Error Mismatch(Node n, const TypeInfo& t) override {
    return base::Errorf("json: cannot unmarshal %s into %s of type %s", JsonKind(J(n)),
                        Path().Where(), t.name);
  }

  base::Status DecodeScalar(Node n, Value v) override {
    const Json& j = J(n);
    const TypeInfo& t = v.Type();
    void* p = v.Ptr();
    switch (t.kind) {
      case Kind::kBool:
        if (!j.is_boolean()) {
          return Mismatch(n, t);
        }
        t.setBool(p, j.get<bool>());
        return base::Ok();
      case Kind::kInt:
        // The parser stores integers without a minus sign as unsigned, so they come here first.
        // The limit is tested before the cast: 9223372036854775808 would otherwise turn into a
        // negative number. A false from setInt is reported as a mismatch as well.
        if (j.is_number_unsigned()) {
          auto u = j.get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
              !t.setInt(p, static_cast<int64_t>(u))) {
            return Mismatch(n, t);
          }
          return base::Ok();
        }
        // A number written as 1.0 is stored as floating point and refused here, though it is
        // whole.
        if (!j.is_number_integer() || !t.setInt(p, j.get<int64_t>())) {
          return Mismatch(n, t);
        }
        return base::Ok();
      case Kind::kUint:
        if (j.is_number_unsigned()) {
          if (!t.setUint(p, j.get<uint64_t>())) {
            return Mismatch(n, t);
          }
          return base::Ok();
        }
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (!j.is_number_integer() || j.get<int64_t>() < 0 ||
            !t.setUint(p, static_cast<uint64_t>(j.get<int64_t>()))) {
          return Mismatch(n, t);
        }
        return base::Ok();
      case Kind::kFloat:
        // Integers are accepted for a float field too.
        if (!j.is_number()) {
          return Mismatch(n, t);
        }
        t.setFloat(p, j.get<double>());
        return base::Ok();
      case Kind::kString:
        if (!j.is_string()) {
          return Mismatch(n, t);
        }
        t.setString(p, j.get_ref<const std::string&>());
        return base::Ok();
      case Kind::kText:
        return DecodeText(n, v);
      default:
        return Mismatch(n, t);
    }
  }

  base::Status DecodeText(Node n, Value v) {
    const Json& j = J(n);
    const TypeInfo& t = v.Type();
    base::Status status;
    if (t.unmarshalJSON != nullptr) {
      // The type's own reader gets every value, objects and arrays too, as Go's does.
      status = t.unmarshalJSON(v.Ptr(), j.dump());
    } else {
      // Without a JSON reader of its own the type is filled from its text form, so only a string
      // will do.
      if (!j.is_string()) {
        return Mismatch(n, t);
      }
      status = t.unmarshalText(v.Ptr(), j.get_ref<const std::string&>());
    }
    if (!status) {
      // The type's own error is wrapped, since it cannot know the key path it was called for.
      return base::Errorf("json: invalid value for %s of type %s: %v", Path().Where(), t.name,
                          status.error());
    }
    return base::Ok();
  }
};

}  // namespace

// A text that does not parse leaves the value untouched, but an error met during the walk leaves
// in place what was decoded before it.
base::Status UnmarshalJSON(std::string_view data, Value v) {
  // Go's reader takes invalid UTF-8 as U+FFFD; the document model refuses it.
  std::string valid;
  if (!base::utf8::Valid(data)) {
    valid = base::utf8::ToValid(data);
    // The view now points into the repaired copy, which is declared outside this block so that it
    // lives through the parse.
    data = valid;
  }
  Json doc;
  try {
    doc = Json::parse(data);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // The library's messages start with a bracketed error id. The text after the first "] " is
    // kept, and a message without one is passed on whole.
    if (auto pos = what.find("] "); pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    return base::Errorf("json: %s", what);
  }
  return Reader().Decode(&doc, v);
}

}  // namespace reflect
