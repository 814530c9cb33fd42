// Feeds arbitrary bytes to the server-sent event framing, whole and byte by byte: it must never
// crash, every line it keeps stays under its cap, and the split must not change the events.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/clients/apiclient/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr size_t kCap = 64;
  apiclient::SSEReader whole(kCap);
  auto a = whole.Feed(in);
  apiclient::SSEReader bytes(kCap);
  std::vector<apiclient::ServerSentEvent> b;
  bool failed = false;
  for (char c : in) {
    auto got = bytes.Feed(std::string_view(&c, 1));
    if (!got) {
      failed = true;
      break;
    }
    b.insert(b.end(), got->begin(), got->end());
  }
  if (a.has_value() != !failed) {
    __builtin_trap();
  }
  if (a) {
    if (a->size() != b.size()) {
      __builtin_trap();
    }
    for (size_t i = 0; i < b.size(); ++i) {
      if ((*a)[i].Data != b[i].Data || (*a)[i].Event != b[i].Event || b[i].Event.size() > kCap ||
          b[i].ID.size() > kCap) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
