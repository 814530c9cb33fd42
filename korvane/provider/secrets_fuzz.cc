// Feeds arbitrary text to the masking of logged templates and their output: it must never fail,
// and a text holding neither a key block nor a user list must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/provider/secrets.h"
#include "platform/base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string masked = korvane::provider::MaskSecrets(text);
  std::string lower = base::strings::ToLower(text);
  bool sensitive = text.find("-----BEGIN ") != std::string_view::npos ||
                   lower.find("users") != std::string::npos ||
                   lower.find("basicauth") != std::string::npos;
  if (!sensitive && masked != text) {
    __builtin_trap();
  }
  return 0;
}
