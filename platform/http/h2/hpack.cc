/*
 * Compresses and expands HTTP/2 header blocks (HPACK, RFC 7541). Decoder and Encoder both keep a
 * Table, a first-in first-out list of recent fields whose slots describe text held in one shared
 * byte buffer. The Encoder's table has to change in step with the one the peer's decoder keeps,
 * since an index means a position in it: a lost or reordered block breaks the later ones.
 * BeginBlock therefore comes before a block's fields, to announce size changes, and a field enters
 * the table after its own bytes are written or read.
 */
#include "platform/http/h2/hpack.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace http::h2::hpack {

namespace {

// The table size both ends start with (RFC 9113 §6.5.2).
constexpr uint32_t kDefaultTableSize = 4096;

// A position here is the index on the wire, so the order is fixed. HPACK counts from one, and the
// blank entry 0 fills the unused place. Find and kFirstOfName rely on entries of one name being
// neighbours.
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
constexpr std::array<uint8_t, kStaticTableSize + 1> kFirstOfName = [] {
  std::array<uint8_t, kStaticTableSize + 1> t{};
  for (size_t i = 1; i <= kStaticTableSize; i++) {
    size_t j = i;
    // Walks back to the first neighbour of the same name: 8 to 14 are all \":status\" and map to
    // 8. The test j > 1 keeps the blank entry 0 out of the comparison.
    while (j > 1 && kStatic[j - 1].name == kStatic[j].name) {
      j--;
    }
    t[i] = static_cast<uint8_t>(j);
  }
  return t;
}();

// One comparison covers both ends of the range: 'A' to 'Z' give 0 to 25, while a character below
// 'A' wraps to a large unsigned value.
inline char Lower(char c) { return static_cast<unsigned char>(c - 'A') < 26 ? c + 32 : c; }

// Folds the second argument alone; the first must already be in lower case.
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

// kMore means that the input ended inside the item, so more bytes may complete it; kBad means that
// no further bytes can.
enum class Int { kOk, kMore, kBad };

Int DecodeLongInteger(const uint8_t*& p, const uint8_t* end, int prefixBits, uint32_t& v);

// (Most integers of a block fit their prefix: that case inline.)
inline Int DecodeInteger(const uint8_t*& p, const uint8_t* end, int prefixBits, uint32_t& v) {
  const uint32_t mask = (1u << prefixBits) - 1;
  // A prefix of all ones announces continuation bytes; a smaller one is the value itself. The
  // first byte is read unchecked, so callers make sure that p < end.
  if ((*p & mask) != mask) {
    v = *p++ & mask;
    return Int::kOk;
  }
  return DecodeLongInteger(p, end, prefixBits, v);
}

// Adds groups of seven bits, lowest first, to the full prefix. With a 5-bit prefix, 1f 9a 0a gives
// 31 + 26 + (10 << 7) = 1337. `p` and `v` change on success alone, so after kMore the caller can
// start again from the same byte.
Int DecodeLongInteger(const uint8_t*& p, const uint8_t* end, int prefixBits, uint32_t& v) {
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
      // The sum is kept in 64 bits so that a value beyond 32 bits is seen here, before the cast
      // below would cut it.
      if (value > UINT32_MAX) {
        return Int::kBad;
      }
      if ((b & 0x80) == 0) {
        break;
      }
      shift += 7;
      // Allows five continuation bytes, with shifts 0 to 28. This also bounds an encoding padded
      // with zero groups, which the size test above would let run on.
      if (shift > 28) {
        return Int::kBad;
      }
    }
  }
  v = static_cast<uint32_t>(value);
  p = q;
  return Int::kOk;
}

