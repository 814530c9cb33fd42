// Database files may come from anywhere: any bytes must read as a database or give an error,
// every walk over what reads must end, and a write transaction over them must commit or fail,
// never crash or loop.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clients/boltdb/file.h"
#include "platform/clients/boltdb/tx.h"

namespace {

void Write(const uint8_t* data, size_t size) {
  int fd = memfd_create("boltdb-fuzz", MFD_CLOEXEC);
  if (fd < 0) {
    return;
  }
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    if (auto tx = clients::boltdb::WriteTx::Begin(fd)) {
      if (auto b = (*tx)->Root().CreateBucketIfNotExists("korvane")) {
        (void)b->Put("/korvane/k1", "value");
        (void)b->Delete("/korvane/a");
        if (auto nested = b->Bucket("/korvane/nested"); nested && *nested) {
          (void)b->DeleteBucket("/korvane/nested");
        }
        (void)(*tx)->Commit();
      }
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Write(data, size);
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
