/*
 * Encodes and decodes messages in the Thrift compact protocol. Writer appends bytes to out_ and
 * keeps a stack with the last field id of each open struct, so StructBegin and StructEnd have to
 * be paired around the fields. In the other direction ReadMessage checks the header, then Reader
 * builds a tree of Value, List and Struct by recursion, which callers query through the accessors.
 * The first malformed byte ends the read with an error.
 */
#include "platform/thrift/compact.h"

#include <bit>
#include <cstring>

#include "platform/base/fmt.h"

namespace thrift::compact {

namespace {

constexpr uint8_t kProtocolID = 0x82;
constexpr uint8_t kVersion = 1;
// The second header byte holds the version in its low five bits and the message type in the top
// three: type 1 with version 1 is 0x21.
constexpr int kTypeShift = 5;
// Bounds the recursion between Read, ReadList and ReadStruct, so that deeply nested input gives an
// error instead of using up the stack.
constexpr int kMaxDepth = 64;

}  // namespace

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02. Zero still takes one byte.
void Writer::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_ += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out_ += static_cast<char>(v);
}

void Writer::MessageBegin(std::string_view name, MessageType type, int32_t seqid) {
  out_ += static_cast<char>(kProtocolID);
  out_ += static_cast<char>((static_cast<uint8_t>(type) << kTypeShift) | kVersion);
  // The sequence id is an unsigned varint here, not zigzag.
  Varint(static_cast<uint32_t>(seqid));
  Binary(name);
}

// Field ids are written as differences within one struct, so a nested struct starts again from 0
// and StructEnd brings back the last id of the enclosing one.
void Writer::StructBegin() { lastField_.push_back(0); }

void Writer::StructEnd() {
  out_ += static_cast<char>(Type::kStop);
  lastField_.pop_back();
}

// Needs an open struct, as back() on an empty stack is undefined.
void Writer::FieldBegin(Type type, int16_t id) {
  int16_t& last = lastField_.back();
  const int delta = id - last;
  // A step of 1 to 15 shares a byte with the type: after id 1, id 3 puts 2 in the high four bits.
  // Ids that repeat, go down or jump further leave those bits zero, which tells the reader that
  // the full id follows.
  if (delta > 0 && delta <= 15) {
    out_ += static_cast<char>((delta << 4) | static_cast<uint8_t>(type));
  } else {
    out_ += static_cast<char>(type);
    I16(id);
  }
  last = id;
}

// The type itself carries the value, so no byte follows the field header.
void Writer::BoolField(int16_t id, bool v) {
  FieldBegin(v ? Type::kBoolTrue : Type::kBoolFalse, id);
}

