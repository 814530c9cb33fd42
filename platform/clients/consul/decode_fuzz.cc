// The catalog and health decoders over any input: an answer either decodes or fails, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/consul/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)clients::consul::DecodeServices(in);
  (void)clients::consul::DecodeCatalogService(in);
  (void)clients::consul::DecodeHealthChecks(in);
  if (auto entries = clients::consul::DecodeServiceEntries(in)) {
    for (const auto& e : *entries) {
      (void)e.AggregatedStatus();
    }
  }
  return 0;
}
