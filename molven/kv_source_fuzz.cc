// Feeds arbitrary store content (one "key=value" pair per line, "\n" in a value written as
// "\\n") to the key-value source's load, and stores what it loaded again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "molven/kv_source.h"
#include "molven/memory_store_test.h"
#include "molven/sample_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = std::make_shared<molven::MemoryStore>();
  for (const auto& line : base::strings::Split(text, "\n")) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      store->keys[line.substr(0, eq)] = base::strings::ReplaceAll(line.substr(eq + 1), "\\n", "\n");
    }
  }
  molven::KvSource source(store, "/p");
  sample::Root record;
  if (source.LoadConfig(reflect::ValueOf(record))) {
    molven::KvSource again(std::make_shared<molven::MemoryStore>(), "/p");
    (void)again.StoreConfig(reflect::ValueOf(record));
  }
  return 0;
}