// A string literal (RFC 7541 §5.2): its bytes as they came, and whether they are Huffman-coded.
Int DecodeRaw(const uint8_t*& p, const uint8_t* end, std::string_view& raw, bool& huffman) {
  if (p == end) {
    return Int::kMore;
  }
  huffman = (*p & 0x80) != 0;
  // Works on a copy of the cursor, so that `p` stays at the string's start unless the whole string
  // is there.
  const uint8_t* q = p;
  uint32_t len = 0;
  if (Int r = DecodeInteger(q, end, 7, len); r != Int::kOk) {
    return r;
  }
  if (static_cast<size_t>(end - q) < len) {
    return Int::kMore;
  }
  // The view points into the input and is still coded if `huffman` is set; it lasts as long as the
  // input does.
  raw = std::string_view(reinterpret_cast<const char*>(q), len);
  p = q + len;
  return Int::kOk;
}

}  // namespace

// The index is not checked: it must be at most kStaticTableSize.
const StaticEntry& StaticAt(size_t index) { return kStatic[index]; }

// Scanning upwards yields the first index of a name, the same number that kFirstOfName gives, and
// 0 for a name not in the table. The comparison is exact, so the name must be in lower case.
uint8_t StaticNameIndex(std::string_view name) {
  for (size_t i = 1; i <= kStaticTableSize; i++) {
    if (kStatic[i].name.size() == name.size() && kStatic[i].name == name) {
      return static_cast<uint8_t>(i);
    }
  }
  return 0;
}

// `first` carries the pattern bits above the prefix. With 7 bits, 300 becomes 127 in the prefix,
// then 173 (45 with the continuation bit) and 1: 127 + 45 + 128. A value equal to the mask still
// needs a following zero byte. At most six bytes are written, which the reservations below count
// on.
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
  // The oldest entry is at slotsBegin_. Texts lie in the buffer in the order they were added, so
  // dropping an entry just moves the start of the live bytes past its end.
  while (size_ > limit && slotsBegin_ < slotsEnd_) {
    const Slot& s = slots_[slotsBegin_++];
    size_ -= s.nameLen + s.valueLen + kEntryOverhead;
    bytesBegin_ = s.at + s.nameLen + s.valueLen;
  }
  // An empty table goes back to the front of both buffers, so that the next entry needs no
  // compaction.
  if (slotsBegin_ == slotsEnd_) {
    slotsBegin_ = slotsEnd_ = 0;
    bytesBegin_ = bytesEnd_ = 0;
  }
}

void Table::SetMaxSize(size_t n) {
  maxSize_ = n;
  EvictTo(n);
}

// Returns where the next text goes without claiming it; Add moves bytesEnd_. The live bytes may
// move, which invalidates views into the table.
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
  // Slots hold offsets, not pointers, so a move means subtracting the old start from each live
  // one. This has to happen before bytesBegin_ is cleared.
  for (size_t i = slotsBegin_; i < slotsEnd_; i++) {
    slots_[i].at -= static_cast<uint32_t>(bytesBegin_);
  }
  bytesEnd_ = live;
  bytesBegin_ = 0;
  return bytes_ + bytesEnd_;
}

// Same scheme as RoomForBytes, for the slot array. The slots' contents need no correction, as
// their offsets refer to the byte buffer.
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

void Table::Add(std::string_view name, std::string_view value, uint8_t staticName, bool lower,
                uint8_t marks) {
  const size_t entry = name.size() + value.size() + kEntryOverhead;
  // An entry larger than the whole table is no error: it empties the table and is not stored (RFC
  // 7541 §4.4), and the peer does the same.
  if (entry > maxSize_) {
    EvictTo(0);
    return;
  }
  // A name taken from an entry of this table may be evicted or moved below (RFC 7541 §4.4).
  char local[128];
  std::string copy;
  // Only the name is checked for pointing into this buffer, so `value` must not come from this
  // table.
  if (bytes_ != nullptr && name.data() >= bytes_ && name.data() < bytes_ + bytesCap_) {
    if (name.size() <= sizeof local) {
      std::memcpy(local, name.data(), name.size());
      name = std::string_view(local, name.size());
    } else {
      copy.assign(name);
      name = copy;
    }
  }
  // Evicts before asking for room, so that dead bytes can be reused. The subtraction cannot wrap,
  // because larger entries returned above.
  EvictTo(maxSize_ - entry);
  // Both rooms are obtained before the counters change: if an allocation throws, the new entry is
  // simply absent. RoomForBytes leaves the slot array alone, so `s` stays valid.
  Slot* s = RoomForSlot();
  char* p = RoomForBytes(name.size() + value.size());
  if (lower) {
    std::transform(name.begin(), name.end(), p, Lower);
  } else if (!name.empty()) {
    std::memcpy(p, name.data(), name.size());
  }
  if (!value.empty()) {
    std::memcpy(p + name.size(), value.data(), value.size());
  }
  *s = {static_cast<uint32_t>(bytesEnd_), static_cast<uint32_t>(name.size()),
        static_cast<uint32_t>(value.size()), staticName, marks};
  bytesEnd_ += name.size() + value.size();
  slotsEnd_++;
  size_ += entry;
  // Counts additions over the table's life and is not lowered by eviction or Release; the Encoder
  // works out an entry's current position from it.
  added_++;
}

