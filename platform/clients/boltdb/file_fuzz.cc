// Database files may come from anywhere: any bytes must read as a database or give an error,
// and every walk over what reads must end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clients/boltdb/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clients::boltdb::MemorySource source(std::span<const uint8_t>(data, size));
  auto db = clients::boltdb::Database::Open(source);
  if (!db) {
    return 0;
  }
  auto bucket = (*db)->TopBucket("korvane");
  if (!bucket || !*bucket) {
    return 0;
  }
  size_t total = 0;
  (void)(*bucket)->Scan("", [&](std::string_view key, std::string_view value) {
    total += key.size() + value.size();
  });
  (void)(*bucket)->Scan("/korvane/k1", [](std::string_view, std::string_view) {});
  (void)(*bucket)->Get("/korvane/a");
  (void)(*bucket)->NestedBucket("/korvane/nested");
  return 0;
}
