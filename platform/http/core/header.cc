/*
 * Keeps header fields in order in a reference-counted map, whose field array and copied strings
 * live in one bump arena. A name is first turned into a known slot from its length and a few
 * letters; known fields are then found through a per-slot index, other names by a scan that
 * ignores case. Edits put new bytes into the arena and change the array in place, and whatever
 * moves fields must rebuild the index afterwards. Copying a handle shares the map, so an edit
 * through one handle shows in the others; Clone and Renew part them. When the last handle goes,
 * the map is reset and kept for reuse by the thread that dropped it.
 */
#include "platform/http/core/header.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace http {

namespace {

// RFC 9110 tchar.
struct TokenTable {
  bool t[256] = {};
  constexpr TokenTable() {
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
      t[static_cast<unsigned char>(c)] = true;
    }
    for (int c = '0'; c <= '9'; c++) {
      t[c] = true;
    }
    // Upper case lies 32 below lower case in ASCII, so one loop marks both: 'a' is 97 and 'A' is
    // 65.
    for (int c = 'a'; c <= 'z'; c++) {
      t[c] = true;
      t[c - 32] = true;
    }
  }
  constexpr bool operator[](unsigned char c) const { return t[c]; }
};
constexpr TokenTable kTokenTable;

constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The bytes at `p`, at most eight of `n`, as a word (little-endian, zeros above): the tail of a
// short name in two overlapping fixed-size loads instead of a copy of variable length.
[[gnu::always_inline]] inline uint64_t LoadUpTo8(const char* p, size_t n) {
  if (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // For "abcde" (n = 5), lo holds abcd and hi holds bcde, moved up by one byte. The shared bytes
  // b, c and d land on themselves, so the OR leaves them alone and e fills byte 4.
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    return lo | (uint64_t{hi} << (8 * (n - 2)));
  }
  return n == 1 ? static_cast<unsigned char>(p[0]) : 0;
}

// The high bits of the bytes of `w` strictly between `lo` and `hi` (both at most 128), each byte
// on its own (no borrow crosses a byte).
constexpr uint64_t kByteOnes = 0x0101010101010101ull;
constexpr uint64_t kByteHighs = 0x8080808080808080ull;
// Each byte is tested by whether a sum reaches 128, its high bit. With lo = 44 and hi = 46, the
// byte 45 gives 127 + 46 - 45 = 128 and 45 + 127 - 44 = 128, so it is marked; 46 gives 127 in the
// first and 44 gives 127 in the second. Bytes from 0x80 up are dropped by ~w.
uint64_t Between(uint64_t w, uint64_t lo, uint64_t hi) {
  uint64_t low7 = w & (kByteOnes * 127);
  return (kByteOnes * (127 + hi) - low7) & ~w & (low7 + kByteOnes * (127 - lo)) & kByteHighs;
}

// Whether no letter of `key` has the wrong case for its place: upper case at the start and after
// each '-', lower case elsewhere. Eight bytes at a time; a key that fails goes through the exact
// loop, which also leaves a key with a byte outside the tokens as it is.
bool LettersCanonical(std::string_view key) {
  uint64_t startOfWord = 0x80;  // the high bit of the byte that starts a word of the name
  for (size_t i = 0; i < key.size(); i += 8) {
    uint64_t w = LoadUpTo8(key.data() + i, key.size() - i);
    uint64_t dashes = Between(w, '-' - 1, '-' + 1);
    // The byte after a dash starts a word. A dash in the top byte is shifted out here and carried
    // over by startOfWord instead: in "Abcdefg-H" the dash is byte 7, so byte 0 of the next load
    // must be upper case. The zeros past a short tail are neither letters nor dashes.
    uint64_t starts = startOfWord | (dashes << 8);
    if ((Between(w, 'a' - 1, 'z' + 1) & starts) | (Between(w, 'A' - 1, 'Z' + 1) & ~starts)) {
      return false;
    }
    startOfWord = dashes >> 56;
  }
  return true;
}