// Keeps maxSize_ and added_, so the table can be filled again: with zero capacities the next Add
// allocates anew.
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
  // Asks for one byte when the entries hold no text, as malloc(0) may return null and would look
  // like a failure.
  auto* b = static_cast<char*>(std::malloc(live == 0 ? 1 : live));
  auto* s = static_cast<Slot*>(std::malloc(count * sizeof(Slot)));
  if (b == nullptr || s == nullptr) {
    std::free(b);
    std::free(s);
    return;  // kept as it is
  }
  if (live > 0) {
    std::memcpy(b, bytes_ + bytesBegin_, live);
  }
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
  // Returns the number of bytes consumed, or -1 for a coding error or a refusal by the sink. A
  // field cut off by the end of input is not consumed: if it starts at byte 7 of 10, the result is
  // 7, and the caller must offer it again from there with more bytes.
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
        // Gives the first index of the name, so that one number stands for it: \":method\" is 2
        // for both GET and POST.
        f.staticName = kFirstOfName[index];
        f.staticValue = true;
        sizeUpdateAllowed_ = false;
        if (!sink.OnField(f)) {
          return -1;
        }
        continue;
      }
      // Indexes beyond the static table count back from the newest entry: kStaticTableSize + 1 is
      // entry 0, the latest added.
      const size_t i = index - kStaticTableSize - 1;
      if (i >= table_.Count()) {
        return -1;
      }
      const Table::Entry e = table_.At(i);
      f.name = e.name;
      f.value = e.value;
      f.staticName = e.staticName;
      f.entry = true;
      f.marks = e.marks;
      sizeUpdateAllowed_ = false;
      if (!sink.OnField(f)) {
        return -1;
      }
      // Marks changed by the sink are stored with the entry and handed out at the next reference
      // to it, so work done once on a repeated field can be remembered.
      if (f.marks != e.marks) {
        table_.SetMarks(i, f.marks);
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
      // Several updates in a row pass, since this branch leaves the flag set; the first field
      // clears it.
      if (!sizeUpdateAllowed_ || size > allowed_) {
        return -1;
      }
      table_.SetMaxSize(size);
      continue;
    }
    // Literal fields (§6.2): with incremental indexing (01), without (0000), never (0001).
    const bool indexed = (b & 0x40) != 0;
    uint32_t index = 0;
    // The index takes six bits after the pattern 01 and four otherwise. For example 0x44 is 01
    // 000100: index 4, the name \":path\", with a literal value to follow and the field to be
    // added.
    if ((r = DecodeInteger(p, end, indexed ? 6 : 4, index)) != Int::kOk) {
      return r == Int::kMore ? start - begin : -1;
    }
    Field f{};
    f.neverIndexed = !indexed && (b & 0x10) != 0;
    bool nameCoded = false;
    if (index == 0) {
      if ((r = DecodeRaw(p, end, f.name, nameCoded)) != Int::kOk) {
        return r == Int::kMore ? start - begin : -1;
      }
      f.staticName = 0;
    } else if (index <= kStaticTableSize) {
      f.name = kStatic[index].name;
      f.staticName = kFirstOfName[index];
    } else if (index - kStaticTableSize - 1 < table_.Count()) {
      const Table::Entry e = table_.At(index - kStaticTableSize - 1);
      f.name = e.name;
      f.staticName = e.staticName;
    } else {
      return -1;
    }
    bool valueCoded = false;
    // Up to here neither the table nor the sink has been touched, so a cut field can be read again
    // from its start.
    if ((r = DecodeRaw(p, end, f.value, valueCoded)) != Int::kOk) {
      return r == Int::kMore ? start - begin : -1;
    }
    // Both strings are whole: the coded ones are decoded, the name first.
    size_t used = 0;
    if (nameCoded) {
      char* at = Scratch(0, HuffmanDecodedMax(f.name.size()));
      char* stop = HuffmanDecode(f.name, at);
      if (stop == nullptr) {
        return -1;
      }
      used = static_cast<size_t>(stop - at);
      f.name = std::string_view(at, used);
    }
    if (valueCoded) {
      // The value goes behind the decoded name, as both must be readable when the sink is called.
      // Growing the scratch may move it, hence the new view of the name below.
      char* at = Scratch(used, HuffmanDecodedMax(f.value.size()));
      char* stop = HuffmanDecode(f.value, at);
      if (stop == nullptr) {
        return -1;
      }
      f.value = std::string_view(at, static_cast<size_t>(stop - at));
      if (nameCoded) {
        f.name = std::string_view(scratch_, used);  // (the scratch may have moved)
      }
    }
    sizeUpdateAllowed_ = false;
    f.entry = indexed;
    if (!sink.OnField(f)) {
      return -1;
    }
    if (indexed) {
      // Added after the sink has run, so that the marks it set are stored too. The name may be a
      // view into this very table; Add copies it before evicting.
      table_.Add(f.name, f.value, f.staticName, false, f.marks);
    }
  }
  return p - begin;
}

