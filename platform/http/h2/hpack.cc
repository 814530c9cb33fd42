#include "platform/http/h2/hpack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace http::h2::hpack {

namespace {

// The table size both ends start with (RFC 9113 §6.5.2).
constexpr uint32_t kDefaultTableSize = 4096;

constexpr StaticEntry kStatic[kStaticTableSize + 1] = {
    {"", ""},
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// The first index of each name (entries of one name are neighbours).
constexpr uint8_t FirstOfName(size_t i) {
  while (i > 1 && kStatic[i - 1].name == kStatic[i].name) {
    i--;
  }
  return static_cast<uint8_t>(i);
}

inline char Lower(char c) { return static_cast<unsigned char>(c - 'A') < 26 ? c + 32 : c; }

bool EqualLowered(std::string_view lower, std::string_view any) {
  if (lower.size() != any.size()) {
    return false;
  }
  for (size_t i = 0; i < any.size(); i++) {
    if (lower[i] != Lower(any[i])) {
      return false;
    }
  }
  return true;
}

enum class Int { kOk, kMore, kBad };

Int DecodeInteger(const uint8_t*& p, const uint8_t* end, int prefixBits, uint32_t& v) {
  const uint32_t mask = (1u << prefixBits) - 1;
  uint64_t value = *p & mask;
  const uint8_t* q = p + 1;
  if (value == mask) {
    int shift = 0;
    while (true) {
      if (q == end) {
        return Int::kMore;
      }
      const uint8_t b = *q++;
      value += uint64_t(b & 0x7f) << shift;
      if (value > UINT32_MAX) {
        return Int::kBad;
      }
      if ((b & 0x80) == 0) {
        break;
      }
      shift += 7;
      if (shift > 28) {
        return Int::kBad;
      }
    }
  }
  v = static_cast<uint32_t>(value);
  p = q;
  return Int::kOk;
}

// A string literal (RFC 7541 §5.2): a view of the input, or of `scratch` once Huffman-decoded.
Int DecodeString(const uint8_t*& p, const uint8_t* end, std::string& scratch,
                 std::string_view& out) {
  if (p == end) {
    return Int::kMore;
  }
  const bool huffman = (*p & 0x80) != 0;
  const uint8_t* q = p;
  uint32_t len = 0;
  if (Int r = DecodeInteger(q, end, 7, len); r != Int::kOk) {
    return r;
  }
  if (static_cast<size_t>(end - q) < len) {
    return Int::kMore;
  }
  const std::string_view raw(reinterpret_cast<const char*>(q), len);
  if (huffman) {
    scratch.clear();
    if (!HuffmanDecode(raw, scratch)) {
      return Int::kBad;
    }
    out = scratch;
  } else {
    out = raw;
  }
  p = q + len;
  return Int::kOk;
}

// Worker-local buffers for Huffman-decoded names and values and for names lowered on their way
// into a table: a connection keeps none of them.
std::string& Scratch(int which) {
  thread_local std::string s[3];
  return s[which];
}

}  // namespace

const StaticEntry& StaticAt(size_t index) { return kStatic[index]; }

uint8_t StaticNameIndex(std::string_view name) {
  for (size_t i = 1; i <= kStaticTableSize; i++) {
    if (kStatic[i].name.size() == name.size() && kStatic[i].name == name) {
      return static_cast<uint8_t>(i);
    }
  }
  return 0;
}

char* EncodeInteger(char* p, uint32_t value, int prefixBits, uint8_t first) {
  const uint32_t mask = (1u << prefixBits) - 1;
  if (value < mask) {
    *p++ = static_cast<char>(first | value);
    return p;
  }
  *p++ = static_cast<char>(first | mask);
  value -= mask;
  while (value >= 0x80) {
    *p++ = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  return p;
}

// --- Table ---

void Table::EvictTo(size_t limit) {
  while (size_ > limit && slotsBegin_ < slotsEnd_) {
    const Slot& s = slots_[slotsBegin_++];
    size_ -= s.nameLen + s.valueLen + kEntryOverhead;
    bytesBegin_ = s.at + s.nameLen + s.valueLen;
  }
  if (slotsBegin_ == slotsEnd_) {
    slotsBegin_ = slotsEnd_ = 0;
    bytesBegin_ = bytesEnd_ = 0;
  }
}

void Table::SetMaxSize(size_t n) {
  maxSize_ = n;
  EvictTo(n);
}

char* Table::RoomForBytes(size_t n) {
  if (bytesCap_ - bytesEnd_ >= n) {
    return bytes_ + bytesEnd_;
  }
  const size_t live = bytesEnd_ - bytesBegin_;
  const size_t need = live + n;
  // Compacted in place while that leaves a quarter free (each move then pays for the bytes added
  // since the last), else moved to a block twice what it holds.
  if (bytesBegin_ > 0 && need <= bytesCap_ - bytesCap_ / 4) {
    std::memmove(bytes_, bytes_ + bytesBegin_, live);
  } else {
    const size_t cap = std::max<size_t>(need * 2, 64);
    auto* q = static_cast<char*>(std::malloc(cap));
    if (q == nullptr) {
      throw std::bad_alloc();
    }
    if (live > 0) {
      std::memcpy(q, bytes_ + bytesBegin_, live);
    }
    std::free(bytes_);
    bytes_ = q;
    bytesCap_ = cap;
  }
  for (size_t i = slotsBegin_; i < slotsEnd_; i++) {
    slots_[i].at -= static_cast<uint32_t>(bytesBegin_);
  }
  bytesEnd_ = live;
  bytesBegin_ = 0;
  return bytes_ + bytesEnd_;
}

Table::Slot* Table::RoomForSlot() {
  if (slotsEnd_ < slotsCap_) {
    return slots_ + slotsEnd_;
  }
  const size_t live = slotsEnd_ - slotsBegin_;
  if (slotsBegin_ > 0 && live + 1 <= slotsCap_ - slotsCap_ / 4) {
    std::memmove(slots_, slots_ + slotsBegin_, live * sizeof(Slot));
  } else {
    const size_t cap = std::max<size_t>((live + 1) * 2, 4);
    auto* q = static_cast<Slot*>(std::malloc(cap * sizeof(Slot)));
    if (q == nullptr) {
      throw std::bad_alloc();
    }
    if (live > 0) {
      std::memcpy(q, slots_ + slotsBegin_, live * sizeof(Slot));
    }
    std::free(slots_);
    slots_ = q;
    slotsCap_ = cap;
  }
  slotsEnd_ = live;
  slotsBegin_ = 0;
  return slots_ + slotsEnd_;
}

void Table::Add(std::string_view name, std::string_view value, uint8_t staticName) {
  const size_t entry = name.size() + value.size() + kEntryOverhead;
  if (entry > maxSize_) {
    EvictTo(0);
    return;
  }
  // A name taken from an entry of this table may be evicted or moved below (RFC 7541 §4.4).
  if (bytes_ != nullptr && name.data() >= bytes_ && name.data() < bytes_ + bytesCap_) {
    std::string& copy = Scratch(2);
    copy.assign(name);
    name = copy;
  }
  EvictTo(maxSize_ - entry);
  Slot* s = RoomForSlot();
  char* p = RoomForBytes(name.size() + value.size());
  std::memcpy(p, name.data(), name.size());
  std::memcpy(p + name.size(), value.data(), value.size());
  *s = {static_cast<uint32_t>(bytesEnd_), static_cast<uint32_t>(name.size()),
        static_cast<uint32_t>(value.size()), staticName};
  bytesEnd_ += name.size() + value.size();
  slotsEnd_++;
  size_ += entry;
}

void Table::Release() {
  std::free(bytes_);
  std::free(slots_);
  bytes_ = nullptr;
  slots_ = nullptr;
  bytesBegin_ = bytesEnd_ = bytesCap_ = 0;
  slotsBegin_ = slotsEnd_ = slotsCap_ = 0;
  size_ = 0;
}

void Table::ShrinkToFit() {
  const size_t live = bytesEnd_ - bytesBegin_;
  const size_t count = Count();
  if (count == 0) {
    Release();
    return;
  }
  if (live == bytesCap_ && count == slotsCap_) {
    return;
  }
  auto* b = static_cast<char*>(std::malloc(live == 0 ? 1 : live));
  auto* s = static_cast<Slot*>(std::malloc(count * sizeof(Slot)));
  if (b == nullptr || s == nullptr) {
    std::free(b);
    std::free(s);
    return;  // kept as it is
  }
  std::memcpy(b, bytes_ + bytesBegin_, live);
  std::memcpy(s, slots_ + slotsBegin_, count * sizeof(Slot));
  for (size_t i = 0; i < count; i++) {
    s[i].at -= static_cast<uint32_t>(bytesBegin_);
  }
  std::free(bytes_);
  std::free(slots_);
  bytes_ = b;
  slots_ = s;
  bytesCap_ = live == 0 ? 1 : live;
  slotsCap_ = count;
  bytesBegin_ = 0;
  bytesEnd_ = live;
  slotsBegin_ = 0;
  slotsEnd_ = count;
}

// --- Decoder ---

ptrdiff_t Decoder::Decode(std::string_view in, FieldSink& sink) {
  const auto* begin = reinterpret_cast<const uint8_t*>(in.data());
  const uint8_t* end = begin + in.size();
  const uint8_t* p = begin;
  while (p < end) {
    const uint8_t* start = p;
    const uint8_t b = *p;
    Int r;
    if (b & 0x80) {
      // Indexed field (§6.1).
      uint32_t index = 0;
      if ((r = DecodeInteger(p, end, 7, index)) != Int::kOk) {
        return r == Int::kMore ? start - begin : -1;
      }
      Field f{};
      if (index == 0) {
        return -1;
      }
      if (index <= kStaticTableSize) {
        f.name = kStatic[index].name;
        f.value = kStatic[index].value;
        f.staticName = FirstOfName(index);
      } else if (index - kStaticTableSize - 1 < table_.Count()) {
        const Table::Entry e = table_.At(index - kStaticTableSize - 1);
        f.name = e.name;
        f.value = e.value;
        f.staticName = e.staticName;
      } else {
        return -1;
      }
      sizeUpdateAllowed_ = false;
      if (!sink.OnField(f)) {
        return -1;
      }
      continue;
    }
    if ((b & 0xe0) == 0x20) {
      // Dynamic table size update (§6.3): only before the block's first field, within what
      // this side announced.
      uint32_t size = 0;
      if ((r = DecodeInteger(p, end, 5, size)) != Int::kOk) {
        return r == Int::kMore ? start - begin : -1;
      }
      if (!sizeUpdateAllowed_ || size > allowed_) {
        return -1;
      }
      table_.SetMaxSize(size);
      continue;
    }
    // Literal fields (§6.2): with incremental indexing (01), without (0000), never (0001).
    const bool indexed = (b & 0x40) != 0;
    uint32_t index = 0;
    if ((r = DecodeInteger(p, end, indexed ? 6 : 4, index)) != Int::kOk) {
      return r == Int::kMore ? start - begin : -1;
    }
    Field f{};
    f.neverIndexed = !indexed && (b & 0x10) != 0;
    if (index == 0) {
      if ((r = DecodeString(p, end, Scratch(0), f.name)) != Int::kOk) {
        return r == Int::kMore ? start - begin : -1;
      }
      f.staticName = 0;
    } else if (index <= kStaticTableSize) {
      f.name = kStatic[index].name;
      f.staticName = FirstOfName(index);
    } else if (index - kStaticTableSize - 1 < table_.Count()) {
      const Table::Entry e = table_.At(index - kStaticTableSize - 1);
      f.name = e.name;
      f.staticName = e.staticName;
    } else {
      return -1;
    }
    if ((r = DecodeString(p, end, Scratch(1), f.value)) != Int::kOk) {
      return r == Int::kMore ? start - begin : -1;
    }
    sizeUpdateAllowed_ = false;
    if (!sink.OnField(f)) {
      return -1;
    }
    if (indexed) {
      table_.Add(f.name, f.value, f.staticName);
    }
  }
  return p - begin;
}

// --- Encoder ---

Encoder::Encoder(uint32_t limit)
    : table_(std::min<uint32_t>(limit, kDefaultTableSize)),
      limit_(limit),
      target_(std::min<uint32_t>(limit, kDefaultTableSize)),
      pendingMin_(target_),
      pending_(target_ != kDefaultTableSize) {}

void Encoder::SetPeerMaxTableSize(uint32_t size) {
  const uint32_t t = std::min(size, limit_);
  if (t == target_) {
    return;
  }
  target_ = t;
  table_.SetMaxSize(t);
  pendingMin_ = std::min(pendingMin_, t);
  pending_ = true;
}

void Encoder::Drop() {
  if (table_.Count() == 0) {
    table_.Release();
    return;
  }
  table_.Release();
  pendingMin_ = 0;
  pending_ = true;
}

void Encoder::BeginBlock(OutBuffer& out) {
  if (!pending_) {
    return;
  }
  char* p = out.Reserve(12);
  if (pendingMin_ < target_) {
    p = EncodeInteger(p, pendingMin_, 5, 0x20);
  }
  p = EncodeInteger(p, target_, 5, 0x20);
  out.CommitTo(p);
  pending_ = false;
  pendingMin_ = target_;
}

void Encoder::Literal(OutBuffer& out, std::string_view s, bool lower) {
  if (lower && std::any_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c - 'A') < 26; })) {
    std::string& lowered = Scratch(2);
    lowered.resize(s.size());
    std::transform(s.begin(), s.end(), lowered.begin(), Lower);
    s = lowered;
  }
  if (huffman) {
    const size_t len = HuffmanEncodedLength(s);
    if (len < s.size()) {
      char* p = out.Reserve(6 + len);
      p = EncodeInteger(p, static_cast<uint32_t>(len), 7, 0x80);
      out.CommitTo(HuffmanEncode(s, p));
      return;
    }
  }
  char* p = out.Reserve(6 + s.size());
  p = EncodeInteger(p, static_cast<uint32_t>(s.size()), 7, 0);
  std::memcpy(p, s.data(), s.size());
  out.CommitTo(p + s.size());
}

