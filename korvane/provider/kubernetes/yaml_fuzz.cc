// Reads arbitrary text with every YAML annotation reader: none may crash, and a rate limit that
// reads holds only rate sets whose periods print and read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/provider/kubernetes/annotations.h"
#include "korvane/provider/kubernetes/weights.h"

namespace k = korvane::provider::kubernetes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)k::parseErrorPages(in);
  (void)k::parseTLSClientHeaders(in);
  (void)k::parseBuffering(in);
  (void)k::parseStringMap(in);
  if (auto rl = k::parseRateLimit(in)) {
    for (const auto& [name, rate] : rl->RateSet) {
      if (!rate) {
        continue;
      }
      varsk::parse::Duration again;
      if (!again.Set(rate->Period.String()) || again != rate->Period) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