char* Decoder::Scratch(size_t at, size_t n) {
  // The second test catches the unsigned wrap of the first: with `at` beyond the capacity, the
  // difference would look like plenty of room.
  if (scratchCap_ - at < n || scratchCap_ < at) {
    const size_t cap = std::max<size_t>(std::max<size_t>(at + n, 2 * size_t(scratchCap_)), 64);
    // realloc keeps the bytes before `at`, where a decoded name may already be.
    auto* q = static_cast<char*>(std::realloc(scratch_, cap));
    if (q == nullptr) {
      throw std::bad_alloc();
    }
    scratch_ = q;
    scratchCap_ = static_cast<uint32_t>(cap);
  }
  return scratch_ + at;
}

// --- Encoder ---

Encoder::Encoder(uint32_t limit)
    : table_(std::min<uint32_t>(limit, kDefaultTableSize)),
      limit_(limit),
      target_(limit == 0 ? kDefaultTableSize : std::min<uint32_t>(limit, kDefaultTableSize)),
      pendingMin_(target_),
      pending_(target_ != kDefaultTableSize) {}

// Takes the peer's setting, capped by our own limit, and leaves the announcement to the next
// BeginBlock. pendingMin_ holds the lowest size since the last block, because the peer must evict
// as we did: going from 4096 to 1000 and then 2000 is sent as 1000, 2000.
void Encoder::SetPeerMaxTableSize(uint32_t size) {
  if (limit_ == 0) {
    // No table of ours: the decoder's only has to shrink when its setting goes below it.
    if (size < target_) {
      target_ = size;
      pendingMin_ = std::min(pendingMin_, size);
      pending_ = true;
    }
    return;
  }
  const uint32_t t = std::min(size, limit_);
  if (t == target_) {
    return;
  }
  target_ = t;
  table_.SetMaxSize(t);
  pendingMin_ = std::min(pendingMin_, t);
  pending_ = true;
}

