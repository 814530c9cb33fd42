/*
 * Encodes values as MessagePack bytes and decodes such bytes into a tree of Value. The writing
 * side appends to one string, choosing for each value between a form packed into the type byte and
 * a tag followed by big-endian bytes from Big. On the reading side, Read starts a Reader at depth
 * 0, and Next consumes one type byte and dispatches on it; containers call Next again for their
 * elements, so one position moves forward through the input. The first error travels back up that
 * recursion and ends the read.
 */
#include "platform/msgpack/msgpack.h"

#include <bit>

#include "platform/base/fmt.h"

namespace qvmsgpack {

// Appends the tag, then the low `bytes` bytes of `v`, most significant first: Big(0xcd, 256, 2)
// gives cd 01 00. Anything above that width is dropped, so the width has to hold the value.
void Writer::Big(uint8_t tag, uint64_t v, int bytes) {
  out_ += static_cast<char>(tag);
  for (int i = bytes - 1; i >= 0; --i) {
    out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

void Writer::Nil() { out_ += static_cast<char>(0xc0); }

void Writer::Bool(bool v) { out_ += static_cast<char>(v ? 0xc3 : 0xc2); }

void Writer::Uint(uint64_t v) {
  if (v < 0x80) {
    out_ += static_cast<char>(v);
  } else if (v <= 0xff) {
    Big(0xcc, v, 1);
  } else if (v <= 0xffff) {
    Big(0xcd, v, 2);
  } else if (v <= 0xffffffff) {
    Big(0xce, v, 4);
  } else {
    Big(0xcf, v, 8);
  }
}

void Writer::Int(int64_t v) {
  // Non-negative values take the unsigned forms, which reach further in the same width: 128 is cc
  // 80, where a signed form would need two bytes after its tag.
  if (v >= 0) {
    Uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // From -32 to -1 the two's complement byte is the type byte itself: -32 is e0 and -1 is ff.
    out_ += static_cast<char>(static_cast<int8_t>(v));
  } else if (v >= INT8_MIN) {
    Big(0xd0, static_cast<uint8_t>(v), 1);
  } else if (v >= INT16_MIN) {
    Big(0xd1, static_cast<uint16_t>(v), 2);
  } else if (v >= INT32_MIN) {
    Big(0xd2, static_cast<uint32_t>(v), 4);
  } else {
    Big(0xd3, static_cast<uint64_t>(v), 8);
  }
}

void Writer::Double(double v) { Big(0xcb, std::bit_cast<uint64_t>(v), 8); }

void Writer::String(std::string_view v) {
  const size_t n = v.size();
  if (n < 32) {
    // The low five bits carry the length, so "ab" starts with a2.
    out_ += static_cast<char>(0xa0 | n);
  } else if (n <= 0xff) {
    Big(0xd9, n, 1);
  } else if (n <= 0xffff) {
    Big(0xda, n, 2);
  } else {
    Big(0xdb, n, 4);
  }
  out_ += v;
}

void Writer::ArrayHeader(uint32_t size) {
  if (size < 16) {
    out_ += static_cast<char>(0x90 | size);
  } else if (size <= 0xffff) {
    Big(0xdc, size, 2);
  } else {
    Big(0xdd, size, 4);
  }
}

void Writer::MapHeader(uint32_t size) {
  if (size < 16) {
    out_ += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    Big(0xde, size, 2);
  } else {
    Big(0xdf, size, 4);
  }
}

const std::string& Value::String() const {
  // The result is a reference, so the fallback has to outlive the call; hence the static.
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : empty;
}
int64_t Value::Int() const {
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    return *i;
  }
  if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
    return static_cast<int64_t>(*u);
  }
  return 0;
}
// Both casts keep the 64 bits: a stored UINT64_MAX passes through Int as -1 and comes out
// unchanged, and a stored int64 of -1 also reads as UINT64_MAX.
uint64_t Value::Uint() const { return static_cast<uint64_t>(Int()); }
double Value::Double() const {
  const double* d = std::get_if<double>(&v);
  return d != nullptr ? *d : 0;
}
const Array& Value::AsArray() const {
  static const Array empty;
  const Array* a = std::get_if<Array>(&v);
  return a != nullptr ? *a : empty;
}
const Map& Value::AsMap() const {
  static const Map empty;
  const Map* m = std::get_if<Map>(&v);
  return m != nullptr ? *m : empty;
}
const Value* Value::Get(std::string_view key) const {
  // A linear search in the order read: the first of duplicate keys wins, and keys that hold no
  // string are skipped. A value that is no map has no entries here and so gives null. The pointer
  // refers into this value and lasts only as long as its map is unchanged.
  for (const auto& [k, val] : AsMap()) {
    if (const std::string* s = std::get_if<std::string>(&k.v); s != nullptr && *s == key) {
      return &val;
    }
  }
  return nullptr;
}

namespace {

constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  base::Result<uint64_t> BigEndian(int bytes) {
    // `pos_` never passes the end, so this subtraction cannot wrap, whereas adding a length from
    // the input to the position might.
    if (in_.size() - pos_ < static_cast<size_t>(bytes)) {
      return base::Errorf("msgpack: unexpected end at byte %d", pos_);
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
    }
    return v;
  }