// Tells whether the stored key can be the key's own bytes. A wrong letter before a byte outside
// the tokens, as in "x y", still gives false; CanonicalHeaderKeyTo then copies the key unchanged,
// so that answer costs a copy but not a different spelling.
bool IsCanonical(std::string_view key) {
  if (LettersCanonical(key)) {
    return true;
  }
  bool upper = true;
  for (char c : key) {
    if (!kTokenTable[static_cast<unsigned char>(c)]) {
      return true;  // left unchanged
    }
    if (upper && c >= 'a' && c <= 'z') {
      return false;
    }
    if (!upper && c >= 'A' && c <= 'Z') {
      return false;
    }
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  for (char c : key) {
    if (!kTokenTable[static_cast<unsigned char>(c)]) {
      return false;
    }
  }
  return true;
}

namespace {

// Eight bytes at a time: whether any byte of a word is zero, or below `n` (n <= 128). Exact for
// the question "any?", which is all the callers ask before they look at single bytes.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
uint64_t Word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// A borrow out of a zero byte can also mark the byte above it, such as 0x01 above 0x00. The result
// therefore says that a zero exists, and must not be used to find its place.
uint64_t AnyZero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
// A byte below n wraps and sets its high bit: 0x1f - 0x20 gives 0xff, while 0x20 - 0x20 gives 0.
// The ~w term keeps bytes from 0x80 up from counting as small.
uint64_t AnyBelow(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }

bool BadValueByte(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
  // refused as controls; here they pass.
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7f;
}

// Whether `s` holds CR or LF.
bool HasLineBreak(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = Word(s.data() + i);
    // XOR with a repeated byte turns each equal byte into zero, so the zero test becomes a search
    // for CR or LF.
    if ((AnyZero(w ^ (kOnes * '\r')) | AnyZero(w ^ (kOnes * '\n'))) != 0) {
      return true;
    }
  }
  for (; i < s.size(); i++) {
    if (s[i] == '\r' || s[i] == '\n') {
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty value is valid. Full words are tested first, then the one to seven bytes left over; a
// word that raises suspicion is settled byte by byte, because a tab is allowed but looks like a
// control to the word test.
bool ValidHeaderFieldValue(std::string_view value) {
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t w = Word(value.data() + i);
    // Tabs are below 0x20 too: a word that has one is looked at byte by byte.
    if ((AnyBelow(w, 0x20) | AnyZero(w ^ (kOnes * 0x7f))) != 0) {
      for (size_t j = i; j < i + 8; j++) {
        if (BadValueByte(value[j])) {
          return false;
        }
      }
    }
  }
  if (i == value.size()) {
    return true;
  }
  // The last bytes in one word, the bytes past the end made letters: a short value costs one
  // look unless it holds a tab or worse.
  const size_t n = value.size() - i;
  // With n = 3 the value fills bytes 0 to 2 and bytes 3 to 7 become 'a'. Left as zeros, they would
  // count as below 0x20 and send each short value to the loop. Here n is 1 to 7, so the shift
  // stays below 64 bits.
  const uint64_t w = LoadUpTo8(value.data() + i, n) | ((~uint64_t{0} << (8 * n)) & (kOnes * 'a'));
  if ((AnyBelow(w, 0x20) | AnyZero(w ^ (kOnes * 0x7f))) == 0) {
    return true;
  }
  for (; i < value.size(); i++) {
    if (BadValueByte(value[i])) {
      return false;
    }
  }
  return true;
}

// Writes exactly key.size() bytes to `out`, with no terminator, so the caller must provide that
// much room. The whole key is checked before a letter is changed: "x-real-IP" becomes "X-Real-Ip",
// while a key with a space in it is copied as it came.
void CanonicalHeaderKeyTo(std::string_view key, char* out) {
  for (char c : key) {
    if (!kTokenTable[static_cast<unsigned char>(c)]) {
      std::memcpy(out, key.data(), key.size());
      return;
    }
  }
  bool upper = true;
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    out[i] = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key.size(), '\0');
  CanonicalHeaderKeyTo(key, out.data());
  return out;
}

// Splits each value at its commas, trims spaces and tabs, and compares whole items: "keep-alive,
// Upgrade" contains "Upgrade" but not "alive".
bool HeaderValuesContainToken(std::span<const std::string_view> values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
      }
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
      }
      if (EqualFold(item, token)) {
        return true;
      }
      // The last item has no comma after it. Going on would add 1 to npos, which wraps to 0, and
      // the same item would be read forever.
      if (comma == std::string_view::npos) {
        break;
      }
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

struct KnownName {
  std::string_view name;
  KnownHeader key;
};
// Rows follow the enum from value 1, as kNone takes 0, and hold canonical spellings, because they
// serve as stored keys. A new row also needs its branch in LookupKnownHeader; without one the name
// is treated as unknown.
constexpr KnownName kKnownNames[] = {
    {"Host", KnownHeader::kHost},
    {"Content-Length", KnownHeader::kContentLength},
    {"Transfer-Encoding", KnownHeader::kTransferEncoding},
    {"Connection", KnownHeader::kConnection},
    {"Upgrade", KnownHeader::kUpgrade},
    {"Te", KnownHeader::kTe},
    {"Trailer", KnownHeader::kTrailer},
    {"Content-Type", KnownHeader::kContentType},
    {"Content-Encoding", KnownHeader::kContentEncoding},
    {"Date", KnownHeader::kDate},
    {"Cookie", KnownHeader::kCookie},
    {"Set-Cookie", KnownHeader::kSetCookie},
    {"Expect", KnownHeader::kExpect},
    {"Keep-Alive", KnownHeader::kKeepAlive},
    {"Proxy-Connection", KnownHeader::kProxyConnection},
    {"Proxy-Authenticate", KnownHeader::kProxyAuthenticate},
    {"Proxy-Authorization", KnownHeader::kProxyAuthorization},
    {"X-Forwarded-For", KnownHeader::kXForwardedFor},
    {"X-Forwarded-Host", KnownHeader::kXForwardedHost},
    {"X-Forwarded-Proto", KnownHeader::kXForwardedProto},
    {"X-Forwarded-Port", KnownHeader::kXForwardedPort},
    {"X-Forwarded-Server", KnownHeader::kXForwardedServer},
    {"X-Forwarded-Prefix", KnownHeader::kXForwardedPrefix},
    {"X-Real-Ip", KnownHeader::kXRealIp},
    {"Authorization", KnownHeader::kAuthorization},
    {"Server", KnownHeader::kServer},
    {"Last-Modified", KnownHeader::kLastModified},
    {"Etag", KnownHeader::kEtag},  // Go's canonical spelling of "ETag"
    {"Accept-Ranges", KnownHeader::kAcceptRanges},
    {"Cache-Control", KnownHeader::kCacheControl},
    {"Vary", KnownHeader::kVary},
    {"Expires", KnownHeader::kExpires},
    {"Location", KnownHeader::kLocation},
    {"User-Agent", KnownHeader::kUserAgent},
    {"Accept", KnownHeader::kAccept},
    {"Accept-Encoding", KnownHeader::kAcceptEncoding},
    {"Accept-Language", KnownHeader::kAcceptLanguage},
    {"Referer", KnownHeader::kReferer},
    {"Origin", KnownHeader::kOrigin},
    {"If-None-Match", KnownHeader::kIfNoneMatch},
    {"If-Modified-Since", KnownHeader::kIfModifiedSince},
};
static_assert(std::size(kKnownNames) == kKnownHeaderCount - 1);
static_assert(kKnownHeaderCount <= 64, "the multi-value marks are one bit per known field");
constexpr bool InEnumOrder() {
  for (size_t i = 0; i < std::size(kKnownNames); i++) {
    if (static_cast<size_t>(kKnownNames[i].key) != i + 1) {
      return false;
    }
  }
  return true;
}
static_assert(InEnumOrder(), "KnownHeaderName indexes the table by the enum");

// Each known name lower-cased in 8-byte words, with a mask of its letters: a key of the same
// length matches when, its letters lower-cased by the mask, it is equal word for word.
struct Folded {
  uint64_t lower[3] = {};
  uint64_t letters[3] = {};
};

struct FoldedTable {
  Folded names[kKnownHeaderCount] = {};
  constexpr FoldedTable() {
    for (const KnownName& k : kKnownNames) {
      std::string_view n = k.name;
      Folded& f = names[static_cast<size_t>(k.key)];
      for (size_t i = 0; i < n.size(); i++) {
        bool letter = (n[i] >= 'a' && n[i] <= 'z') || (n[i] >= 'A' && n[i] <= 'Z');
        // Byte i goes to word i / 8 in the order a little-endian load gives: the 'L' of
        // "Content-Length" is byte 8, hence the lowest byte of word 1.
        f.lower[i / 8] |= uint64_t(static_cast<unsigned char>(Lower(n[i]))) << (8 * (i % 8));
        if (letter) {
          // Letters alone get the case bit. If '-' (0x2d) had it too, a carriage return would
          // match it, since 0x0d | 0x20 is 0x2d.
          f.letters[i / 8] |= uint64_t(0x20) << (8 * (i % 8));
        }
      }
    }
  }
};
constexpr FoldedTable kFolded;
static_assert(std::endian::native == std::endian::little, "the words are compared as loaded");

// Whether the N bytes at `p` spell `k` in any case; N is the name's length, so that the loads
// are of fixed sizes.
template <size_t N>
inline KnownHeader Is(const char* p, KnownHeader k) {
  const Folded& f = kFolded.names[static_cast<size_t>(k)];
  // A name of 17 bytes is read as 8, 8 and 1 bytes. The unused high bytes of the last word are
  // zero both here and in the table, so the whole word can be compared.
  for (size_t w = 0; w * 8 < N; w++) {
    uint64_t word = LoadUpTo8(p + w * 8, N - w * 8 < 8 ? N - w * 8 : 8);
    if ((word | f.letters[w]) != f.lower[w]) {
      return KnownHeader::kNone;
    }
  }
  return k;
}

constexpr bool LengthsMatch() {
  for (const KnownName& k : kKnownNames) {
    if (k.name.size() > 24) {
      return false;
    }
  }
  return true;
}
static_assert(LengthsMatch(), "the words hold names of at most 24 bytes");

}  // namespace