void Writer::Double(double v) {
  // Little-endian IEEE 754, unlike the binary protocol.
  uint64_t bits = std::bit_cast<uint64_t>(v);
  // Lowest byte first: 1.0 gives six zero bytes, then 0xF0 and 0x3F.
  for (int i = 0; i < 8; ++i) {
    out_ += static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
}

void Writer::Binary(std::string_view v) {
  Varint(v.size());
  out_ += v;
}

void Writer::ListBegin(Type elem, uint32_t size) {
  // A count of 15 in the high four bits marks the long form, so a list of exactly 15 elements
  // already needs the separate varint.
  if (size < 15) {
    out_ += static_cast<char>((size << 4) | static_cast<uint8_t>(elem));
  } else {
    out_ += static_cast<char>(0xf0 | static_cast<uint8_t>(elem));
    Varint(size);
  }
}

// Searches in reading order, so the first of two fields with the same id wins. The pointer leads
// into Fields and lasts only while that vector is unchanged.
const Value* Struct::Get(int16_t id) const {
  for (const Field& f : Fields) {
    if (f.Id == id) {
      return &f.Val;
    }
  }
  return nullptr;
}

// A value of another kind reads as false here, and as zero or empty in the accessors below, so
// callers that must tell the cases apart have to look at the type.
bool Value::Bool() const {
  const bool* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}
// Serves all the integer widths, since Read stores a byte, i16, i32 or i64 alike as int64_t.
int64_t Value::Int() const {
  const int64_t* i = std::get_if<int64_t>(&v);
  return i != nullptr ? *i : 0;
}
double Value::Double() const {
  const double* d = std::get_if<double>(&v);
  return d != nullptr ? *d : 0;
}
// The static empty string gives the returned reference something to refer to when the kind
// differs; AsList and AsStruct do the same.
const std::string& Value::String() const {
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : empty;
}
const List& Value::AsList() const {
  static const List empty;
  const List* l = std::get_if<List>(&v);
  return l != nullptr ? *l : empty;
}
const Struct& Value::AsStruct() const {
  static const Struct empty;
  const Struct* s = std::get_if<Struct>(&v);
  return s != nullptr ? *s : empty;
}

namespace {

// Keeps pos_ at or below in_.size(), which is what lets the length checks subtract the two without
// wrapping around. The input is only viewed and has to outlive the reader, while decoded strings
// are copies.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  base::Result<uint64_t> Varint() {
    uint64_t v = 0;
    // Ten bytes at most, with shifts 0 to 63; a continuation bit on the tenth is an error.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) {
        return base::Errorf("thrift: truncated varint at byte %d", pos_);
      }
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        return v;
      }
    }
    return base::Errorf("thrift: varint too long at byte %d", pos_);
  }

  base::Result<int64_t> ZigZag() {
    auto u = Varint();
    if (!u) {
      return std::unexpected(u.error());
    }
    // The lowest bit is the sign: 1 gives 0 ^ -1 = -1, 2 gives 1, and 3 gives 1 ^ -1 = -2.
    return static_cast<int64_t>(*u >> 1) ^ -static_cast<int64_t>(*u & 1);
  }

  base::Result<uint8_t> Byte() {
    if (pos_ >= in_.size()) {
      return base::Errorf("thrift: unexpected end at byte %d", pos_);
    }
    return static_cast<uint8_t>(in_[pos_++]);
  }

  base::Result<std::string> Binary() {
    auto n = Varint();
    if (!n) {
      return std::unexpected(n.error());
    }
    // Compared with what remains, because pos_ + *n could overflow for a huge length.
    if (*n > in_.size() - pos_) {
      return base::Errorf("thrift: binary of %d bytes exceeds the input at byte %d", *n, pos_);
    }
    std::string s(in_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }

  base::Result<Value> Read(Type type, int depth) {
    Value out;
    out.type = type;
    switch (type) {
      case Type::kBoolTrue:
      case Type::kBoolFalse: {
        // Inside a list a boolean is a byte of its own; as a field it was given by the type.
        out.v = type == Type::kBoolTrue;
        return out;
      }
      case Type::kByte: {
        auto b = Byte();
        if (!b) {
          return std::unexpected(b.error());
        }
        // The step through int8_t keeps the sign: 0xFF is read as -1, not 255.
        out.v = static_cast<int64_t>(static_cast<int8_t>(*b));
        return out;
      }
      case Type::kI16:
      case Type::kI32:
      case Type::kI64: {
        auto i = ZigZag();
        if (!i) {
          return std::unexpected(i.error());
        }
        out.v = *i;
        return out;
      }
      case Type::kDouble: {
        if (in_.size() - pos_ < 8) {
          return base::Errorf("thrift: truncated double at byte %d", pos_);
        }
        uint64_t bits = 0;
        // Starts from the last byte so that the first one ends up lowest, mirroring
        // Writer::Double.
        for (int i = 7; i >= 0; --i) {
          bits = (bits << 8) | static_cast<uint8_t>(in_[pos_ + i]);
        }
        pos_ += 8;
        out.v = std::bit_cast<double>(bits);
        return out;
      }
      case Type::kBinary: {
        auto s = Binary();
        if (!s) {
          return std::unexpected(s.error());
        }
        out.v = std::move(*s);
        return out;
      }
      case Type::kList:
      case Type::kSet: {
        auto l = ReadList(depth);
        if (!l) {
          return std::unexpected(l.error());
        }
        out.v = std::move(*l);
        return out;
      }
      case Type::kStruct: {
        auto s = ReadStruct(depth);
        if (!s) {
          return std::unexpected(s.error());
        }
        out.v = std::move(*s);
        return out;
      }
      default:
        // The length of an unsupported type is not known here, so it cannot be skipped and the
        // whole read fails.
        return base::Errorf("thrift: unsupported type %d at byte %d", static_cast<int>(type), pos_);
    }
  }

  base::Result<List> ReadList(int depth) {
    // The arguments start at depth 0, so 64 nested containers are accepted and the next one fails.
    if (depth >= kMaxDepth) {
      return base::Errorf("thrift: nesting deeper than %d", kMaxDepth);
    }
    auto head = Byte();
    if (!head) {
      return std::unexpected(head.error());
    }
    uint64_t size = *head >> 4;
    if (size == 15) {
      auto n = Varint();
      if (!n) {
        return std::unexpected(n.error());
      }
      size = *n;
    }
    List l;
    l.Elem = static_cast<Type>(*head & 0x0f);
    // Every element takes at least one byte: a larger count cannot be honest.
    if (size > in_.size() - pos_) {
      return base::Errorf("thrift: list of %d elements exceeds the input at byte %d", size, pos_);
    }
    for (uint64_t i = 0; i < size; ++i) {
      base::Result<Value> v;
      // Read would consume nothing for a boolean, so the element's byte is taken here. Its type
      // stays that of the list header whatever the byte says; only the stored value tells true
      // from false.
      if (l.Elem == Type::kBoolTrue || l.Elem == Type::kBoolFalse) {
        auto b = Byte();
        if (!b) {
          return std::unexpected(b.error());
        }
        v = Value{l.Elem, *b == 1};
      } else {
        v = Read(l.Elem, depth + 1);
      }
      if (!v) {
        return std::unexpected(v.error());
      }
      l.Items.push_back(std::move(*v));
    }
    return l;
  }

  base::Result<Struct> ReadStruct(int depth) {
    if (depth >= kMaxDepth) {
      return base::Errorf("thrift: nesting deeper than %d", kMaxDepth);
    }
    Struct s;
    // Local to this call, so a nested struct does not disturb the ids of the one around it.
    int16_t last = 0;
    for (;;) {
      auto head = Byte();
      if (!head) {
        return std::unexpected(head.error());
      }
      if (*head == 0) {
        return s;
      }
      const auto type = static_cast<Type>(*head & 0x0f);
      const int delta = *head >> 4;
      int16_t id = 0;
      // After id 1, a difference of 2 means id 3; zero means that the id itself follows in zigzag
      // form.
      if (delta != 0) {
        id = static_cast<int16_t>(last + delta);
      } else {
        auto i = ZigZag();
        if (!i) {
          return std::unexpected(i.error());
        }
        id = static_cast<int16_t>(*i);
      }
      last = id;
      auto v = Read(type, depth + 1);
      if (!v) {
        return std::unexpected(v.error());
      }
      s.Fields.push_back(Field{id, std::move(*v)});
    }
  }

  size_t Pos() const { return pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Message> ReadMessage(std::string_view bytes) {
  Reader r(bytes);
  auto proto = r.Byte();
  if (!proto) {
    return std::unexpected(proto.error());
  }
  if (*proto != kProtocolID) {
    return base::Errorf("thrift: not a compact message (protocol id 0x%x)", *proto);
  }
  auto vt = r.Byte();
  if (!vt) {
    return std::unexpected(vt.error());
  }
  if ((*vt & 0x1f) != kVersion) {
    return base::Errorf("thrift: unsupported compact version %d", *vt & 0x1f);
  }
  Message m;
  m.Type = static_cast<MessageType>(*vt >> kTypeShift);
  auto seq = r.Varint();
  if (!seq) {
    return std::unexpected(seq.error());
  }
  // Undoes the unsigned cast in MessageBegin: 4294967295 becomes -1 again.
  m.SeqID = static_cast<int32_t>(*seq);
  auto name = r.Binary();
  if (!name) {
    return std::unexpected(name.error());
  }
  m.Name = std::move(*name);
  auto args = r.ReadStruct(0);
  if (!args) {
    return std::unexpected(args.error());
  }
  m.Args = std::move(*args);
  // The input has to hold exactly one message, so leftover bytes are an error.
  if (r.Pos() != bytes.size()) {
    return base::Errorf("thrift: %d bytes after the message", bytes.size() - r.Pos());
  }
  return m;
}

}  // namespace thrift::compact
