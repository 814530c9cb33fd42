/*
 * Parses TOML text with toml++ and either writes it into a described value or lists its keys. Both
 * entry points go through Parse, which turns the parser's exception into an error. For decoding,
 * Reader answers its Decoder base about each node: its shape, its entries or elements, and how a
 * scalar is stored. Nodes are untyped pointers into the parsed document, so the document has to
 * stay alive and unchanged until Decode returns.
 */
#include "platform/reflect/toml.h"

#include <algorithm>
#include <sstream>
// The options of the packaged shared library (see CMakeLists.txt).
#define TOML_HEADER_ONLY 0
// Both settings have to stand before the toml++ include, which reads them to choose between inline
// definitions and the symbols of the library.
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include "platform/base/encoding.h"
#include "platform/reflect/decode.h"

namespace reflect {

namespace {

// These words go into the mismatch errors and also into TOMLKey::type, so a changed word reaches
// the callers of TOMLKeys too.
std::string_view NodeKind(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

class Reader final : public Decoder {
 public:
  Reader() : Decoder(Naming::kToml) {}

 private:
  // The cast is unchecked: a Node handed to this class has to come from a toml::node of the
  // document.
  static const toml::node& T(Node n) { return *static_cast<const toml::node*>(n); }

  Shape ShapeOf(Node n) const override {
    switch (T(n).type()) {
      case toml::node_type::table:
        return Shape::kTable;
      case toml::node_type::array:
        return Shape::kArray;
      default:
        return Shape::kScalar;
    }
  }

  // The node has to be a table, since as_table() gives null for other kinds. toml++ keeps a table
  // sorted by key, so entries arrive in that order and not as written; the first failing callback
  // ends the walk.
  base::Status ForEachEntry(Node table, const EntryFn& fn) override {
    for (const auto& [key, node] : *T(table).as_table()) {
      if (auto status = fn(key.str(), &node); !status) {
        return status;
      }
    }
    return base::Ok();
  }

  base::Status Elements(Node n, Value list, std::vector<Node>& out) override {
    const toml::array* array = T(n).as_array();
    if (array == nullptr) {
      return Mismatch(n, list.Type());
    }
    for (const auto& element : *array) {
      out.push_back(&element);
    }
    return base::Ok();
  }

  // TOML has no binary type, so bytes travel as base64 text: "aGk=" becomes the two bytes of "hi".
  base::Status DecodeBytes(Node n, Value v) override {
    if (!T(n).is_string()) {
      return Mismatch(n, v.Type());
    }
    auto bytes = base::base64::StdEncoding.DecodeString(T(n).as_string()->get());
    if (!bytes) {
      return base::Errorf("toml: line %d: illegal base64 data in %s", T(n).source().begin.line,
                          Path().Where());
    }
    v.As<Bytes>() = Bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    return base::Ok();
  }

  base::Error Mismatch(Node n, const TypeInfo& t) override {
    return base::Errorf("toml: line %d: cannot decode %s into %s of type %s",
                        T(n).source().begin.line, NodeKind(T(n)), Path().Where(), t.name);
  }

  // Kinds are matched strictly, so the string "1" is no number; the one widening is integer to
  // float. The is_ test comes before the matching as_ call, which gives null on another kind.
  base::Status DecodeScalar(Node node, Value v) override {
    const toml::node& n = T(node);
    const TypeInfo& t = v.Type();
    void* p = v.Ptr();
    switch (t.kind) {
      case Kind::kBool:
        if (!n.is_boolean()) {
          return Mismatch(node, t);
        }
        t.setBool(p, n.as_boolean()->get());
        return base::Ok();
      case Kind::kInt:
        if (!n.is_integer() || !t.setInt(p, n.as_integer()->get())) {
          return Mismatch(node, t);
        }
        return base::Ok();
      case Kind::kUint:
        // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and
        // reach setUint as a huge number.
        if (!n.is_integer() || n.as_integer()->get() < 0 ||
            !t.setUint(p, static_cast<uint64_t>(n.as_integer()->get()))) {
          return Mismatch(node, t);
        }
        return base::Ok();
      case Kind::kFloat:
        if (n.is_floating_point()) {
          t.setFloat(p, n.as_floating_point()->get());
        } else if (n.is_integer()) {
          t.setFloat(p, static_cast<double>(n.as_integer()->get()));
        } else {
          return Mismatch(node, t);
        }
        return base::Ok();
      case Kind::kString:
        if (!n.is_string()) {
          return Mismatch(node, t);
        }
        t.setString(p, n.as_string()->get());
        return base::Ok();
      case Kind::kText:
        return DecodeText(node, v);
      default:
        return Mismatch(node, t);
    }
  }

  // Text types read any scalar through its text, as the TOML reader of the configuration
  // formats does: an integer duration is a number of seconds.
  base::Status DecodeText(Node node, Value v) {
    const toml::node& n = T(node);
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
      // The date and time kinds have different classes, so visit hands over the concrete node and
      // toml++ prints it in TOML form, such as 2024-05-01.
      n.visit([&](const auto& value) { os << value; });
      text = os.str();
    } else {
      return Mismatch(node, t);
    }
    if (auto status = t.unmarshalText(v.Ptr(), text); !status) {
      return base::Errorf("toml: line %d: invalid value for %s of type %s: %v",
                          n.source().begin.line, Path().Where(), t.name, status.error());
    }
    return base::Ok();
  }
};

base::Result<toml::table> Parse(std::string_view data) {
  try {
    return toml::parse(data);
  } catch (const toml::parse_error& e) {
    return base::Errorf("toml: line %d: %s", e.source().begin.line, e.description());
  }
}

struct Positioned {
  TOMLKey key;
  toml::source_position at;
};

// Adds a table before descending into it and carries the dotted prefix along: b = 1 under [a]
// gives "a" as table, then "a.b" as integer. Arrays are not entered, so [[a]] yields the single
// key "a" of type array.
void CollectKeys(const toml::table& table, const std::string& prefix,
                 std::vector<Positioned>& out) {
  for (const auto& [key, node] : table) {
    std::string name =
        prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    out.push_back({{name, std::string(NodeKind(node))}, node.source().begin});
    if (const toml::table* sub = node.as_table()) {
      CollectKeys(*sub, name, out);
    }
  }
}

}  // namespace

base::Status UnmarshalTOML(std::string_view data, Value v) {
  auto doc = Parse(data);
  if (!doc) {
    return doc.error();
  }
  return Reader().Decode(&*doc, v);
}

// The walk meets the keys of a table in sorted order, so source positions are needed to restore
// the order of the text. The result owns its strings and does not depend on data.
base::Result<std::vector<TOMLKey>> TOMLKeys(std::string_view data) {
  auto doc = Parse(data);
  if (!doc) {
    return doc.error();
  }
  std::vector<Positioned> keys;
  CollectKeys(*doc, "", keys);
  // A table comes before the keys inside it (collected parent first, and a stable sort).
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Positioned& a, const Positioned& b) { return a.at < b.at; });
  std::vector<TOMLKey> out;
  out.reserve(keys.size());
  for (auto& k : keys) {
    out.push_back(std::move(k.key));
  }
  return out;
}

}  // namespace reflect
