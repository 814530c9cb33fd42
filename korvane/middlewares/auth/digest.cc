/*
 * Implements HTTP Digest authentication with MD5 and qop "auth". RequireAuth sends a 401 challenge
 * with a fresh nonce, which NewNonce records in clients_. The client's answer goes to CheckAuth,
 * which parses it, compares realm and opaque, recomputes the response hash from the stored secret
 * and last looks up the nonce. An answer passes only on the object that issued its challenge,
 * since nonces and opaque live in that object's memory. Requests share the nonce table and the
 * tick counter that orders it by use, so both are used under mu_.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "korvane/middlewares/auth/httpauth.h"
#include "korvane/middlewares/auth/password.h"
#include "platform/base/encoding.h"
#include "platform/base/hash.h"
#include "platform/base/panic.h"
#include "platform/http/core/header.h"

namespace korvane::middlewares::auth {

namespace {

// Sixteen random bytes give 22 characters of unpadded URL-safe base64, none of which needs
// escaping in a quoted header value. A failing random source throws, so no predictable token goes
// out.
std::string RandomToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    throw base::Panic("random source failed");
  }
  return base::base64::RawURLEncoding.EncodeToString(
      std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Walks a comma-separated list of name=value pairs. More must be called before each Next, as Next
// expects to stand on a name; once Next fails, the position is inside a bad pair and reading must
// stop.
class paramReader {
 public:
  explicit paramReader(std::string_view s) : s_(s) {}

  // Skips separators; false at the end of the list.
  bool More() {
    while (i_ < s_.size() && (IsSpace(s_[i_]) || s_[i_] == ',')) {
      i_++;
    }
    return i_ < s_.size();
  }

  // One name=value pair; false when it is malformed.
  bool Next(std::string_view& name, std::string& value) {
    size_t start = i_;
    while (i_ < s_.size() && IsTokenChar(s_[i_])) {
      i_++;
    }
    name = s_.substr(start, i_ - start);
    SkipSpace();
    if (name.empty() || i_ >= s_.size() || s_[i_] != '=') {
      return false;
    }
    i_++;
    SkipSpace();
    value.clear();
    if (i_ < s_.size() && s_[i_] == '"') {
      if (!Quoted(value)) {
        return false;
      }
    } else {
      start = i_;
      while (i_ < s_.size() && IsTokenChar(s_[i_])) {
        i_++;
      }
      if (i_ == start) {
        return false;
      }
      value.assign(s_.substr(start, i_ - start));
    }
    SkipSpace();
    // A pair must end at a comma or at the end of the text, so "username=a b" fails at the b.
    return i_ >= s_.size() || s_[i_] == ',';
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) {
      i_++;
    }
  }

  bool Quoted(std::string& out) {
    // Starts on the opening quote and ends just past the closing one. A backslash makes the next
    // character literal, so an escaped quote joins the value instead of ending it.
    for (i_++; i_ < s_.size(); i_++) {
      char c = s_[i_];
      if (c == '"') {
        i_++;
        return true;
      }
      if (c == '\\') {
        if (++i_ >= s_.size()) {
          return false;
        }
        c = s_[i_];
      }
      out.push_back(c);
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::optional<uint64_t> ParseHex(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole text must be a number: "0000000a" gives 10, but "0000000g" stops at the g and is
  // refused, as are empty text and values over 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<DigestCredentials> ParseDigestAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "Digest";
  if (value.size() <= kScheme.size() ||
      !http::EqualFold(value.substr(0, kScheme.size()), kScheme) ||
      !IsSpace(value[kScheme.size()])) {
    return std::nullopt;
  }
  DigestCredentials c;
  std::pair<std::string_view, std::string*> fields[] = {
      {"username", &c.Username}, {"realm", &c.Realm},
      {"nonce", &c.Nonce},       {"uri", &c.URI},
      {"response", &c.Response}, {"algorithm", &c.Algorithm},
      {"cnonce", &c.Cnonce},     {"opaque", &c.Opaque},
      {"qop", &c.Qop},           {"nc", &c.Nc}};
  bool seen[std::size(fields)] = {};
  paramReader params(value.substr(kScheme.size()));
  std::string_view name;
  std::string v;
  while (params.More()) {
    if (!params.Next(name, v)) {
      return std::nullopt;
    }
    for (size_t i = 0; i < std::size(fields); i++) {
      if (http::EqualFold(name, fields[i].first)) {
        // A known name given twice, in whatever letter case, refuses the whole value, so no choice
        // between two values arises. Unknown names are skipped.
        if (seen[i]) {
          return std::nullopt;
        }
        seen[i] = true;
        *fields[i].second = v;
        break;
      }
    }
  }
  return c;
}

DigestAuth::DigestAuth(std::string realm, SecretProvider secrets, Options options)
    : realm_(std::move(realm)),
      opaque_(RandomToken()),
      secrets_(std::move(secrets)),
      options_(options) {}

std::string DigestAuth::CheckAuth(const http::Request& r) {
  std::string_view header = r.Header.Get("Authorization");
  if (header.empty()) {
    return {};
  }
  auto parsed = ParseDigestAuthorization(header);
  if (!parsed) {
    return {};
  }
  const DigestCredentials& c = *parsed;
  // The parser accepts a list with parameters missing, so their absence is caught here: a missing
  // qop, for example, is not "auth".
  if (c.Realm != realm_ || c.Opaque != opaque_ || c.Qop != "auth" ||
      !(c.Algorithm.empty() || c.Algorithm == "MD5") || c.Nonce.empty()) {
    return {};
  }
  // The response covers the target the client names; it must be the one requested.
  const std::string target = r.RequestURI().empty() ? r.URL().RequestURI() : r.RequestURI();
  if (c.URI != target) {
    return {};
  }
  // The number serves the replay check below, while the hash takes the text as sent: "1" and
  // "00000001" are the same count but hash differently.
  auto nc = ParseHex(c.Nc);
  if (!nc) {
    return {};
  }
  std::string_view ha1 = secrets_(c.Username, realm_);
  if (ha1.empty()) {
    return {};
  }
  std::string a2 = r.Method();
  a2 += ':';
  a2 += c.URI;
  // The stored secret is already the hash of user:realm:password, so the password itself is not
  // needed here.
  std::string kd(ha1);
  for (std::string_view part : {std::string_view(c.Nonce), std::string_view(c.Nc),
                                std::string_view(c.Cnonce), std::string_view(c.Qop)}) {
    kd += ':';
    kd += part;
  }
  kd += ':';
  kd += base::Md5Hex(a2);
  // Checked before the nonce table is touched, so a wrong response cannot use up a count or make a
  // nonce look recently used.
  if (!ConstantTimeEqual(base::Md5Hex(kd), c.Response)) {
    return {};
  }
  // Only a nonce issued here, and each nonce count once: a recorded request cannot be replayed.
  std::lock_guard lock(mu_);
  auto it = clients_.find(c.Nonce);
  if (it == clients_.end() || *nc <= it->second.nc) {
    return {};
  }
  // Stored under the same lock as the comparison, so of two simultaneous requests with one count
  // only one passes. Counts may skip ahead but not go back.
  it->second.nc = *nc;
  it->second.lastSeen = ++tick_;
  return c.Username;
}

std::string DigestAuth::NewNonce() {
  std::string nonce = RandomToken();
  std::lock_guard lock(mu_);
  // With size 10 and tolerance 2, the table grows to 13; the next call drops 4 and adds its own
  // nonce, leaving 10. Dropping more than the excess spaces out these full scans.
  if (clients_.size() > options_.ClientCacheSize + options_.ClientCacheTolerance) {
    using entry = std::pair<uint64_t, decltype(clients_)::iterator>;
    std::vector<entry> byAge;
    byAge.reserve(clients_.size());
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      byAge.emplace_back(it->second.lastSeen, it);
    }
    const size_t drop = std::min(byAge.size(), options_.ClientCacheTolerance * 2);
    // Only the split matters, not the order within it: the entries with the lowest lastSeen land
    // in the first drop places, without a full sort.
    std::nth_element(byAge.begin(), byAge.begin() + drop, byAge.end(),
                     [](const entry& a, const entry& b) { return a.first < b.first; });
    for (size_t i = 0; i < drop; i++) {
      clients_.erase(byAge[i].second);
    }
  }
  // Added after the trim, so a new nonce cannot be dropped before its first use. Its count starts
  // at 0, which makes 1 the lowest count accepted.
  clients_[nonce] = client{0, ++tick_};
  return nonce;
}

http::Task<void> DigestAuth::RequireAuth(http::ResponseWriter& w) {
  const std::string challenge = "Digest realm=\"" + realm_ + "\", nonce=\"" + NewNonce() +
                                "\", opaque=\"" + opaque_ + "\", algorithm=\"MD5\", qop=\"auth\"";
  // Awaited here rather than returned, because WriteUnauthorized takes a view of challenge, which
  // must outlive the write.
  co_await WriteUnauthorized(w, challenge);
}

size_t DigestAuth::NonceCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace korvane::middlewares::auth
