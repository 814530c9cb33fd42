#include "platform/http/core/hop_headers.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace http {

bool ValidTrailerHeader(std::string_view key) {
  static constexpr std::array<std::string_view, 21> kForbidden = {"Authorization",
                                                                  "Cache-Control",
                                                                  "Connection",
                                                                  "Content-Encoding",
                                                                  "Content-Length",
                                                                  "Content-Range",
                                                                  "Content-Type",
                                                                  "Expect",
                                                                  "Host",
                                                                  "Keep-Alive",
                                                                  "Max-Forwards",
                                                                  "Pragma",
                                                                  "Proxy-Authenticate",
                                                                  "Proxy-Authorization",
                                                                  "Proxy-Connection",
                                                                  "Range",
                                                                  "Realm",
                                                                  "Te",
                                                                  "Trailer",
                                                                  "Transfer-Encoding",
                                                                  "Www-Authenticate"};
  for (std::string_view f : kForbidden) {
    if (EqualFold(f, key)) {
      return false;
    }
  }
  return true;
}

namespace {

constexpr uint64_t Bit(KnownHeader k) { return uint64_t{1} << static_cast<uint32_t>(k); }
static_assert(kKnownHeaderCount <= 64, "the known fields are sets of bits");
// The hop-by-hop fields of RFC 9110 §7.6.1 and their older forms.
constexpr uint64_t kHopByHop = Bit(KnownHeader::kConnection) | Bit(KnownHeader::kProxyConnection) |
                               Bit(KnownHeader::kKeepAlive) | Bit(KnownHeader::kProxyAuthenticate) |
                               Bit(KnownHeader::kProxyAuthorization) | Bit(KnownHeader::kTe) |
                               Bit(KnownHeader::kTrailer) | Bit(KnownHeader::kTransferEncoding) |
                               Bit(KnownHeader::kUpgrade);

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  const uint64_t present = h.KnownFields();
  if ((present & kHopByHop) == 0) {
    return;  // no Connection either, so nothing it could list
  }
  // The names "Connection" lists, gathered first: the views point into the map's arena, which
  // removing fields leaves in place. Known names go into the set of known fields to drop; the
  // others are compared by name with unknown fields only.
  uint64_t drop = kHopByHop;
  std::string_view named[16];
  size_t count = 0;
  std::vector<std::string_view> more;
  for (std::string_view v : h.ValuesOf(KnownHeader::kConnection)) {
    ForEachListToken(v, [&](std::string_view tok) {
      if (KnownHeader k = LookupKnownHeader(tok); k != KnownHeader::kNone) {
        drop |= Bit(k);
      } else if (count < std::size(named)) {
        named[count++] = tok;
      } else {
        more.push_back(tok);
      }
    });
  }
  if (count == 0) {
    if ((present & drop) != 0) {
      h.RemoveIf([drop](const Header::Field& f) { return (drop & Bit(f.Known)) != 0; });
    }
    return;
  }
  h.RemoveIf([&](const Header::Field& f) {
    if (f.Known != KnownHeader::kNone) {
      return (drop & Bit(f.Known)) != 0;
    }
    for (size_t i = 0; i < count; i++) {
      if (EqualFold(f.Key, named[i])) {
        return true;
      }
    }
    for (std::string_view n : more) {
      if (EqualFold(f.Key, n)) {
        return true;
      }
    }
    return false;
  });
}

}  // namespace http
