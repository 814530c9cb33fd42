// Arbitrary file texts through the store's reader: whatever loads (and is cleaned as a load
// cleans it) must save to a text that loads again to the same record, and save the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/provider/acme/local_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::provider::acme;  // NOLINT(google-build-using-namespace)
  auto first = DecodeStoredData(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) {
    return 0;
  }
  korvane::provider::acme::StoredData loaded = *first;
  if (!CleanStoredData(*first) && !(*first == loaded)) {
    std::abort();  // nothing dropped, yet the record changed
  }
  auto text = EncodeStoredData(*first);
  if (!text) {
    return 0;
  }
  auto second = DecodeStoredData(*text);
  if (!second || !(*second == *first)) {
    std::abort();
  }
  auto again = EncodeStoredData(*second);
  if (!again || *again != *text) {
    std::abort();
  }
  return 0;
}
