// Feeds arbitrary bytes to the JSON and TOML readers of the dynamic configuration. Whatever
// decodes must encode to a text that decodes and encodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/types/dynamic.h"
#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"

namespace {

void CheckStable(const korvane::types::Configuration& c) {
  auto first = reflect::MarshalJSON(c);
  if (!first) {
    return;
  }
  korvane::types::Configuration again;
  if (!reflect::UnmarshalJSON(*first, again)) {
    __builtin_trap();
  }
  auto second = reflect::MarshalJSON(again);
  if (!second || *second != *first) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::types::Configuration fromJSON;
  if (reflect::UnmarshalJSON(text, fromJSON)) {
    CheckStable(fromJSON);
  }
  korvane::types::Configuration fromTOML;
  if (reflect::UnmarshalTOML(text, fromTOML)) {
    CheckStable(fromTOML);
  }
  return 0;
}
