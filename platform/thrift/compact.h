// Thrift's compact protocol: a writer for the messages our clients send (the tracing agent's
// one-way calls) and a reader that turns such bytes back into a tree of values, for the peers
// that receive them in tests. No generated code: callers write fields by id. Kept rather than
// the packaged library's compact protocol: the tracing agent's datagrams are filled by size from
// spans encoded once each and spliced into the batch (Raw), which generated structs can only do
// by encoding every span twice, and with the packaged protocol each span cost about three times
// as much to encode for the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace thrift::compact {

// Wire types of the compact protocol. A boolean field carries its value in its type
// (kBoolTrue or kBoolFalse) and has no payload.
enum class Type : uint8_t {
  kStop = 0,
  kBoolTrue = 1,
  kBoolFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

enum class MessageType : uint8_t { kCall = 1, kReply = 2, kException = 3, kOneway = 4 };

class Writer {
 public:
  void MessageBegin(std::string_view name, MessageType type, int32_t seqid);

  // Fields of a struct are written between StructBegin and StructEnd, in any order of ids;
  // field ids are tracked per nesting level.
  void StructBegin();
  void StructEnd();
  void FieldBegin(Type type, int16_t id);
  void BoolField(int16_t id, bool v);

  void I16(int16_t v) { Varint(ZigZag(v)); }
  void I32(int32_t v) { Varint(ZigZag(v)); }
  void I64(int64_t v) { Varint(ZigZag(v)); }
  void Double(double v);
  void Binary(std::string_view v);
  void ListBegin(Type elem, uint32_t size);

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Appends bytes written by another writer (an element encoded on its own).
  void Raw(std::string_view bytes) { out_ += bytes; }

 private:
  static uint64_t ZigZag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  }
  void Varint(uint64_t v);

  std::string out_;
  std::vector<int16_t> lastField_{0};
};

// A decoded value. Integers of every width are widened to int64; lists and sets keep their
// element type; a struct holds its fields in the order they came.
struct Value;
struct Field;
struct List {
  Type Elem = Type::kStop;
  std::vector<Value> Items;
};
struct Struct {
  std::vector<Field> Fields;
  // The field with this id, or null.
  const Value* Get(int16_t id) const;
};

struct Value {
  Type type = Type::kStop;
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Struct> v;

  bool Bool() const;
  int64_t Int() const;
  double Double() const;
  const std::string& String() const;
  const List& AsList() const;
  const Struct& AsStruct() const;
};

struct Field {
  int16_t Id = 0;
  Value Val;
};

struct Message {
  std::string Name;
  MessageType Type = MessageType::kCall;
  int32_t SeqID = 0;
  Struct Args;
};

// Reads one message whose body is a struct. Errors name what was malformed; nesting deeper than
// 64 levels is refused.
base::Result<Message> ReadMessage(std::string_view bytes);

}  // namespace thrift::compact