  base::Result<Value> Bytes(uint64_t n, bool binary) {
    // Needed before substr, which would quietly return a shorter string when the input ends early.
    if (n > in_.size() - pos_) {
      return base::Errorf("msgpack: %d bytes exceed the input at byte %d", n, pos_);
    }
    Value out;
    out.v = std::string(in_.substr(pos_, n));
    out.binary = binary;
    pos_ += n;
    return out;
  }

  base::Result<Value> Container(uint64_t n, bool map, int depth) {
    // The outermost container has depth 0, so 64 nested containers are accepted and the 65th is
    // refused, even when empty. This bounds the recursion between Next and Container, and with it
    // the stack.
    if (depth >= kMaxDepth) {
      return base::Errorf("msgpack: nesting deeper than %d", kMaxDepth);
    }
    // Every element takes at least one byte: a larger count cannot be honest.
    if (n > in_.size() - pos_) {
      return base::Errorf("msgpack: %d elements exceed the input at byte %d", n, pos_);
    }
    Value out;
    if (!map) {
      Array a;
      // Reserving is bounded by the check above: dd ff ff ff ff 00 claims over four billion
      // elements with one byte left and is refused before any allocation.
      a.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        auto e = Next(depth + 1);
        if (!e) {
          return e;
        }
        a.push_back(std::move(*e));
      }
      out.v = std::move(a);
      return out;
    }
    Map m;
    m.reserve(n);
    // Here `n` counts pairs, so the check above is only a lower bound: 81 01 passes it, then fails
    // when Next looks for the value.
    for (uint64_t i = 0; i < n; ++i) {
      auto k = Next(depth + 1);
      if (!k) {
        return k;
      }
      auto val = Next(depth + 1);
      if (!val) {
        return val;
      }
      m.emplace_back(std::move(*k), std::move(*val));
    }
    out.v = std::move(m);
    return out;
  }

  base::Result<Value> Sized(int lengthBytes, std::string_view kind, int depth) {
    auto n = BigEndian(lengthBytes);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (kind == "str") {
      return Bytes(*n, false);
    }
    if (kind == "bin") {
      return Bytes(*n, true);
    }
    return Container(*n, kind == "map", depth);
  }