// Frees the memory between blocks. The peer still holds the dropped entries, so a size of 0 is
// made pending ahead of the real one, which empties its table as well. If our table was already
// empty, both sides agree and nothing is sent.
void Encoder::Drop() {
  std::free(newest_);
  newest_ = nullptr;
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
  // Room for two integers of up to six bytes. After Drop with a target of 4096 they are 20, then
  // 3f e1 1f.
  char* p = out.Reserve(12);
  if (pendingMin_ < target_) {
    p = EncodeInteger(p, pendingMin_, 5, 0x20);
  }
  p = EncodeInteger(p, target_, 5, 0x20);
  out.CommitTo(p);
  pending_ = false;
  pendingMin_ = target_;
}

namespace {

// A string literal without Huffman coding, at `p` (room for 5 + s.size() bytes).
inline char* PutRaw(char* p, std::string_view s, bool lower) {
  // Lowering changes no lengths, so the size can be written before the text is converted.
  p = EncodeInteger(p, static_cast<uint32_t>(s.size()), 7, 0);
  if (lower) {
    std::transform(s.begin(), s.end(), p, Lower);
  } else if (!s.empty()) {
    std::memcpy(p, s.data(), s.size());
  }
  return p + s.size();
}

inline char* PutIndex(char* p, uint32_t index) {
  // The common case in one byte: index 2 is 0x82, \":method: GET\". From 127 on, the prefix is
  // full and continuation bytes are needed.
  if (index < 0x7f) {
    *p++ = static_cast<char>(0x80 | index);
    return p;
  }
  return EncodeInteger(p, index, 7, 0x80);
}

}  // namespace

void Encoder::Literal(OutBuffer& out, std::string_view s, bool lower) {
  // The lowered copy outlives the Huffman attempt: a name that Huffman coding does not shorten
  // is written raw from it.
  char local[256];
  std::string heap;
  if (huffman) {
    // Copies only when there is a capital to lower. It must happen before the length is computed,
    // since the two cases of a letter have different Huffman codes.
    if (lower && std::any_of(s.begin(), s.end(),
                             [](char c) { return static_cast<unsigned char>(c - 'A') < 26; })) {
      char* to = local;
      if (s.size() > sizeof local) {
        heap.resize(s.size());
        to = heap.data();
      }
      std::transform(s.begin(), s.end(), to, Lower);
      s = std::string_view(to, s.size());
    }
    const size_t len = HuffmanEncodedLength(s);
    // Coded only when strictly shorter; on a tie the raw form is as small and spares the peer the
    // decoding.
    if (len < s.size()) {
      char* p = out.Reserve(6 + len);
      p = EncodeInteger(p, static_cast<uint32_t>(len), 7, 0x80);
      out.CommitTo(HuffmanEncode(s, p));
      return;
    }
  }
  out.CommitTo(PutRaw(out.Reserve(6 + s.size()), s, lower));
}

// Returns the index of an entry equal in name and value, or 0. In that case nameRef, if it came in
// as 0, may have been set to the newest entry with the same name, so that the name need not be
// spelled out.
uint32_t Encoder::Find(std::string_view name, std::string_view value, uint8_t staticName,
                       bool lower, uint32_t& nameRef) const {
  const size_t count = table_.Count();
  // The newest entry of a static name first: most fields of an answer are the same as in the
  // last one, and are found at once.
  if (staticName != 0 && newest_ != nullptr && newest_[staticName] != 0) {
    // newest_ holds the addition count right after that entry went in. With 10 additions now and 8
    // noted, two entries are newer and it is entry 2. A result of `count` or more means that it
    // has been evicted.
    const size_t i = static_cast<uint32_t>(table_.Added()) - newest_[staticName];
    if (i < count && table_.ValueIs(i, value)) {
      return static_cast<uint32_t>(kStaticTableSize + 1 + i);
    }
  }
  // A whole match in the static table (only a few names there have values), then in ours.
  if (staticName != 0 && !kStatic[staticName].value.empty()) {
    for (size_t i = staticName;
         i <= kStaticTableSize && kStatic[i].name == kStatic[staticName].name; i++) {
      if (kStatic[i].value == value) {
        return static_cast<uint32_t>(i);
      }
    }
  }
  for (size_t i = 0; i < count; i++) {
    const Table::Entry e = table_.At(i);
    // A static name is compared by number, which requires staticName to be the name's first index.
    // Other names are compared as text; stored ones are already lowered, so just the caller's
    // needs folding.
    const bool sameName = staticName != 0 ? e.staticName == staticName
                                          : e.staticName == 0 && (lower ? EqualLowered(e.name, name)
                                                                        : e.name == name);
    if (!sameName) {
      continue;
    }
    const auto index = static_cast<uint32_t>(kStaticTableSize + 1 + i);
    if (e.value == value) {
      return index;
    }
    if (nameRef == 0) {
      nameRef = index;
    }
  }
  return 0;
}

