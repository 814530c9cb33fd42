// MessagePack: a writer that picks the shortest form of each value, as the tracing agent's
// trace intake expects, and a reader into a tree of values for the peers that receive such
// bytes in tests. Its namespace is not the MessagePack library's own (`msgpack`), so that a
// program may link both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace qvmsgpack {

class Writer {
 public:
  void Nil();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  // Headers of containers: the elements (or key and value pairs) follow.
  void ArrayHeader(uint32_t size);
  void MapHeader(uint32_t size);

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Big(uint8_t tag, uint64_t v, int bytes);
  std::string out_;
};

struct Value;
struct MapEntry;
using Array = std::vector<Value>;
// Entries in the order read. A struct of its own rather than a std::pair, which cannot be
// instantiated while Value is still incomplete (clang refuses what g++ lets through).
using Map = std::vector<MapEntry>;

// A decoded value. Every integer that fits is an int64; only larger unsigned ones are uint64.
// Binary data is kept as a string with `binary` set.
struct Value {
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Map> v;
  bool binary = false;

  bool IsNil() const { return v.index() == 0; }
  const std::string& String() const;
  int64_t Int() const;
  uint64_t Uint() const;
  double Double() const;
  const Array& AsArray() const;
  const Map& AsMap() const;
  // The value of a map's text key, or null.
  const Value* Get(std::string_view key) const;
};

struct MapEntry {
  Value first;
  Value second;
};

// Reads one value that must span all of `bytes`. Extension types are refused, and so is
// nesting deeper than 64 levels.
base::Result<Value> Read(std::string_view bytes);

}  // namespace qvmsgpack
