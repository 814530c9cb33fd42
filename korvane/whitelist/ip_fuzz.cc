// White-list entries and X-Forwarded-For values come from configuration and from clients:
// parsing and checking them must never crash, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/whitelist/ip.h"

// Runs one input through both roles a text can have: split into lines it serves as the list
// entries, and whole it serves as the X-Forwarded-For value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  size_t start = 0;
  // After a final newline start equals the size, which gives one last empty entry; the loop then
  // ends at the break.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    entries.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  for (const std::string& e : entries) {
    if (auto a = korvane::whitelist::parseIP(e)) {
      (void)a->String();
    }
    if (auto n = korvane::whitelist::ParseCIDR(e)) {
      (void)n->String();
    }
  }
  auto ip = korvane::whitelist::IP::NewIP(entries, false, true);
  http::Request r;
  // The peer address is the first 48 bytes of the same input.
  r.RemoteAddr = std::string(text.substr(0, 48));
  r.Header.Add("X-Forwarded-For", text);
  if (ip) {
    (void)ip->IsAuthorized(r);
    (void)base::Sprintf("%v", *ip);
  } else {
    // One unparsable line makes NewIP fail, so a fixed list that parses lets the request check
    // still run on the text.
    auto fallback = korvane::whitelist::IP::NewIP({"10.0.0.0/8", "::1"}, false, true);
    (void)fallback->IsAuthorized(r);
  }
  return 0;
}