// The length and one or two letters leave at most one candidate, compared in whole words.
KnownHeader LookupKnownHeader(std::string_view key) {
  using K = KnownHeader;
  const char* p = key.data();
  // This folding is a hint for choosing a branch, since it also alters bytes that are not letters;
  // Is compares the full name afterwards. The index must be below the key's length, which each
  // case guarantees.
  auto lower = [p](size_t i) { return static_cast<char>(p[i] | 0x20); };
  switch (key.size()) {
    case 2:
      return Is<2>(p, K::kTe);
    case 4:
      switch (lower(0)) {
        case 'h':
          return Is<4>(p, K::kHost);
        case 'd':
          return Is<4>(p, K::kDate);
        case 'e':
          return Is<4>(p, K::kEtag);
        // A default branch does not mean a match: it tries the one name left for this length, and
        // a key such as "Link" comes back as kNone.
        default:
          return Is<4>(p, K::kVary);
      }
    case 6:
      switch (lower(0)) {
        case 'c':
          return Is<6>(p, K::kCookie);
        case 'e':
          return Is<6>(p, K::kExpect);
        case 's':
          return Is<6>(p, K::kServer);
        case 'a':
          return Is<6>(p, K::kAccept);
        default:
          return Is<6>(p, K::kOrigin);
      }
    case 7:
      switch (lower(0)) {
        case 'u':
          return Is<7>(p, K::kUpgrade);
        case 't':
          return Is<7>(p, K::kTrailer);
        case 'e':
          return Is<7>(p, K::kExpires);
        default:
          return Is<7>(p, K::kReferer);
      }
    case 8:
      return Is<8>(p, K::kLocation);
    case 9:
      return Is<9>(p, K::kXRealIp);
    case 10:
      switch (lower(0)) {
        case 'c':
          return Is<10>(p, K::kConnection);
        case 's':
          return Is<10>(p, K::kSetCookie);
        case 'u':
          return Is<10>(p, K::kUserAgent);
        default:
          return Is<10>(p, K::kKeepAlive);
      }
    case 12:
      return Is<12>(p, K::kContentType);
    case 13:
      switch (lower(0)) {
        case 'a':
          // Both names have 13 bytes and start with 'a', so the second letter decides: "Au" or
          // "Ac".
          return lower(1) == 'u' ? Is<13>(p, K::kAuthorization) : Is<13>(p, K::kAcceptRanges);
        case 'l':
          return Is<13>(p, K::kLastModified);
        case 'c':
          return Is<13>(p, K::kCacheControl);
        default:
          return Is<13>(p, K::kIfNoneMatch);
      }
    case 14:
      return Is<14>(p, K::kContentLength);
    case 15:
      if (lower(0) == 'x') {
        return Is<15>(p, K::kXForwardedFor);
      }
      // Byte 7 is the first letter after "Accept-", where 'e' means Encoding and 'l' means
      // Language.
      return lower(7) == 'e' ? Is<15>(p, K::kAcceptEncoding) : Is<15>(p, K::kAcceptLanguage);
    case 16:
      switch (lower(0)) {
        case 'c':
          return Is<16>(p, K::kContentEncoding);
        case 'p':
          return Is<16>(p, K::kProxyConnection);
        default:
          // Byte 12 is the first letter after "X-Forwarded-", which parts Host from Port here, and
          // Server from Prefix at length 18.
          return lower(12) == 'h' ? Is<16>(p, K::kXForwardedHost) : Is<16>(p, K::kXForwardedPort);
      }
    case 17:
      switch (lower(0)) {
        case 't':
          return Is<17>(p, K::kTransferEncoding);
        case 'i':
          return Is<17>(p, K::kIfModifiedSince);
        default:
          return Is<17>(p, K::kXForwardedProto);
      }
    case 18:
      if (lower(0) == 'p') {
        return Is<18>(p, K::kProxyAuthenticate);
      }
      return lower(12) == 's' ? Is<18>(p, K::kXForwardedServer) : Is<18>(p, K::kXForwardedPrefix);
    case 19:
      return Is<19>(p, K::kProxyAuthorization);
    default:
      // No known name has this length. An empty key ends here too, without its data pointer being
      // read.
      return K::kNone;
  }
}

