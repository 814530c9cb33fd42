// HPACK (RFC 7541): the header compression of HTTP/2. The decoder reads the client's header
// blocks into fields, keeping the dynamic table the client's encoder drives in memory sized to
// its entries; the encoder writes a server's answer heads with the static table's indices and a
// small dynamic table of its own that it can drop while the connection is idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/h2/out_buffer.h"

namespace http::h2::hpack {

// RFC 7541 §4.1: an entry's size is its name and value plus this.
inline constexpr size_t kEntryOverhead = 32;

// --- Huffman coding (RFC 7541 §5.2 and Appendix B) ---
size_t HuffmanEncodedLength(std::string_view s);
// Writes the code of `s` (HuffmanEncodedLength(s) bytes) at `out`; returns the end.
char* HuffmanEncode(std::string_view s, char* out);
// The most bytes `n` coded bytes decode to (the shortest code has 5 bits).
inline size_t HuffmanDecodedMax(size_t n) { return n * 8 / 5 + 1; }
// Writes the decoded bytes of `in` at `out` (room for HuffmanDecodedMax(in.size())); returns the
// end, or null when `in` is not a valid code (the EOS symbol, or padding that is longer than 7
// bits or not the EOS code's first bits).
char* HuffmanDecode(std::string_view in, char* out);
// The same, appended to `out`.
bool HuffmanDecode(std::string_view in, std::string& out);

// --- The static table (RFC 7541 Appendix A): indices 1..61 ---
struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
inline constexpr size_t kStaticTableSize = 61;
const StaticEntry& StaticAt(size_t index);  // 1 <= index <= kStaticTableSize
// The first index of the static table with this (lower-case) name; 0 when it has none.
uint8_t StaticNameIndex(std::string_view name);

// --- The dynamic table (RFC 7541 §2.3.2 and §4) ---
// Entries in order of insertion, each name and value side by side in one block that grows and
// is compacted as entries come and go, so that it holds about what its entries take.
class Table {
 public:
  struct Entry {
    std::string_view name;
    std::string_view value;
    uint8_t staticName;  // the static table's index for the name, 0 when none
    uint8_t marks;       // the user's bits (Field::marks)
  };
  explicit Table(size_t maxSize) : maxSize_(maxSize) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { Release(); }

  size_t Size() const { return size_; }  // as RFC 7541 §4.1 counts it
  size_t MaxSize() const { return maxSize_; }
  size_t Count() const { return slotsEnd_ - slotsBegin_; }
  // i = 0 is the newest entry (HPACK index kStaticTableSize + 1).
  Entry At(size_t i) const {
    const Slot& s = slots_[slotsEnd_ - 1 - i];
    return {
        {bytes_ + s.at, s.nameLen}, {bytes_ + s.at + s.nameLen, s.valueLen}, s.staticName, s.marks};
  }
  void SetMarks(size_t i, uint8_t marks) { slots_[slotsEnd_ - 1 - i].marks = marks; }
  bool ValueIs(size_t i, std::string_view value) const {
    const Slot& s = slots_[slotsEnd_ - 1 - i];
    return s.valueLen == value.size() &&
           (value.empty() ||
            std::memcmp(bytes_ + s.at + s.nameLen, value.data(), value.size()) == 0);
  }
  // Evicts the oldest entries until the table fits `n`.
  void SetMaxSize(size_t n);
  // Evicts what the new entry needs; an entry larger than the table empties it and is not kept.
  // With `lower` the name is kept in lower case.
  void Add(std::string_view name, std::string_view value, uint8_t staticName, bool lower = false,
           uint8_t marks = 0);
  // The entries added so far, evicted ones too: entry i (0 = newest) was added as the
  // (Added() - i)th.
  uint64_t Added() const { return added_; }
  // Drops every entry and hands the memory back (the size limit stays).
  void Release();
  // Hands back the memory the entries do not use.
  void ShrinkToFit();
  // Heap bytes held.
  size_t Memory() const { return bytesCap_ + slotsCap_ * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t at;
    uint32_t nameLen;
    uint32_t valueLen;
    uint8_t staticName;
    uint8_t marks;
  };
  void EvictTo(size_t limit);
  char* RoomForBytes(size_t n);
  Slot* RoomForSlot();

  size_t size_ = 0;
  size_t maxSize_;
  uint64_t added_ = 0;
  char* bytes_ = nullptr;
  size_t bytesBegin_ = 0;
  size_t bytesEnd_ = 0;
  size_t bytesCap_ = 0;
  Slot* slots_ = nullptr;
  size_t slotsBegin_ = 0;
  size_t slotsEnd_ = 0;
  size_t slotsCap_ = 0;
};

// --- Decoding ---
struct Field {
  std::string_view name;
  std::string_view value;
  uint8_t staticName;  // the static table's index for the name, 0 when unknown
  bool neverIndexed;   // sent as a literal never to be indexed (RFC 7541 §6.2.3)
  bool staticValue;    // a whole entry of the static table, its value too
  bool entry;          // an entry of the dynamic table, or one from now on
  // Bits the decoder's user keeps with an entry of the dynamic table: what it set when it saw
  // the entry first, and 0 for a field that is no entry or a new one. What the user sets goes
  // with the entry (a field that is no entry keeps nothing).
  mutable uint8_t marks;
};

class FieldSink {
 public:
  virtual ~FieldSink() = default;
  // The views last until the call returns. False stops the decoding (Decode returns -1).
  virtual bool OnField(const Field& f) = 0;
};

class Decoder {
 public:
  // `maxTableSize`: the SETTINGS_HEADER_TABLE_SIZE this side announced.
  explicit Decoder(uint32_t maxTableSize = 4096) : table_(maxTableSize), allowed_(maxTableSize) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { std::free(scratch_); }

