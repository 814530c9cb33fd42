// Feeds arbitrary bytes to the JSON reader of the deployed configuration and of each of its
// halves: deploy payloads and backup archives come from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/types/configuration.h"
#include "platform/reflect/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvessa::types::QuorvessaConfiguration whole;
  if (reflect::UnmarshalJSON(text, whole)) {
    (void)reflect::MarshalJSON(whole);
  }
  quorvessa::types::ServerConfiguration server;
  if (reflect::UnmarshalJSON(text, server)) {
    (void)reflect::MarshalJSON(server);
  }
  quorvessa::types::ProviderConfiguration providers;
  if (reflect::UnmarshalJSON(text, providers)) {
    (void)reflect::MarshalJSON(providers);
  }
  return 0;
}
