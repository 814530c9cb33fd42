// Feeds arbitrary bytes to the TOML reader of the static configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/configuration/configuration.h"
#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::configuration::GlobalConfiguration c;
  if (reflect::UnmarshalTOML(text, c)) {
    c.SetEffectiveConfiguration("");
    (void)reflect::MarshalJSON(c);
  }
  return 0;
}
