// Header: the fields of a request or response, Go's http.Header as a shared handle. Copies share
// one map (as Go's maps do); Clone() gives an independent one. Keys are canonicalised as
// textproto does unless set raw; lookups ignore case; the order of fields is kept.
//
// The fields the proxy path touches (KnownHeader) have slots: finding, setting or deleting them
// costs no scan. A handle holds no map until something is written to it or it is copied, and a
// moved-from handle is empty again, so idle connections and bodiless requests hold no maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/strings.h"

namespace http {

// textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type". A key holding a byte that
// is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// Writes the canonical form of `key` into `out` (key.size() bytes).
void CanonicalHeaderKeyTo(std::string_view key, char* out);
// True when `key` is non-empty and made of token characters only (RFC 9110 field-name).
bool ValidHeaderFieldName(std::string_view key);
// True when `value` holds no CR, LF or NUL and no other control byte except tab.
bool ValidHeaderFieldValue(std::string_view value);
// Case-insensitive ASCII comparison (base::strings::EqualFoldASCII; base::strings::EqualFold
// folds Unicode instead).
inline bool EqualFold(std::string_view a, std::string_view b) {
  return base::strings::EqualFoldASCII(a, b);
}
// True when the comma-separated list `values` holds `token` (case-insensitive, spaces trimmed).
bool HeaderValuesContainToken(std::span<const std::string_view> values, std::string_view token);
inline bool HeaderValueContainsToken(std::string_view value, std::string_view token) {
  return HeaderValuesContainToken(std::span(&value, 1), token);
}

// The fields with a slot of their own in every map.
enum class KnownHeader : uint8_t {
  kNone = 0,
  kHost,
  kContentLength,
  kTransferEncoding,
  kConnection,
  kUpgrade,
  kTe,
  kTrailer,
  kContentType,
  kContentEncoding,
  kDate,
  kCookie,
  kSetCookie,
  kExpect,
  kKeepAlive,
  kProxyConnection,
  kProxyAuthenticate,
  kProxyAuthorization,
  kXForwardedFor,
  kXForwardedHost,
  kXForwardedProto,
  kXForwardedPort,
  kXForwardedServer,
  kXForwardedPrefix,
  kXRealIp,
  kAuthorization,
  // Fields of everyday requests and answers that the proxy path only carries: a slot spares
  // them a lookup by name and a canonical copy of their key.
  kServer,
  kLastModified,
  kEtag,
  kAcceptRanges,
  kCacheControl,
  kVary,
  kExpires,
  kLocation,
  kUserAgent,
  kAccept,
  kAcceptEncoding,
  kAcceptLanguage,
  kReferer,
  kOrigin,
  kIfNoneMatch,
  kIfModifiedSince,
  kCount,
};
inline constexpr size_t kKnownHeaderCount = static_cast<size_t>(KnownHeader::kCount);

// The slot of `key` (any case), or kNone.
KnownHeader LookupKnownHeader(std::string_view key);
// The canonical spelling of a known field ("Content-Length").
std::string_view KnownHeaderName(KnownHeader k);

namespace header_internal {
struct Rep;
}

class Header {
 public:
  struct Field {
    std::string_view Key;
    std::string_view Value;
    KnownHeader Known = KnownHeader::kNone;
    // The field is a line of a parsed head block, kept as it came, or one built by SetLines
    // from a checked value: the name (in the spelling it came in, which may differ from Key in
    // case), ": ", Value and CRLF lie there byte for byte, so the line is written as a span of
    // the block (and needs no check).
    bool Line = false;
    // The bytes of the line, when Line is set.
    std::string_view LineBytes() const {
      return {Value.data() - Key.size() - 2, Key.size() + 2 + Value.size() + 2};
    }
  };