  base::Result<Value> Number(uint8_t tag) {
    Value out;
    // Both integer tag ranges run through these widths in order, so the distance from the first
    // tag is the index: cd is 1 past cc and reads two bytes.
    const int widths[] = {1, 2, 4, 8};
    if (tag >= 0xcc && tag <= 0xcf) {
      auto u = BigEndian(widths[tag - 0xcc]);
      if (!u) {
        return std::unexpected(u.error());
      }
      // Stored signed whenever it fits, so that 05 and cc 05 decode to the same alternative of the
      // variant.
      if (*u <= static_cast<uint64_t>(INT64_MAX)) {
        out.v = static_cast<int64_t>(*u);
      } else {
        out.v = *u;
      }
      return out;
    }
    if (tag >= 0xd0 && tag <= 0xd3) {
      const int w = widths[tag - 0xd0];
      auto u = BigEndian(w);
      if (!u) {
        return std::unexpected(u.error());
      }
      // Sign-extend from the width read.
      const int shift = 64 - 8 * w;
      // For d0 df the shift is 56: df moves to the top byte, and the arithmetic shift back fills
      // with its sign bit, giving -33. At eight bytes the shift is 0.
      out.v = static_cast<int64_t>(*u << shift) >> shift;
      return out;
    }
    auto bits = BigEndian(tag == 0xca ? 4 : 8);
    if (!bits) {
      return std::unexpected(bits.error());
    }
    out.v = tag == 0xca ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(*bits)))
                        : std::bit_cast<double>(*bits);
    return out;
  }

  // Decodes the value at the current position and leaves the position just after it. Type bytes
  // that carry a small value or length in themselves are handled by range first; the switch takes
  // the rest. `depth` matters only to containers.
  base::Result<Value> Next(int depth) {
    if (pos_ >= in_.size()) {
      return base::Errorf("msgpack: unexpected end at byte %d", pos_);
    }
    const auto tag = static_cast<uint8_t>(in_[pos_++]);
    Value out;
    if (tag < 0x80) {
      out.v = static_cast<int64_t>(tag);
      return out;
    }
    if (tag >= 0xe0) {
      // The step through int8_t brings the sign: ff becomes -1, where a direct cast would give
      // 255.
      out.v = static_cast<int64_t>(static_cast<int8_t>(tag));
      return out;
    }
    if (tag >= 0xa0 && tag <= 0xbf) {
      return Bytes(tag & 0x1f, false);
    }
    if (tag >= 0x80 && tag <= 0x8f) {
      return Container(tag & 0x0f, true, depth);
    }
    if (tag >= 0x90 && tag <= 0x9f) {
      return Container(tag & 0x0f, false, depth);
    }
    switch (tag) {
      case 0xc0:
        return out;
      case 0xc2:
      case 0xc3:
        out.v = tag == 0xc3;
        return out;
      case 0xc4:
        return Sized(1, "bin", depth);
      case 0xc5:
        return Sized(2, "bin", depth);
      case 0xc6:
        return Sized(4, "bin", depth);
      case 0xd9:
        return Sized(1, "str", depth);
      case 0xda:
        return Sized(2, "str", depth);
      case 0xdb:
        return Sized(4, "str", depth);
      case 0xdc:
        return Sized(2, "array", depth);
      case 0xdd:
        return Sized(4, "array", depth);
      case 0xde:
        return Sized(2, "map", depth);
      case 0xdf:
        return Sized(4, "map", depth);
      case 0xca:
      case 0xcb:
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3:
        return Number(tag);
      default:
        // Extension types and the unassigned c1 end here. The type byte is already consumed, so
        // its own offset is one back.
        return base::Errorf("msgpack: unsupported type byte 0x%x at byte %d", tag, pos_ - 1);
    }
  }

  size_t Pos() const { return pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Value> Read(std::string_view bytes) {
  Reader r(bytes);
  auto v = r.Next(0);
  // Checked only after a successful decode, so that a decoding error is returned as it is.
  if (v && r.Pos() != bytes.size()) {
    return base::Errorf("msgpack: %d bytes after the value", bytes.size() - r.Pos());
  }
  return v;
}

}  // namespace qvmsgpack
