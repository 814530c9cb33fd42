// Header: the fields of a request or response, Go's http.Header as a shared handle. Copies share
// one map (as Go's maps do); Clone() gives an independent one. Keys are canonicalised as
// textproto does unless set raw; lookups ignore case; the order of fields is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);
// True when the comma-separated list `values` holds `token` (case-insensitive, spaces trimmed).
bool HeaderValuesContainToken(std::span<const std::string_view> values, std::string_view token);

namespace header_internal {
struct Rep;
}

class Header {
 public:
  struct Field {
    std::string_view Key;
    std::string_view Value;
  };

  // A new, empty map.
  Header();
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  Header(const Header& o) noexcept;
  Header(Header&& o) noexcept;
  Header& operator=(const Header& o) noexcept;
  Header& operator=(Header&& o) noexcept;
  ~Header();

  // The first value of `key`, or empty. Views stay valid while any handle of this map lives.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  // Calls fn(value) for each value of `key` in order.
  template <class Fn>
  void ForEachValue(std::string_view key, Fn&& fn) const {
    for (const Field& f : Fields()) {
      if (EqualFold(f.Key, key)) {
        fn(f.Value);
      }
    }
  }

  // Replaces every value of `key` with `value` (at the place of the first one).
  void Set(std::string_view key, std::string_view value);
  // Appends a value.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // As Set/Add, but the key is stored as given (Go's direct map assignment).
  void SetRaw(std::string_view key, std::string_view value);
  void AddRaw(std::string_view key, std::string_view value);
  // Replaces all values of `key` with `values`.
  void SetValues(std::string_view key, std::span<const std::string_view> values);

  // The fields in order, one per value.
  std::span<const Field> Fields() const;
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
  // Whether both handles share one map.
  bool SameAs(const Header& o) const { return rep_ == o.rep_; }

  // Appends "Key: value\r\n" for each field (values with CR/LF replaced by spaces), skipping keys
  // for which skip(key) is true.
  void Write(std::string& out) const;
  template <class Skip>
  void WriteSkipping(std::string& out, Skip&& skip) const {
    for (const Field& f : Fields()) {
      if (!skip(f.Key)) {
        AppendField(out, f.Key, f.Value);
      }
    }
  }
  static void AppendField(std::string& out, std::string_view key, std::string_view value);

  // Copies bytes into this map's arena: the view lives as long as the map. For values built in
  // place by the parser.
  std::string_view Intern(std::string_view s);
  // Adds a field whose key and value are already interned (or otherwise outlive the map).
  void AddInterned(std::string_view key, std::string_view value);

 private:
  void AddImpl(std::string_view key, std::string_view value, bool canonical);
  void SetImpl(std::string_view key, std::string_view value, bool canonical);
  std::string_view InternKey(std::string_view key, bool canonical);
  header_internal::Rep* rep_;
};

}  // namespace http