// The views point into a constant table that lives as long as the program, so they can be stored
// without a copy. Clone relies on their address to recognise such keys. kNone and values out of
// range give an empty view.
std::string_view KnownHeaderName(KnownHeader k) {
  auto i = static_cast<size_t>(k);
  return i == 0 || i >= kKnownHeaderCount ? std::string_view() : kKnownNames[i - 1].name;
}

namespace header_internal {

// A bump allocator over a caller's buffer, then over blocks of its own, each twice the last.
// Nothing moves, so views into it stay valid until Release.
class Arena {
 public:
  Arena(char* buf, size_t n) : buf_(buf), bufSize_(n), cur_(buf), end_(buf + n), next_(n) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { Release(); }

  void* Allocate(size_t n, size_t align) {
    // Rounds up to the next multiple of `align`, which must be a power of two: address 13 with
    // align 8 gives (13 + 7) & ~7 = 16.
    uintptr_t at = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(uintptr_t(align) - 1);
    if (at + n <= reinterpret_cast<uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(at + n);
      return reinterpret_cast<void*>(at);
    }
    return Grow(n, align);
  }
  // Frees the blocks; allocation starts again at the caller's buffer.
  void Release() {
    // Every view into these blocks or into the caller's buffer is stale after this, because the
    // space is handed out again.
    while (blocks_ != nullptr) {
      Block* b = blocks_;
      blocks_ = b->next;
      ::operator delete(b);
    }
    cur_ = buf_;
    end_ = buf_ + bufSize_;
    next_ = bufSize_;
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* next;
  };
  void* Grow(size_t n, size_t align) {
    // Doubles the last size, or takes what the header, the request and its worst padding need if
    // that is more, so the Allocate call below cannot come back to Grow. From 768 bytes, a small
    // request gets a block of 1536. Space left in the old block is given up.
    next_ = std::max(next_ * 2, sizeof(Block) + n + align);
    auto* b = static_cast<Block*>(::operator new(next_));
    b->next = blocks_;
    blocks_ = b;
    cur_ = reinterpret_cast<char*>(b + 1);
    end_ = reinterpret_cast<char*>(b) + next_;
    return Allocate(n, align);
  }

  char* buf_;
  size_t bufSize_;
  char* cur_;
  char* end_;
  size_t next_;
  Block* blocks_ = nullptr;
};

// One map: its fields, the slots of the known fields, and the arena that holds their bytes.
// Freed maps go back to a small per-thread pool with their arena reset, so a request's header
// map costs no allocation; the arena starts inline and grows when a map outgrows it.
struct Rep {
  static constexpr size_t kInline = 768;
  std::atomic<int> refs{1};
  uint64_t multi = 0;    // bit k: known field k occurs more than once
  uint64_t present = 0;  // bit k: known field k occurs
  // Position in `fields` of the lowest entry for each known field, or -1. These are positions, so
  // they go stale when fields move.
  int32_t first[kKnownHeaderCount];
  // The array lies in the arena like the strings, so it is dropped rather than freed.
  Header::Field* fields = nullptr;
  uint32_t size = 0;
  uint32_t cap = 0;
  alignas(std::max_align_t) char buf[kInline];
  // Points into this object's own buffer, so a Rep has to stay where it was built. It is declared
  // after `buf`, which it is given.
  Arena arena{buf, kInline};

