#include "platform/reflect/toml.h"

#include <sstream>
// The options of the packaged shared library (see CMakeLists.txt).
#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include "platform/reflect/internal.h"

namespace reflect {

namespace {

std::string_view NodeKind(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

class Reader {
 public:
  base::Status Decode(const toml::node& n, Value v) {
    const TypeInfo& t = v.Type();
    void* p = v.Ptr();
    switch (t.kind) {
      case Kind::kBool:
        if (!n.is_boolean()) {
          return Mismatch(n, t);
        }
        t.setBool(p, n.as_boolean()->get());
        return base::Ok();
      case Kind::kInt:
        if (!n.is_integer() || !t.setInt(p, n.as_integer()->get())) {
          return Mismatch(n, t);
        }
        return base::Ok();
      case Kind::kUint:
        if (!n.is_integer() || n.as_integer()->get() < 0 ||
            !t.setUint(p, static_cast<uint64_t>(n.as_integer()->get()))) {
          return Mismatch(n, t);
        }
        return base::Ok();
      case Kind::kFloat:
        if (n.is_floating_point()) {
          t.setFloat(p, n.as_floating_point()->get());
        } else if (n.is_integer()) {
          t.setFloat(p, static_cast<double>(n.as_integer()->get()));
        } else {
          return Mismatch(n, t);
        }
        return base::Ok();
      case Kind::kString:
        if (!n.is_string()) {
          return Mismatch(n, t);
        }
        t.setString(p, n.as_string()->get());
        return base::Ok();
      case Kind::kText:
        return DecodeText(n, v);
      case Kind::kRecord:
        return DecodeRecord(n, v);
      case Kind::kOptional:
        if (!v.Has()) {
          v.Emplace();
        }
        return Decode(n, v.Elem());
      case Kind::kList:
        return DecodeList(n, v);
      case Kind::kMap:
        return DecodeMap(n, v);
      case Kind::kOpaque:
        return base::Ok();
    }
    return base::Ok();
  }

 private:
  base::Status Mismatch(const toml::node& n, const TypeInfo& t) {
    return base::Errorf("toml: line %d: cannot decode %s into %s of type %s",
                        n.source().begin.line, NodeKind(n), path_.Where(), t.name);
  }

  // Text types read any scalar through its text, as the TOML reader of the configuration
  // formats does: an integer duration is a number of seconds.
  base::Status DecodeText(const toml::node& n, Value v) {
    const TypeInfo& t = v.Type();
    std::string text;
    if (n.is_string()) {
      text = n.as_string()->get();
    } else if (n.is_integer()) {
      text = std::to_string(n.as_integer()->get());
    } else if (n.is_floating_point()) {
      text = base::FormatFloat(n.as_floating_point()->get(), 'g', -1, 64);
    } else if (n.is_boolean()) {
      text = n.as_boolean()->get() ? "true" : "false";
    } else if (n.is_date() || n.is_time() || n.is_date_time()) {
      std::ostringstream os;
      n.visit([&](const auto& value) { os << value; });
      text = os.str();
    } else {
      return Mismatch(n, t);
    }
    if (auto status = t.unmarshalText(v.Ptr(), text); !status) {
      return base::Errorf("toml: line %d: invalid value for %s of type %s: %v",
                          n.source().begin.line, path_.Where(), t.name, status.error());
    }
    return base::Ok();
  }

  base::Status DecodeRecord(const toml::node& n, Value v) {
    const toml::table* table = n.as_table();
    if (table == nullptr) {
      return Mismatch(n, v.Type());
    }
    const auto& fields = PromotedFields(v.Type(), Naming::kToml);
    for (const auto& [key, node] : *table) {
      const PromotedField* pf = FindPromoted(fields, key.str(), true);
      if (pf == nullptr) {
        continue;
      }
      size_t mark = path_.Push(key.str());
      auto status = Decode(node, pf->Get(v));
      path_.Pop(mark);
      if (!status) {
        return status;
      }
    }
    return base::Ok();
  }

  base::Status DecodeList(const toml::node& n, Value v) {
    const TypeInfo& e = *v.Type().elem;
    if (n.is_string() && e.kind == Kind::kUint && e.bits == 8) {
      std::vector<uint8_t> bytes;
      if (!Base64Decode(n.as_string()->get(), bytes)) {
        return base::Errorf("toml: line %d: illegal base64 data in %s", n.source().begin.line,
                            path_.Where());
      }
      v.As<Bytes>() = Bytes(std::move(bytes));
      return base::Ok();
    }
    const toml::array* array = n.as_array();
    if (array == nullptr) {
      return Mismatch(n, v.Type());
    }
    v.SetNil(true);
    v.SetNil(false);
    size_t i = 0;
    for (const auto& element : *array) {
      size_t mark = path_.PushIndex(i++);
      auto status = Decode(element, v.Append());
      path_.Pop(mark);
      if (!status) {
        return status;
      }
    }
    return base::Ok();
  }

  base::Status DecodeMap(const toml::node& n, Value v) {
    const toml::table* table = n.as_table();
    if (table == nullptr) {
      return Mismatch(n, v.Type());
    }
    if (v.IsNil()) {
      v.SetNil(false);
    }
    for (const auto& [key, node] : *table) {
      size_t mark = path_.Push(key.str());
      auto status = Decode(node, v.MapInsert(key.str()));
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

base::Status UnmarshalTOML(std::string_view data, Value v) {
  toml::table doc;
  try {
    doc = toml::parse(data);
  } catch (const toml::parse_error& e) {
    return base::Errorf("toml: line %d: %s", e.source().begin.line, e.description());
  }
  return Reader().Decode(doc, v);
}

}  // namespace reflect