  // An empty map; it takes memory only once a field is added or the handle is copied.
  Header() noexcept = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  // A copy shares the map (creating it first when there is none yet, so that both see what
  // either adds later).
  Header(const Header& o) noexcept;
  // The moved-from handle is empty and holds no map.
  Header(Header&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  Header& operator=(const Header& o) noexcept;
  Header& operator=(Header&& o) noexcept;
  ~Header();

  // The first value of `key`, or empty. Views stay valid while any handle of this map lives.
  std::string_view Get(std::string_view key) const;
  std::string_view Get(KnownHeader key) const;
  bool Has(std::string_view key) const;
  bool Has(KnownHeader key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  std::vector<std::string_view> Values(KnownHeader key) const;

  // The values of one key in order, without a copy: `for (std::string_view v : h.ValuesOf(k))`.
  class ValueRange {
   public:
    class iterator {
     public:
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const ValueRange* r, size_t i) : r_(r), i_(i) { Skip(); }
      std::string_view operator*() const { return r_->fields_[i_].Value; }
      iterator& operator++() {
        i_++;
        Skip();
        return *this;
      }
      iterator operator++(int) {
        iterator t = *this;
        ++*this;
        return t;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      void Skip();
      const ValueRange* r_ = nullptr;
      size_t i_ = 0;
    };
    iterator begin() const { return iterator(this, start_); }
    iterator end() const { return iterator(this, fields_.size()); }
    bool empty() const { return begin() == end(); }

   private:
    friend class Header;
    ValueRange(std::span<const Field> fields, size_t start, KnownHeader known, std::string_view key)
        : fields_(fields), start_(start), known_(known), key_(key) {}
    bool Matches(const Field& f) const;
    std::span<const Field> fields_;
    size_t start_;
    KnownHeader known_;
    std::string_view key_;
  };
  ValueRange ValuesOf(std::string_view key) const;
  ValueRange ValuesOf(KnownHeader key) const;

  // Calls fn(value) for each value of `key` in order.
  template <class Fn>
  void ForEachValue(std::string_view key, Fn&& fn) const {
    for (std::string_view v : ValuesOf(key)) {
      fn(v);
    }
  }
  template <class Fn>
  void ForEachValue(KnownHeader key, Fn&& fn) const {
    for (std::string_view v : ValuesOf(key)) {
      fn(v);
    }
  }

  // Replaces every value of `key` with `value` (at the place of the first one).
  void Set(std::string_view key, std::string_view value);
  void Set(KnownHeader key, std::string_view value);
  // Set(e.key, e.value) for each edit in order, with the new fields' lines built together: a
  // value that goes out as it is (no white space around it, no control byte but tab) becomes a
  // line in one block shared by the edits, written later as one span with the lines next to it;
  // any other value is set as Set sets it.
  struct KnownValue {
    KnownHeader key;
    std::string_view value;
  };
  void SetLines(std::span<const KnownValue> edits);
  void SetLine(KnownHeader key, std::string_view value) {
    const KnownValue e{key, value};
    SetLines(std::span(&e, 1));
  }
  // Appends a value.
  void Add(std::string_view key, std::string_view value);
  void Add(KnownHeader key, std::string_view value);
  void Del(std::string_view key);
  void Del(KnownHeader key);
  // As Set/Add, but the key is stored as given (Go's direct map assignment).
  void SetRaw(std::string_view key, std::string_view value);
  void AddRaw(std::string_view key, std::string_view value);
  // Replaces all values of `key` with `values`.
  void SetValues(std::string_view key, std::span<const std::string_view> values);
  // Removes, in one pass, every field for which drop(field) is true.
  template <class Pred>
  void RemoveIf(Pred&& drop) {
    size_t n = Fields().size();
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
      const Field& f = Fields()[i];
      if (!drop(f)) {
        if (out != i) {
          MoveField(i, out);
        }
        out++;
      }
    }
    if (out != n) {
      Truncate(out);
    }
  }

  // The fields in order, one per value.
  std::span<const Field> Fields() const;
  // The known fields the map holds, as a set of bits: bit k for KnownHeader k.
  uint64_t KnownFields() const;
  // The distinct keys in order of first appearance (stored spelling).
  std::vector<std::string_view> Keys() const;
  size_t Len() const;  // number of distinct keys, as len() of Go's map
  bool Empty() const { return Fields().empty(); }
  void Clear();
  // Makes this handle a new, empty map, as `*this = Header()` does; the old map is emptied and
  // kept when no other handle shares it, which spares a request its map exchange.
  void Renew();

  // An independent copy.
  Header Clone() const;
  // Whether both handles share one map (two handles without a map count as sharing).
  bool SameAs(const Header& o) const { return rep_ == o.rep_; }
  // Whether no other handle shares this map.
  bool Unshared() const;

  // Appends "Key: value\r\n" for each field (values with CR/LF replaced by spaces), skipping keys
  // for which skip(key) is true.
  void Write(std::string& out) const;
  template <class Skip>
  void WriteSkipping(std::string& out, Skip&& skip) const {
    HeadWriter w(out);
    for (const Field& f : Fields()) {
      if (!skip(f.Key)) {
        w.Add(f);
      }
    }
    w.Done();
  }
  // Writes fields into `out`: lines of a kept head block that follow each other there go out
  // as one copy of their run, the other fields as AppendField writes them.
  class HeadWriter {
   public:
    explicit HeadWriter(std::string& out) : out_(out) {}
    void Add(const Field& f) {
      if (f.Line) {
        std::string_view line = f.LineBytes();
        if (line.data() != runEnd_) {
          Done();
          run_ = line.data();
        }
        runEnd_ = line.data() + line.size();
        return;
      }
      Done();
      AppendField(out_, f.Key, f.Value);
    }
    // Copies the pending run; call before writing anything else into `out`, and at the end.
    void Done() {
      if (run_ != runEnd_) {
        out_.append(run_, static_cast<size_t>(runEnd_ - run_));
      }
      run_ = runEnd_ = nullptr;
    }

   private:
    std::string& out_;
    const char* run_ = nullptr;
    const char* runEnd_ = nullptr;
  };
  static void AppendField(std::string& out, std::string_view key, std::string_view value);

  // Copies bytes into this map's arena: the view lives as long as the map. For values built in
  // place by the parser.
  std::string_view Intern(std::string_view s);
  // Adds a field whose key and value are already interned (or otherwise outlive the map).
  void AddInterned(std::string_view key, std::string_view value);
  // Adds a field as a parser reads it: the key is canonicalised (known keys take their static
  // spelling) and nothing is searched, so that n fields cost O(n).
  void AddParsed(std::string_view key, std::string_view value);
  // The same with the key's slot already looked up (LookupKnownHeader(key)).
  void AddParsed(std::string_view key, std::string_view value, KnownHeader known);

  // Head blocks: a parser keeps the field lines of a head with one copy into this map
  // (KeepBlock), then indexes each field as views into that copy (AddKept): no field is copied
  // on its own, and fields no one changes are written out as spans of the block. Changing a
  // field records the new bytes beside the block; the block itself never changes while the map
  // lives, so views and spans taken from it stay valid whatever is edited later.
  std::string_view KeepBlock(std::string_view block) { return Intern(block); }
  // `key` and `value` lie in a kept block, `value` followed there by CRLF (or LF) and preceded
  // by the colon and optional white space; `known` is LookupKnownHeader(key).
  void AddKept(std::string_view key, std::string_view value, KnownHeader known);
  // A field line a parser found in a block it has not kept yet, as offsets into the block.
  struct BlockField {
    uint32_t name;
    uint32_t nameSize;
    uint32_t value;
    uint32_t valueSize;
    KnownHeader known;  // LookupKnownHeader of the name
    bool line;          // the line reads exactly "name: value\r\n"
  };
  // KeepBlock(block), then the fields, in order, as views into the copy: one copy and one
  // growth of the field list for a whole head. Fields of the slot `skip` are left out.
  void KeepFields(std::string_view block, std::span<const BlockField> fields,
                  KnownHeader skip = KnownHeader::kNone);

 private:
  header_internal::Rep* W();
  void AddImpl(std::string_view key, std::string_view value, bool canonical);
  // `k` is LookupKnownHeader(key).
  void SetImpl(std::string_view key, std::string_view value, bool canonical, KnownHeader k);
  // Puts `f` (a known field) in the place of the first field of its key, removing the others,
  // or at the end.
  void PutKnown(const Field& f);
  void Append(std::string_view key, std::string_view value, KnownHeader known);
  std::string_view InternKey(std::string_view key, bool canonical);
  void MoveField(size_t from, size_t to);
  void Truncate(size_t n);
  mutable header_internal::Rep* rep_ = nullptr;
};

inline bool Header::ValueRange::Matches(const Field& f) const {
  if (known_ != KnownHeader::kNone) {
    return f.Known == known_;
  }
  return f.Known == KnownHeader::kNone && EqualFold(f.Key, key_);
}

inline void Header::ValueRange::iterator::Skip() {
  while (i_ < r_->fields_.size() && !r_->Matches(r_->fields_[i_])) {
    i_++;
  }
}

}  // namespace http
