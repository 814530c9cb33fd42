/*
 * Decides which names may appear as trailers, and strips the fields that concern a single
 * connection before a message is passed on. The two functions share no state. Stripping takes two
 * passes: the names listed in Connection are collected, then one sweep removes both a fixed set
 * and the collected names.
 */
#include "platform/http/hop_headers.h"

#include <array>
#include <string>
#include <vector>

namespace http {

// Refuses only the names listed, in any letter case, and doesn't check syntax, so an empty or
// malformed name returns true. Keep the array size equal to the number of entries: a spare slot
// would be an empty view, which matches an empty key.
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

void RemoveHopByHopHeaders(Header& h) {
  // The names "Connection" lists, gathered first: the views point into the map's arena, which
  // removing fields leaves in place.
  // Known names are compared by their slot, the others by name with unknown fields only.
  struct Named {
    std::string_view name;
    KnownHeader known;
  };
  // The first 16 names stay on the stack and later ones spill into `more`, so a short list needs
  // no heap memory here and a long one loses nothing.
  Named named[16];
  size_t count = 0;
  std::vector<Named> more;
  for (std::string_view v : h.ValuesOf(KnownHeader::kConnection)) {
    ForEachListToken(v, [&](std::string_view tok) {
      Named n{tok, LookupKnownHeader(tok)};
      if (count < std::size(named)) {
        named[count++] = n;
      } else {
        more.push_back(n);
      }
    });
  }
  // Relies on a field's Known agreeing with LookupKnownHeader for the same name. If the two
  // differ, a listed field is kept, because a field with a slot is not compared by name.
  auto listed = [](const Header::Field& f, const Named& n) {
    return n.known != KnownHeader::kNone
               ? f.Known == n.known
               : f.Known == KnownHeader::kNone && EqualFold(f.Key, n.name);
  };
  // Connection itself goes in this sweep, which is why its list is read beforehand. A caller that
  // needs Upgrade or Te afterwards must save it before the call and add it again.
  h.RemoveIf([&](const Header::Field& f) {
    switch (f.Known) {
      case KnownHeader::kConnection:
      case KnownHeader::kProxyConnection:
      case KnownHeader::kKeepAlive:
      case KnownHeader::kProxyAuthenticate:
      case KnownHeader::kProxyAuthorization:
      case KnownHeader::kTe:
      case KnownHeader::kTrailer:
      case KnownHeader::kTransferEncoding:
      case KnownHeader::kUpgrade:
        return true;
      default:
        break;
    }
    // For "Connection: X-Foo", where X-Foo has no slot, a field spelled "x-foo" matches here by
    // name and is removed.
    for (size_t i = 0; i < count; i++) {
      if (listed(f, named[i])) {
        return true;
      }
    }
    for (const Named& n : more) {
      if (listed(f, n)) {
        return true;
      }
    }
    return false;
  });
}

}  // namespace http
