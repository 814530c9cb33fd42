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
  static constexpr std::array<std::string_view, 9> kHopHeaders = {"Connection",
                                                                  "Proxy-Connection",
                                                                  "Keep-Alive",
                                                                  "Proxy-Authenticate",
                                                                  "Proxy-Authorization",
                                                                  "Te",
                                                                  "Trailer",
                                                                  "Transfer-Encoding",
                                                                  "Upgrade"};
  // Collect first: deleting while iterating the map's fields would move them under us. The
  // views stay valid: the map's bytes live in its arena until the map goes.
  std::string_view small[8];
  size_t count = 0;
  std::vector<std::string_view> more;
  h.ForEachValue("Connection", [&](std::string_view v) {
    ForEachListToken(v, [&](std::string_view tok) {
      if (count < std::size(small)) {
        small[count++] = tok;
      } else {
        more.push_back(tok);
      }
    });
  });
  for (size_t i = 0; i < count; i++) {
    h.Del(small[i]);
  }
  for (std::string_view n : more) {
    h.Del(n);
  }
  for (std::string_view k : kHopHeaders) {
    h.Del(k);
  }
}

}  // namespace http
