#include "platform/http/hop_headers.h"

#include <array>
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

void RemoveHopByHopHeaders(Header& h) {
  // The names "Connection" lists, gathered first: the views point into the map's arena, which
  // removing fields leaves in place.
  std::string_view named[16];
  size_t count = 0;
  std::vector<std::string_view> more;
  for (std::string_view v : h.ValuesOf(KnownHeader::kConnection)) {
    ForEachListToken(v, [&](std::string_view tok) {
      if (count < std::size(named)) {
        named[count++] = tok;
      } else {
        more.push_back(tok);
      }
    });
  }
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
