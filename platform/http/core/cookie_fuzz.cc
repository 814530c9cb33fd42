// Feeds arbitrary bytes to the cookie parsers: as Cookie header lines (request) and as
// Set-Cookie values (response), one per line of the input, and prints every cookie parsed
// back. It must never crash, loop or read out of bounds.
#include <cstdint>
#include <string_view>

#include "platform/http/core/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Header request;
  http::Header response;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    request.AddRaw("Cookie", line);
    response.AddRaw("Set-Cookie", line);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  for (const http::Cookie& c : http::ReadCookies(request)) {
    (void)c.String();
  }
  for (const http::Cookie& c : http::ReadSetCookies(response)) {
    (void)c.String();
    (void)c.Valid();
  }
  (void)http::ReadCookies(request, "session");
  return 0;
}
