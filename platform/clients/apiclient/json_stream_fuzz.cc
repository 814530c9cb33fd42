// Feeds arbitrary bytes to the JSON object framing, whole and in small pieces: it must never
// crash, and the objects it hands out must not depend on how the bytes were split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clients/apiclient/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  apiclient::JSONObjectReader whole(1 << 16);
  auto a = whole.Feed(in);
  apiclient::JSONObjectReader pieces(1 << 16);
  std::vector<std::string> b;
  bool failed = false;
  for (size_t i = 0; i < in.size() && !failed; i += 3) {
    auto got = pieces.Feed(in.substr(i, 3));
    if (!got) {
      failed = true;
      break;
    }
    b.insert(b.end(), got->begin(), got->end());
  }
  if (a.has_value() != !failed || (a && *a != b)) {
    __builtin_trap();
  }
  return 0;
}