  Rep() { ClearSlots(); }
  void ClearSlots() {
    multi = 0;
    present = 0;
    std::memset(first, 0xff, sizeof first);  // -1 in every slot, in a few wide stores
  }
  void Reset() {
    fields = nullptr;
    size = cap = 0;
    ClearSlots();
    arena.Release();
  }
  // Must follow any move or removal of fields; otherwise First could name another field's
  // position, or Multi could report a repeat that is gone.
  void RebuildSlots() {
    ClearSlots();
    for (uint32_t i = 0; i < size; i++) {
      Note(i);
    }
  }
  // Has to be called after fields[i] is stored, and in rising order of i, so that the first call
  // for a known field records its lowest position and later ones set the multi bit.
  void Note(uint32_t i) {
    auto k = static_cast<size_t>(fields[i].Known);
    if (k == 0) {
      return;
    }
    present |= uint64_t{1} << k;
    if (first[k] < 0) {
      first[k] = static_cast<int32_t>(i);
    } else {
      multi |= uint64_t{1} << k;
    }
  }
  // Room for `n` fields in all.
  void Reserve(uint32_t n) {
    if (n > cap) {
      Grow(n);
    }
  }
  // Out of line, so that Push and Reserve stay small enough to be inlined where fields are added.
  [[gnu::noinline]] void Grow(uint32_t n) {
    // Starts at 12 and doubles until n fits: from 12, a need of 30 goes through 24 to 48. The old
    // array stays in the arena unused, so a span taken earlier can still be read but does not see
    // new fields.
    uint32_t ncap = cap == 0 ? 12 : cap * 2;
    while (ncap < n) {
      ncap *= 2;
    }
    auto* f = static_cast<Header::Field*>(
        arena.Allocate(sizeof(Header::Field) * ncap, alignof(Header::Field)));
    // An empty map may have no array yet, and memcpy must not be given a null source.
    if (size > 0) {
      std::memcpy(static_cast<void*>(f), fields, sizeof(Header::Field) * size);
    }
    fields = f;
    cap = ncap;
  }
  void Push(const Header::Field& f) {
    if (size == cap) {
      Reserve(size + 1);
    }
    fields[size] = f;
    Note(size);
    size++;
  }
  int First(KnownHeader k) const { return first[static_cast<size_t>(k)]; }
  bool Multi(KnownHeader k) const { return (multi >> static_cast<size_t>(k)) & 1u; }
};

namespace {
struct Pool {
  std::vector<Rep*> free;
  ~Pool() {
    for (Rep* r : free) {
      delete r;
    }
  }
};
thread_local Pool pool;
// Bounds what an idle thread holds on to; maps dropped beyond this number are deleted.
constexpr size_t kMaxPooled = 256;

// A pooled map was reset by Unref before it went in, so just the count needs setting. Relaxed
// order is enough, as no other thread has the pointer yet.
Rep* NewRep() {
  if (!pool.free.empty()) {
    Rep* r = pool.free.back();
    pool.free.pop_back();
    r->refs.store(1, std::memory_order_relaxed);
    return r;
  }
  return new Rep;
}

void Unref(Rep* r) {
  // The thread that takes the count from 1 to 0 must see the writes of those that let go before
  // it, which acquire and release order gives, because it is about to reset the map.
  if (r == nullptr || r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // Done before pooling, so that a waiting map keeps its inline buffer but not the blocks it grew.
  // The map joins the pool of the thread that drops it, which need not be the one that made it.
  r->Reset();
  if (pool.free.size() < kMaxPooled) {
    pool.free.push_back(r);
    return;
  }
  delete r;
}

// `key` with canonical letters, copied into the map's arena.
std::string_view CanonicalCopy(Rep& rep, std::string_view key) {
  char* p = static_cast<char*>(rep.arena.Allocate(key.size(), 1));
  CanonicalHeaderKeyTo(key, p);
  return {p, key.size()};
}
}  // namespace

}  // namespace header_internal

using header_internal::Rep;

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [k, v] : fields) {
    Add(k, v);
  }
}

