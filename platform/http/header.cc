/*
 * Keeps header fields as an ordered list of key and value views whose bytes sit in one
 * reference-counted arena. Copying a handle shares that map, so a change through one handle shows
 * in the others. Set and Add copy bytes into the arena and then store views; lookups scan the
 * list, ignoring case. Removing a field drops its views but not its bytes, which stay until the
 * last handle goes or Renew resets an unshared map. The count is atomic but the list has no lock,
 * so threads sharing a map must order their writes themselves.
 */
#include "platform/http/header.h"

#include <cstring>
#include <memory_resource>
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
    for (int c = 'a'; c <= 'z'; c++) {
      t[c] = true;
      // The letter cases lie 32 apart in ASCII: 'a' is 97 and 97 - 32 = 65 is 'A'.
      t[c - 32] = true;
    }
  }
  constexpr bool operator[](unsigned char c) const { return t[c]; }
};
constexpr TokenTable kTokenTable;

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Lets InternKey skip the recasing pass. "Content-type" fails at its second 't', since a letter
// after a hyphen must be upper case. A key like "a b" fails at 'a' before the space is seen, yet
// ends up unchanged too, because CanonicalHeaderKeyTo checks for non-token bytes itself.
bool IsCanonical(std::string_view key) {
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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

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

bool ValidHeaderFieldValue(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test; as
    // unsigned they pass.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return false;
    }
  }
  return true;
}

void CanonicalHeaderKeyTo(std::string_view key, char* out) {
  // The whole key is checked before any recasing, so a key is either recased throughout or copied
  // byte for byte.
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

bool HeaderValuesContainToken(std::span<const std::string_view> values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      // For "gzip, close" the comma is at 4: "gzip" is compared, five characters go, and " close"
      // is trimmed and compared. With no comma, substr takes the rest.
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
      if (comma == std::string_view::npos) {
        break;
      }
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace header_internal {

// One map: its fields and the arena that holds their bytes. Freed maps go back to a small
// per-thread pool with their arena reset, so a request's header map costs no allocation.
struct Rep {
  static constexpr size_t kInline = 2048;
  // Starts at one for the handle that creates or reuses the map.
  std::atomic<int> refs{1};
  alignas(std::max_align_t) char buf[kInline];
  // Member order matters: the arena needs buf before it, and fields must be destroyed before the
  // arena it allocates from. Past kInline bytes the arena takes heap blocks.
  std::pmr::monotonic_buffer_resource arena{buf, kInline, std::pmr::new_delete_resource()};
  std::pmr::vector<Header::Field> fields{&arena};

  void Reset() {
    {
      // The vector has to give up its block before release() rewinds the arena. A plain clear()
      // would keep a capacity pointing into memory that is about to be handed out again.
      std::pmr::vector<Header::Field> tmp(&arena);
      tmp.swap(fields);
    }
    arena.release();
  }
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
// Bounds what an idle thread holds: 512 maps of 2048 inline bytes make 1 MiB of buffers.
constexpr size_t kMaxPooled = 512;

Rep* NewRep() {
  if (!pool.free.empty()) {
    Rep* r = pool.free.back();
    pool.free.pop_back();
    r->refs.store(1, std::memory_order_relaxed);
    return r;
  }
  return new Rep;
}

// fetch_sub returns the old count, so 1 means this was the last handle. The acquire-release order
// makes other threads' earlier use of the map finish before Reset. The map joins the pool of the
// thread that drops it, not of the one that made it.
void Unref(Rep* r) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  r->Reset();
  if (pool.free.size() < kMaxPooled) {
    pool.free.push_back(r);
    return;
  }
  delete r;
}
}  // namespace

}  // namespace header_internal

using header_internal::Rep;

Header::Header() : rep_(header_internal::NewRep()) {}

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields)
    : Header() {
  for (const auto& [k, v] : fields) {
    Add(k, v);
  }
}