  // Call at the start of each header block: a table size update may come first in it.
  void BeginBlock() { sizeUpdateAllowed_ = true; }
  // Decodes the whole field representations at the start of `in` and hands each field to
  // `sink`; returns the bytes they took (a representation cut at the end of `in` is left for the
  // caller to give again with the rest), or -1 when the block is not valid (a connection error
  // of type COMPRESSION_ERROR: RFC 7541 §2.3.3, §4.2, §5) or the sink stopped it.
  ptrdiff_t Decode(std::string_view in, FieldSink& sink);

  const Table& table() const { return table_; }
  // Hands back what the table's entries do not use, and the buffer of decoded strings.
  void ShrinkToFit() {
    table_.ShrinkToFit();
    std::free(scratch_);
    scratch_ = nullptr;
    scratchCap_ = 0;
  }

 private:
  // Room for `n` bytes of Huffman-decoded strings from offset `at`, what is before it kept.
  char* Scratch(size_t at, size_t n);

  Table table_;
  uint32_t allowed_;
  bool sizeUpdateAllowed_ = true;
  uint32_t scratchCap_ = 0;
  char* scratch_ = nullptr;
};

// --- Encoding ---
class Encoder {
 public:
  enum class Indexing : uint8_t { kIndexed, kNotIndexed, kNeverIndexed };

  // `limit`: the largest dynamic table this encoder keeps, whatever its peer allows. With 0 it
  // keeps none: every field is a static-table reference or a literal that is not indexed, and
  // no block starts with a table size update unless the peer lowers its setting below the
  // size its decoder holds (RFC 7541 §4.2 asks for one then), for an empty table is no work to
  // resize.
  explicit Encoder(uint32_t limit);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() { std::free(newest_); }
  // The peer's SETTINGS_HEADER_TABLE_SIZE.
  void SetPeerMaxTableSize(uint32_t size);
  // Forgets every entry and frees the table's memory; the next block tells the peer (RFC 7541
  // §4.2: a size update to 0 empties its table too).
  void Drop();
  // What a header block starts with: the table size updates owed since the last block.
  void BeginBlock(OutBuffer& out);
  // A field. `staticName` is the static table's index for the name when the caller knows it
  // (0 otherwise); with `lower` the name is written in lower case whatever case it comes in.
  // (Inline for the two common cases of an answer: a field the same as the newest entry of its
  // name, and a field with a static name that is not indexed.)
  void Field(OutBuffer& out, std::string_view name, std::string_view value, uint8_t staticName,
             Indexing indexing, bool lower = false) {
    if (limit_ == 0 && indexing == Indexing::kIndexed) {
      indexing = Indexing::kNotIndexed;  // no table to find it in or add it to
    }
    if (staticName != 0) {
      if (indexing == Indexing::kIndexed) {
        if (newest_ != nullptr && newest_[staticName] != 0) {
          const size_t i = static_cast<uint32_t>(table_.Added()) - newest_[staticName];
          if (i < table_.Count() && i < 0x7f - kStaticTableSize - 1 && table_.ValueIs(i, value)) {
            *out.Reserve(1) = static_cast<char>(0x80 | (kStaticTableSize + 1 + i));
            out.Commit(1);
            return;
          }
        }
      } else if (!huffman && value.size() < 0x7f) {
        // A literal with the name's index (4 bits of prefix, a second byte past 14).
        char* p = out.Reserve(3 + value.size());
        const char never = indexing == Indexing::kNeverIndexed ? 0x10 : 0x00;
        size_t n = 0;
        if (staticName < 0x0f) {
          p[n++] = static_cast<char>(never | staticName);
        } else {
          p[n++] = static_cast<char>(never | 0x0f);
          p[n++] = static_cast<char>(staticName - 0x0f);
        }
        p[n++] = static_cast<char>(value.size());
        if (!value.empty()) {
          std::memcpy(p + n, value.data(), value.size());
        }
        out.Commit(n + value.size());
        return;
      }
    }
    AnyField(out, name, value, staticName, indexing, lower);
  }
  // The :status pseudo-field of an answer (100..999).
  void Status(OutBuffer& out, int status);

  const Table& table() const { return table_; }
  // Literal strings are Huffman-coded when that makes them shorter.
  bool huffman = false;

 private:
  void AnyField(OutBuffer& out, std::string_view name, std::string_view value, uint8_t staticName,
                Indexing indexing, bool lower);
  void Literal(OutBuffer& out, std::string_view s, bool lower);
  // The index of an entry of the table with this name and value, 0 when none.
  uint32_t Find(std::string_view name, std::string_view value, uint8_t staticName, bool lower,
                uint32_t& nameRef) const;

  Table table_;
  // For each name of the static table, Added() when the newest entry of that name came in (0:
  // none): a field with a static name finds its entry at once while the table holds it. Made
  // with the table's first entry, freed with the table.
  uint32_t* newest_ = nullptr;
  uint32_t limit_;
  uint32_t target_;       // the table's size from the next block on (the decoder's, with no table)
  uint32_t pendingMin_;   // the smallest size since the last block
  bool pending_ = false;  // size updates owed
};

// Writes an HPACK integer with an N-bit prefix (RFC 7541 §5.1); `first` holds the bits of the
// first byte above the prefix. Returns the end (at most 6 bytes for 32-bit values).
char* EncodeInteger(char* p, uint32_t value, int prefixBits, uint8_t first);

}  // namespace http::h2::hpack