namespace {

// The map behind a handle being copied, made first when there is none. A const handle may be
// copied on several threads at once (a shared request's empty header), so a new map is published
// with one compare-and-swap and the thread that loses gives its own back.
Rep* MapOf(Rep*& slot) {
  std::atomic_ref<Rep*> ref(slot);
  Rep* r = ref.load(std::memory_order_acquire);
  if (r != nullptr) {
    return r;
  }
  Rep* fresh = header_internal::NewRep();
  // On failure the exchange loads the winner's map into r, which is then what the caller gets.
  if (ref.compare_exchange_strong(r, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh;
  }
  header_internal::Unref(fresh);
  return r;
}

}  // namespace

// Copying an empty handle gives the source a map as well. Otherwise the two would each make their
// own at the first edit and stop sharing.
Header::Header(const Header& o) noexcept : rep_(MapOf(o.rep_)) {
  rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

Header& Header::operator=(const Header& o) noexcept {
  Rep* shared = MapOf(o.rep_);
  // Handles already on one map, self-assignment included, leave the count alone.
  if (rep_ != shared) {
    shared->refs.fetch_add(1, std::memory_order_relaxed);
    header_internal::Unref(rep_);
    rep_ = shared;
  }
  return *this;
}

Header& Header::operator=(Header&& o) noexcept {
  if (this != &o) {
    header_internal::Unref(rep_);
    rep_ = o.rep_;
    // The source becomes an empty handle, and gets a fresh map if it is written to again.
    o.rep_ = nullptr;
  }
  return *this;
}

Header::~Header() { header_internal::Unref(rep_); }

// Makes the map at the first write. It does not part shared handles: whoever edits through the
// result edits the map that each copy of this handle sees.
Rep* Header::W() {
  if (rep_ == nullptr) {
    rep_ = header_internal::NewRep();
  }
  return rep_;
}

// `s` may itself lie in this map, since the arena does not move or overwrite bytes that are in
// use. An empty string takes no space and gives a view without data.
std::string_view Header::Intern(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  char* p = static_cast<char*>(W()->arena.Allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::string_view Header::InternKey(std::string_view key, bool canonical) {
  if (!canonical || IsCanonical(key)) {
    return Intern(key);
  }
  return header_internal::CanonicalCopy(*W(), key);
}

std::span<const Header::Field> Header::Fields() const {
  if (rep_ == nullptr) {
    return {};
  }
  return {rep_->fields, rep_->size};
}

std::string_view Header::Get(KnownHeader key) const {
  if (rep_ == nullptr) {
    return {};
  }
  int i = rep_->First(key);
  return i < 0 ? std::string_view() : rep_->fields[i].Value;
}

bool Header::Has(KnownHeader key) const { return rep_ != nullptr && rep_->First(key) >= 0; }

uint64_t Header::KnownFields() const { return rep_ == nullptr ? 0 : rep_->present; }

std::string_view Header::Get(std::string_view key) const {
  if (KnownHeader k = LookupKnownHeader(key); k != KnownHeader::kNone) {
    return Get(k);
  }
  for (const Field& f : Fields()) {
    // A field with a slot cannot match here, as the key was found to be no known name; the slot
    // test saves the comparison.
    if (f.Known == KnownHeader::kNone && EqualFold(f.Key, key)) {
      return f.Value;
    }
  }
  return {};
}

bool Header::Has(std::string_view key) const {
  if (KnownHeader k = LookupKnownHeader(key); k != KnownHeader::kNone) {
    return Has(k);
  }
  for (const Field& f : Fields()) {
    if (f.Known == KnownHeader::kNone && EqualFold(f.Key, key)) {
      return true;
    }
  }
  return false;
}

Header::ValueRange Header::ValuesOf(KnownHeader key) const {
  std::span<const Field> fs = Fields();
  // An absent field starts its range at the end, which makes the range empty.
  size_t start = fs.size();
  if (rep_ != nullptr && rep_->First(key) >= 0) {
    start = static_cast<size_t>(rep_->First(key));
  }
  return ValueRange(fs, start, key, {});
}

Header::ValueRange Header::ValuesOf(std::string_view key) const {
  if (KnownHeader k = LookupKnownHeader(key); k != KnownHeader::kNone) {
    return ValuesOf(k);
  }
  return ValueRange(Fields(), 0, KnownHeader::kNone, key);
}

std::vector<std::string_view> Header::Values(KnownHeader key) const {
  std::vector<std::string_view> out;
  for (std::string_view v : ValuesOf(key)) {
    out.push_back(v);
  }
  return out;
}

std::vector<std::string_view> Header::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (std::string_view v : ValuesOf(key)) {
    out.push_back(v);
  }
  return out;
}

// Stores the views without copying, so key and value must already be in this map's memory or be
// static, and `known` must be the slot that belongs to the key.
void Header::Append(std::string_view key, std::string_view value, KnownHeader known) {
  W()->Push(Field{key, value, known});
}

void Header::AddInterned(std::string_view key, std::string_view value) {
  Append(key, value, LookupKnownHeader(key));
}

void Header::AddParsed(std::string_view key, std::string_view value) {
  AddParsed(key, value, LookupKnownHeader(key));
}

void Header::AddParsed(std::string_view key, std::string_view value, KnownHeader known) {
  // A known name is stored as the static spelling and costs no arena space; another name is copied
  // in canonical form.
  std::string_view storedKey =
      known != KnownHeader::kNone ? KnownHeaderName(known) : InternKey(key, true);
  Append(storedKey, Intern(value), known);
}

// Neither key nor value is copied unless the key needs other letters, so the bytes must outlive
// the map's use of them. The line check may also read the two bytes after the value.
void Header::AddKept(std::string_view key, std::string_view value, KnownHeader known) {
  std::string_view stored;
  if (known != KnownHeader::kNone) {
    std::string_view name = KnownHeaderName(known);
    stored = key == name ? key : name;
  } else {
    stored = IsCanonical(key) ? key : header_internal::CanonicalCopy(*W(), key);
  }
  // Written as it came when the line reads exactly "name: value\r\n".
  const char* after = value.data() + value.size();
  // The value must start two bytes after the key's end, with ": " between and CRLF behind.
  // "X-Keep:  spaced \r\n" fails by its extra space, so it is written from its parts as "X-Keep:
  // spaced".
  bool line = value.data() == key.data() + key.size() + 2 && key.data()[key.size()] == ':' &&
              key.data()[key.size() + 1] == ' ' && after[0] == '\r' && after[1] == '\n';
  W()->Push(Field{stored, value, known, line});
}

void Header::KeepFields(std::string_view block, std::span<const BlockField> fields,
                        KnownHeader skip) {
  if (fields.empty()) {
    return;
  }
  const char* kept = KeepBlock(block).data();
  Rep* r = W();
  // Makes room for the whole list at once, skipped fields included, so the loop can write into the
  // array directly. CanonicalCopy may grow the arena meanwhile, but that does not move the array.
  r->Reserve(r->size + static_cast<uint32_t>(fields.size()));
  uint32_t i = r->size;
  for (const BlockField& b : fields) {
    // With skip at kNone nothing is left out; without the second test, each unknown field would be
    // dropped.
    if (b.known == skip && skip != KnownHeader::kNone) {
      continue;
    }
    std::string_view key(kept + b.name, b.nameSize);
    std::string_view stored;
    if (b.known != KnownHeader::kNone) {
      stored = kKnownNames[static_cast<size_t>(b.known) - 1].name;
    } else {
      stored = IsCanonical(key) ? key : header_internal::CanonicalCopy(*r, key);
    }
    r->fields[i] = Field{stored, std::string_view(kept + b.value, b.valueSize), b.known, b.line};
    r->Note(i);
    i++;
  }
  // Set once at the end, since the loop counts in i; skipped fields leave no gap.
  r->size = i;
}

void Header::AddImpl(std::string_view key, std::string_view value, bool canonical) {
  KnownHeader k = LookupKnownHeader(key);
  // Reuse the stored key spelling when the key is there already.
  if (k != KnownHeader::kNone) {
    std::string_view storedKey;
    if (rep_ != nullptr && rep_->First(k) >= 0) {
      // The first spelling wins: after AddRaw("ETAG", ...), Add("Etag", ...) stores "ETAG" again,
      // so repeated fields agree.
      storedKey = rep_->fields[rep_->First(k)].Key;
    } else if (canonical) {
      storedKey = KnownHeaderName(k);
    } else {
      storedKey = Intern(key);
    }
    Append(storedKey, Intern(value), k);
    return;
  }
  for (const Field& f : Fields()) {
    if (f.Known == KnownHeader::kNone && EqualFold(f.Key, key)) {
      Append(f.Key, Intern(value), k);
      return;
    }
  }
  std::string_view stored = InternKey(key, canonical);
  Append(stored, Intern(value), k);
}

void Header::Add(KnownHeader key, std::string_view value) {
  std::string_view storedKey = KnownHeaderName(key);
  if (rep_ != nullptr && rep_->First(key) >= 0) {
    storedKey = rep_->fields[rep_->First(key)].Key;
  }
  Append(storedKey, Intern(value), key);
}

void Header::SetImpl(std::string_view key, std::string_view value, bool canonical, KnownHeader k) {
  std::string_view storedKey;
  if (k != KnownHeader::kNone && canonical) {
    storedKey = KnownHeaderName(k);
  } else {
    storedKey = InternKey(key, canonical);
  }
  // Copied before a field is overwritten, so `value` may be a view of the very field being set.
  std::string_view v = Intern(value);
  Rep* r = W();
  // The size stands for "not found", in which case the field is appended; otherwise the first
  // match is replaced where it stands and keeps its place in the order.
  size_t first = r->size;
  if (k != KnownHeader::kNone) {
    if (r->First(k) >= 0) {
      first = static_cast<size_t>(r->First(k));
    }
  } else {
    for (size_t i = 0; i < r->size; i++) {
      if (r->fields[i].Known == KnownHeader::kNone && EqualFold(r->fields[i].Key, key)) {
        first = i;
        break;
      }
    }
  }
  if (first == r->size) {
    Append(storedKey, v, k);
    return;
  }
  r->fields[first].Key = storedKey;
  r->fields[first].Value = v;
  // Key and value no longer lie side by side in one received line, so the field has to be written
  // from its parts.
  r->fields[first].Line = false;
  if (k != KnownHeader::kNone && !r->Multi(k)) {
    return;
  }
  // Closes the gaps left by later fields of the same name. With Vary, X-Mid, Vary, X-End and first
  // = 0, X-Mid stays at 1, X-End moves from 3 to 2, and Truncate(3) drops the rest and rebuilds
  // the slots.
  size_t out = first + 1;
  for (size_t i = first + 1; i < r->size; i++) {
    const Field& f = r->fields[i];
    bool same = k != KnownHeader::kNone ? f.Known == k
                                        : f.Known == KnownHeader::kNone && EqualFold(f.Key, key);
    if (!same) {
      r->fields[out++] = f;
    }
  }
  Truncate(out);
}

// Replaces the first field of this slot, or appends, and removes repeats as SetImpl does. It
// stores f's views as they are, so their bytes must already be in the arena or static.
void Header::PutKnown(const Field& f) {
  Rep* r = W();
  const int first = r->First(f.Known);
  if (first < 0) {
    r->Push(f);
    return;
  }
  r->fields[first] = f;
  if (!r->Multi(f.Known)) {
    return;
  }
  size_t out = static_cast<size_t>(first) + 1;
  for (size_t i = out; i < r->size; i++) {
    if (r->fields[i].Known != f.Known) {
      r->fields[out++] = r->fields[i];
    }
  }
  Truncate(out);
}

namespace {
// Whether AppendField would write `v` byte for byte.
bool SendsAsIs(std::string_view v) {
  if (!v.empty() &&
      (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) {
    return false;
  }
  // Stricter than the writer needs: a control such as 0x01 would be written unchanged, yet fails
  // here and merely takes the slower way through Set.
  return ValidHeaderFieldValue(v);
}
}  // namespace

void Header::SetLines(std::span<const KnownValue> edits) {
  // The block holds the lines only, so that it ends where the next line built will start.
  constexpr size_t kNoted = 16;
  // Remembers the verdicts of the first 16 edits; later values are checked again in the second
  // loop. Both loops must agree, as `total` counts just the lines that pass.
  bool asIs[kNoted];
  size_t total = 0;
  for (size_t i = 0; i < edits.size(); i++) {
    const bool ok = SendsAsIs(edits[i].value);
    if (i < kNoted) {
      asIs[i] = ok;
    }
    if (ok) {
      // The 4 covers the colon, the space and CRLF: "Vary" with the value "*" takes 4 + 1 + 4 = 9
      // bytes.
      total += KnownHeaderName(edits[i].key).size() + edits[i].value.size() + 4;
    }
  }
  char* p = static_cast<char*>(W()->arena.Allocate(total, 1));
  for (size_t i = 0; i < edits.size(); i++) {
    const KnownValue& e = edits[i];
    if (!(i < kNoted ? asIs[i] : SendsAsIs(e.value))) {
      // Allocates its own bytes behind the block reserved above, so p still points at the place
      // for the next line.
      Set(e.key, e.value);
      continue;
    }
    const std::string_view name = KnownHeaderName(e.key);
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    p[0] = ':';
    p[1] = ' ';
    p += 2;
    if (!e.value.empty()) {
      std::memcpy(p, e.value.data(), e.value.size());
    }
    const std::string_view value(p, e.value.size());
    p += e.value.size();
    p[0] = '\r';
    p[1] = '\n';
    p += 2;
    // The line was just built as "name: value\r\n", so it may be marked as one that can be written
    // whole. If a key occurs twice in `edits`, the later one replaces the earlier.
    PutKnown(Field{name, value, e.key, true});
  }
}

void Header::Set(KnownHeader key, std::string_view value) {
  SetImpl(KnownHeaderName(key), value, true, key);
}
void Header::Set(std::string_view key, std::string_view value) {
  SetImpl(key, value, true, LookupKnownHeader(key));
}
void Header::Add(std::string_view key, std::string_view value) { AddImpl(key, value, true); }
void Header::SetRaw(std::string_view key, std::string_view value) {
  SetImpl(key, value, false, LookupKnownHeader(key));
}
// Unlike Add, keeps the caller's spelling even when the name is already present. The slot is still
// noted, so lookups find the field in any case.
void Header::AddRaw(std::string_view key, std::string_view value) {
  std::string_view k = Intern(key);
  Append(k, Intern(value), LookupKnownHeader(key));
}

void Header::SetValues(std::string_view key, std::span<const std::string_view> values) {
  // Removing first means that the new fields go to the end of the order, unlike Set, which keeps
  // the place. An empty list leaves the name absent.
  Del(key);
  KnownHeader known = LookupKnownHeader(key);
  std::string_view k = known != KnownHeader::kNone ? KnownHeaderName(known) : InternKey(key, true);
  for (std::string_view v : values) {
    Append(k, Intern(v), known);
  }
}

// Leaves the slots as they were, so a series of moves must end with Truncate. The map must exist.
void Header::MoveField(size_t from, size_t to) { rep_->fields[to] = rep_->fields[from]; }

// `n` must not exceed the current size. The dropped fields' bytes stay in the arena, and the slots
// are rebuilt because callers move fields before this.
void Header::Truncate(size_t n) {
  if (rep_ == nullptr) {
    return;
  }
  rep_->size = static_cast<uint32_t>(n);
  rep_->RebuildSlots();
}

void Header::Del(KnownHeader key) {
  if (rep_ == nullptr || rep_->First(key) < 0) {
    return;
  }
  RemoveIf([key](const Field& f) { return f.Known == key; });
}

void Header::Del(std::string_view key) {
  if (KnownHeader k = LookupKnownHeader(key); k != KnownHeader::kNone) {
    Del(k);
    return;
  }
  RemoveIf(
      [key](const Field& f) { return f.Known == KnownHeader::kNone && EqualFold(f.Key, key); });
}

std::vector<std::string_view> Header::Keys() const {
  std::vector<std::string_view> keys;
  std::span<const Field> fs = Fields();
  for (size_t i = 0; i < fs.size(); i++) {
    const Field& f = fs[i];
    if (f.Known != KnownHeader::kNone) {
      // A repeated known name is listed at its first position: Vary, X-Mid, Vary gives Vary,
      // X-Mid.
      if (rep_->First(f.Known) == static_cast<int>(i)) {
        keys.push_back(f.Key);
      }
      continue;
    }
    bool seen = false;
    // Other names have no index, so each is compared with the fields before it; the cost grows
    // with the square of their number.
    for (size_t j = 0; j < i && !seen; j++) {
      seen = fs[j].Known == KnownHeader::kNone && EqualFold(fs[j].Key, f.Key);
    }
    if (!seen) {
      keys.push_back(f.Key);
    }
  }
  return keys;
}

// Counts distinct names rather than fields, so two Vary fields count once. It builds the key list
// on each call.
size_t Header::Len() const { return Keys().size(); }

// Empties the map for each handle that shares it, but keeps the arena, so views taken earlier can
// still be read. The space comes back with Renew or the last release.
void Header::Clear() {
  if (rep_ != nullptr) {
    rep_->size = 0;
    rep_->ClearSlots();
  }
}

void Header::Renew() {
  if (rep_ == nullptr) {
    return;
  }
  // A sole owner can reclaim the arena at once, which ends the life of views into it. Otherwise
  // this handle lets go and the other holders keep their fields.
  if (rep_->refs.load(std::memory_order_acquire) == 1) {
    rep_->Reset();
    return;
  }
  *this = Header();
}

// True holds until someone copies this handle, so it is of use while no other thread can do so.
bool Header::Unshared() const {
  return rep_ == nullptr || rep_->refs.load(std::memory_order_acquire) == 1;
}

Header Header::Clone() const {
  Header h;
  for (const Field& f : Fields()) {
    // Compares addresses, not letters: a key that points into the static table can be shared by
    // both maps, any other must be copied.
    bool staticKey =
        f.Known != KnownHeader::kNone && f.Key.data() == KnownHeaderName(f.Known).data();
    if (f.Line) {
      // The copy's line reads as the original's does.
      std::string_view raw = f.LineBytes();
      std::string_view line = h.Intern(raw);
      std::string_view key = f.Key;
      // The key may be the line's own bytes, and then has to point into the new line. For "x-low:
      // 3\r\n" the key "X-Low" is stored apart, so it is copied apart and the line keeps its lower
      // case.
      if (key.data() == raw.data()) {
        key = line.substr(0, key.size());
      } else if (!staticKey) {
        key = h.Intern(key);
      }
      // The stored key has the length of the name in the line even when its case differs, so size
      // + 2 skips the name and ": " either way.
      h.W()->Push(Field{key, line.substr(key.size() + 2, f.Value.size()), f.Known, true});
      continue;
    }
    h.Append(staticKey ? f.Key : h.Intern(f.Key), h.Intern(f.Value), f.Known);
  }
  return h;
}

// Appends one line to `out`. Key and value must not point into `out`, because the resize may move
// its bytes. The key is written as given.
void Header::AppendField(std::string& out, std::string_view key, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  // One growth of `out` and two copies; values practically never hold CR or LF, so they are
  // looked for with a quick scan before any byte is replaced.
  size_t at = out.size();
  out.resize(at + key.size() + value.size() + 4);
  char* q = out.data() + at;
  std::memcpy(q, key.data(), key.size());
  q += key.size();
  *q++ = ':';
  *q++ = ' ';
  if (!value.empty()) {
    std::memcpy(q, value.data(), value.size());
    if (HasLineBreak(value)) {
      // Go's header writer replaces CR and LF so that a value cannot start a new field.
      for (size_t i = 0; i < value.size(); i++) {
        // Replaced one for one, so the length reserved above still fits: "a\r\nB: c" goes out as
        // "a  B: c" on a single line.
        if (q[i] == '\r' || q[i] == '\n') {
          q[i] = ' ';
        }
      }
    }
    q += value.size();
  }
  q[0] = '\r';
  q[1] = '\n';
}

// Writes the fields in stored order, repeats included, without the blank line that ends a head.
void Header::Write(std::string& out) const {
  HeadWriter w(out);
  for (const Field& f : Fields()) {
    w.Add(f);
  }
  w.Done();
}

}  // namespace http