void Encoder::AnyField(OutBuffer& out, std::string_view name, std::string_view value,
                       uint8_t staticName, Indexing indexing, bool lower) {
  uint32_t nameRef = staticName;
  // Only a field that would be indexed looks for its entry: the others were never added.
  if (indexing == Indexing::kIndexed) {
    if (const uint32_t index = Find(name, value, staticName, lower, nameRef); index != 0) {
      out.CommitTo(PutIndex(out.Reserve(6), index));
      return;
    }
  }
  const size_t entry = name.size() + value.size() + kEntryOverhead;
  // A field too large for the table is sent without indexing, because adding it would evict
  // everything on both sides for nothing.
  const bool add = indexing == Indexing::kIndexed && entry <= table_.MaxSize();
  if (!huffman) {
    // One reservation for the whole field.
    char* p = out.Reserve(18 + name.size() + value.size());
    // The 18 extra bytes are three integers of up to six bytes: the index and the two string
    // lengths. A nameRef of 0 tells the decoder that a literal name comes before the value.
    p = add ? EncodeInteger(p, nameRef, 6, 0x40)
            : EncodeInteger(p, nameRef, 4, indexing == Indexing::kNeverIndexed ? 0x10 : 0x00);
    if (nameRef == 0) {
      p = PutRaw(p, name, lower);
    }
    out.CommitTo(PutRaw(p, value, false));
  } else {
    char* p = out.Reserve(6);
    p = add ? EncodeInteger(p, nameRef, 6, 0x40)
            : EncodeInteger(p, nameRef, 4, indexing == Indexing::kNeverIndexed ? 0x10 : 0x00);
    out.CommitTo(p);
    if (nameRef == 0) {
      Literal(out, name, lower);
    }
    Literal(out, value, false);
  }
  // The table changes after the bytes are written, as nameRef counts positions before the
  // addition; the decoder also resolves the index first and adds afterwards.
  if (!add) {
    return;
  }
  if (staticName == 0) {
    table_.Add(name, value, 0, lower);
    return;
  }
  // Stores the static table's spelling, which is in lower case already, whatever case the caller
  // used.
  table_.Add(kStatic[staticName].name, value, staticName);
  if (newest_ == nullptr) {
    newest_ = static_cast<uint32_t*>(std::calloc(kStaticTableSize + 1, sizeof(uint32_t)));
  }
  // The array only speeds up Find, so a failed allocation is tolerated: lookups then scan the
  // table. Zeros from calloc mean that no entry is noted.
  if (newest_ != nullptr) {
    newest_[staticName] = static_cast<uint32_t>(table_.Added());
  }
}

// Codes with a static entry take one byte, as 200 gives 0x88. Others are sent as three digits, so
// `status` must lie between 100 and 999.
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
    *out.Reserve(1) = static_cast<char>(0x80 | index);
    out.Commit(1);
    return;
  }
  const char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                          static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
  // 8 is the first \":status\" entry and serves as the name. The field is indexed, so that
  // repeating the code can be sent as a reference to the table.
  Field(out, ":status", std::string_view(digits, 3), 8, Indexing::kIndexed);
}

}  // namespace http::h2::hpack