Header::Header(const Header& o) noexcept : rep_(o.rep_) {
  // Relaxed is enough, as `o` already keeps the map alive.
  rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

Header::Header(Header&& o) noexcept : rep_(o.rep_) {
  // A moved-from handle gets a fresh map so that it stays usable.
  o.rep_ = header_internal::NewRep();
}

Header& Header::operator=(const Header& o) noexcept {
  if (rep_ != o.rep_) {
    o.rep_->refs.fetch_add(1, std::memory_order_relaxed);
    header_internal::Unref(rep_);
    rep_ = o.rep_;
  }
  return *this;
}

Header& Header::operator=(Header&& o) noexcept {
  if (this != &o) {
    // The old map passes to `o` and is dropped only when `o` is destroyed or reassigned.
    std::swap(rep_, o.rep_);
  }
  return *this;
}

Header::~Header() { header_internal::Unref(rep_); }

// Alignment 1 packs strings without gaps. Empty input takes no arena space and gives a view with a
// null data pointer.
std::string_view Header::Intern(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  char* p = static_cast<char*>(rep_->arena.allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::string_view Header::InternKey(std::string_view key, bool canonical) {
  if (!canonical || IsCanonical(key)) {
    return Intern(key);
  }
  char* p = static_cast<char*>(rep_->arena.allocate(key.size(), 1));
  CanonicalHeaderKeyTo(key, p);
  return {p, key.size()};
}

// An absent key and an empty value look alike here; Has tells them apart.
std::string_view Header::Get(std::string_view key) const {
  for (const Field& f : rep_->fields) {
    if (EqualFold(f.Key, key)) {
      return f.Value;
    }
  }
  return {};
}

bool Header::Has(std::string_view key) const {
  for (const Field& f : rep_->fields) {
    if (EqualFold(f.Key, key)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  ForEachValue(key, [&](std::string_view v) { out.push_back(v); });
  return out;
}

void Header::AddInterned(std::string_view key, std::string_view value) {
  // A monotonic arena doesn't reuse outgrown blocks, so growing from one slot upwards would waste
  // space. Capacity is zero in a new map and again after Reset.
  if (rep_->fields.capacity() == 0) {
    rep_->fields.reserve(16);
  }
  rep_->fields.push_back(Field{key, value});
}

void Header::AddImpl(std::string_view key, std::string_view value, bool canonical) {
  // Reuse the stored key spelling when the key is there already.
  for (const Field& f : rep_->fields) {
    if (EqualFold(f.Key, key)) {
      // Sharing the stored key saves a copy and keeps a raw spelling: after AddRaw("x-id", ...),
      // Add("X-Id", ...) stores "x-id" again.
      AddInterned(f.Key, Intern(value));
      return;
    }
  }
  std::string_view k = InternKey(key, canonical);
  AddInterned(k, Intern(value));
}

void Header::SetImpl(std::string_view key, std::string_view value, bool canonical) {
  auto& fs = rep_->fields;
  size_t first = fs.size();
  for (size_t i = 0; i < fs.size(); i++) {
    if (EqualFold(fs[i].Key, key)) {
      first = i;
      break;
    }
  }
  std::string_view v = Intern(value);
  if (first == fs.size()) {
    AddInterned(InternKey(key, canonical), v);
    return;
  }
  // Unlike AddImpl, the stored spelling is replaced by the one this call asks for.
  fs[first].Key = InternKey(key, canonical);
  fs[first].Value = v;
  // Closes the gaps left by later duplicates. With keys A, B, a, C and Set("A"), out starts at 1,
  // B stays, "a" is skipped, C moves to slot 2 and the size becomes 3.
  size_t out = first + 1;
  for (size_t i = first + 1; i < fs.size(); i++) {
    if (!EqualFold(fs[i].Key, key)) {
      fs[out++] = fs[i];
    }
  }
  fs.resize(out);
}

void Header::Set(std::string_view key, std::string_view value) { SetImpl(key, value, true); }
void Header::Add(std::string_view key, std::string_view value) { AddImpl(key, value, true); }
void Header::SetRaw(std::string_view key, std::string_view value) { SetImpl(key, value, false); }
void Header::AddRaw(std::string_view key, std::string_view value) {
  AddInterned(Intern(key), Intern(value));
}

void Header::SetValues(std::string_view key, std::span<const std::string_view> values) {
  // Del leaves the arena bytes alone, so `key` and `values` may be views into this same map. The
  // new fields go to the end, and an empty `values` just removes the key.
  Del(key);
  std::string_view k = InternKey(key, true);
  for (std::string_view v : values) {
    AddInterned(k, Intern(v));
  }
}

void Header::Del(std::string_view key) {
  auto& fs = rep_->fields;
  size_t out = 0;
  for (size_t i = 0; i < fs.size(); i++) {
    if (!EqualFold(fs[i].Key, key)) {
      fs[out++] = fs[i];
    }
  }
  fs.resize(out);
}

std::span<const Header::Field> Header::Fields() const {
  return {rep_->fields.data(), rep_->fields.size()};
}

std::vector<std::string_view> Header::Keys() const {
  std::vector<std::string_view> keys;
  for (const Field& f : rep_->fields) {
    bool seen = false;
    for (std::string_view k : keys) {
      if (EqualFold(k, f.Key)) {
        seen = true;
        break;
      }
    }
    if (!seen) {
      keys.push_back(f.Key);
    }
  }
  return keys;
}

size_t Header::Len() const { return Keys().size(); }

// Empties the map for every handle sharing it, while arena bytes and list capacity stay in use.
void Header::Clear() { rep_->fields.clear(); }

void Header::Renew() {
  // With a count of one no other handle can see the reset, but views taken from this map earlier
  // become invalid.
  if (rep_->refs.load(std::memory_order_acquire) == 1) {
    rep_->Reset();
    return;
  }
  *this = Header();
}

Header Header::Clone() const {
  Header h;
  for (const Field& f : rep_->fields) {
    // Interning into `h` gives the copy its own bytes, so it can outlive this map.
    h.AddInterned(h.Intern(f.Key), h.Intern(f.Value));
  }
  return h;
}

void Header::AppendField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  // Go's header writer replaces CR and LF so that a value cannot start a new field.
  size_t start = out.size();
  // Trimming comes before the replacement below, so spaces made from a trailing CR or LF remain:
  // "a\r\n" is written as "a" and two spaces.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  out.append(value);
  for (size_t i = start; i < out.size(); i++) {
    if (out[i] == '\r' || out[i] == '\n') {
      out[i] = ' ';
    }
  }
  out.append("\r\n");
}

void Header::Write(std::string& out) const {
  for (const Field& f : rep_->fields) {
    AppendField(out, f.Key, f.Value);
  }
}

}  // namespace http
