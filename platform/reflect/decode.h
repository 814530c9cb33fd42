// The one walk that decodes a document into a described value. Each format brings a reader of
// its nodes (JSON, TOML, the key-value tree, the parsed command-line flags); the walk matches
// table keys to fields under the format's naming, fills records, sections, lists and maps, and
// keeps the key path that the readers' messages name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace reflect {

// The key path of a decoder, for its messages: "frontends.f1.routes", "tls[0].certificate".
class KeyPath {
 public:
  // Appends a key or an index and returns the mark to go back to.
  size_t Push(std::string_view key) {
    size_t mark = text_.size();
    if (!text_.empty()) {
      text_.push_back('.');
    }
    text_ += key;
    return mark;
  }
  size_t PushIndex(size_t i) {
    size_t mark = text_.size();
    text_ += "[" + std::to_string(i) + "]";
    return mark;
  }
  void Pop(size_t mark) { text_.resize(mark); }
  const std::string& Text() const { return text_; }
  // "field \"a.b\"" for a path, "Go value" for the top.
  std::string Where() const;

 private:
  std::string text_;
};

// What a reader says a node is.
enum class Shape : uint8_t { kNull, kScalar, kTable, kArray };

// A node of the document as its reader hands it out; only the reader looks inside.
using Node = const void*;

// The walk. What every format shares:
//   - a null node empties a section, list or map and leaves any other value alone;
//   - a table fills a record: each key names a field under the format's naming, exactly or
//     else ignoring case; unknown keys are ignored; fields without a key keep their values;
//   - a section is filled in place, created first when absent;
//   - a list is replaced by the node's elements; a byte list may come as one scalar;
//   - a map gains the table's entries, each decoded into a fresh value.
class Decoder {
 public:
  virtual ~Decoder() = default;

  // Decodes the document's root node into `v`.
  base::Status Decode(Node root, Value v) { return DecodeValue(root, v); }

 protected:
  explicit Decoder(Naming naming) : naming_(naming) {}

  using EntryFn = std::function<base::Status(std::string_view key, Node child)>;

  // The reader.
  virtual Shape ShapeOf(Node n) const = 0;
  // Calls `fn` for each entry of a table node in the document's order; stops at an error.
  virtual base::Status ForEachEntry(Node table, const EntryFn& fn) = 0;
  // The elements of a node decoded into the list `list`; fails, before giving any, for a node
  // that cannot be one.
  virtual base::Status Elements(Node n, Value list, std::vector<Node>& out) = 0;
  // A node into a scalar or text value.
  virtual base::Status DecodeScalar(Node n, Value v) = 0;
  // A scalar node into a byte list.
  virtual base::Status DecodeBytes(Node n, Value v) = 0;
  // The error for a node whose shape does not fit a value of type `t`.
  virtual base::Error Mismatch(Node n, const TypeInfo& t) = 0;

  // The steps of the walk, for readers that change one of them.
  virtual base::Status DecodeValue(Node n, Value v);
  virtual base::Status DecodeOptional(Node n, Value v);
  base::Status DecodeRecord(Node n, Value v);
  base::Status DecodeList(Node n, Value v);
  base::Status DecodeMap(Node n, Value v);

  const KeyPath& Path() const { return path_; }

 private:
  Naming naming_;
  KeyPath path_;
};

// Whether a list holds bytes (written as one text by the formats).
inline bool IsByteList(const TypeInfo& t) {
  return t.kind == Kind::kList && t.elem->kind == Kind::kUint && t.elem->bits == 8;
}

}  // namespace reflect
