// Feeds arbitrary bytes to the entry-point word syntax and the default entry-point list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/configuration/entrypoints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::configuration::EntryPoints eps;
  auto status = eps.Set(text);
  // A definition is stored whole or not at all.
  if (status ? eps.size() != 1 : !eps.empty()) {
    __builtin_trap();
  }
  korvane::configuration::DefaultEntryPoints defaults;
  (void)defaults.Set(text);
  return 0;
}