void Encoder::Field(OutBuffer& out, std::string_view name, std::string_view value,
                    uint8_t staticName, Indexing indexing, bool lower) {
  uint32_t nameRef = staticName;
  if (indexing != Indexing::kNeverIndexed) {
    // A whole match: in the static table (only a few names there have values), then in ours.
    if (staticName != 0 && !kStatic[staticName].value.empty()) {
      for (size_t i = staticName;
           i <= kStaticTableSize && kStatic[i].name == kStatic[staticName].name; i++) {
        if (kStatic[i].value == value) {
          char* p = out.Reserve(6);
          out.CommitTo(EncodeInteger(p, static_cast<uint32_t>(i), 7, 0x80));
          return;
        }
      }
    }
    const size_t count = table_.Count();
    for (size_t i = 0; i < count; i++) {
      const Table::Entry e = table_.At(i);
      const bool sameName =
          staticName != 0
              ? e.staticName == staticName
              : e.staticName == 0 && (lower ? EqualLowered(e.name, name) : e.name == name);
      if (!sameName) {
        continue;
      }
      const uint32_t index = static_cast<uint32_t>(kStaticTableSize + 1 + i);
      if (e.value == value) {
        char* p = out.Reserve(6);
        out.CommitTo(EncodeInteger(p, index, 7, 0x80));
        return;
      }
      if (nameRef == 0) {
        nameRef = index;
      }
    }
  }
  const size_t entry = name.size() + value.size() + kEntryOverhead;
  const bool add = indexing == Indexing::kIndexed && entry <= table_.MaxSize();
  char* p = out.Reserve(6);
  if (add) {
    p = EncodeInteger(p, nameRef, 6, 0x40);
  } else {
    p = EncodeInteger(p, nameRef, 4, indexing == Indexing::kNeverIndexed ? 0x10 : 0x00);
  }
  out.CommitTo(p);
  if (nameRef == 0) {
    Literal(out, name, lower);
  }
  Literal(out, value, false);
  if (add) {
    if (staticName != 0) {
      table_.Add(kStatic[staticName].name, value, staticName);
    } else if (lower) {
      std::string& lowered = Scratch(2);
      lowered.resize(name.size());
      std::transform(name.begin(), name.end(), lowered.begin(), Lower);
      table_.Add(lowered, value, 0);
    } else {
      table_.Add(name, value, 0);
    }
  }
}

void Encoder::Status(OutBuffer& out, int status) {
  uint32_t index = 0;
  switch (status) {
    case 200:
      index = 8;
      break;
    case 204:
      index = 9;
      break;
    case 206:
      index = 10;
      break;
    case 304:
      index = 11;
      break;
    case 400:
      index = 12;
      break;
    case 404:
      index = 13;
      break;
    case 500:
      index = 14;
      break;
    default:
      break;
  }
  if (index != 0) {
    char* p = out.Reserve(1);
    out.CommitTo(EncodeInteger(p, index, 7, 0x80));
    return;
  }
  const char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                          static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
  Field(out, ":status", std::string_view(digits, 3), 8, Indexing::kIndexed);
}

}  // namespace http::h2::hpack
