// Table items come from outside: the attribute decoder must give a record or an error for any
// bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/provider/dynamodb/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  korvane::types::Backend backend;
  (void)korvane::provider::dynamodb::UnmarshalBackend(in, backend);
  korvane::types::Frontend frontend;
  (void)korvane::provider::dynamodb::UnmarshalFrontend(in, frontend);
  return 0;
}
