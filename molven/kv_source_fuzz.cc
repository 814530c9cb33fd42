// Feeds arbitrary store content (one "key=value" pair per line, "\n" in a value written as
// "\\n") to the key-value source's load under the prefixes "p" and "/p" (the store's keys are
// exact bytes), and stores what it loaded again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "molven/kv_source.h"
#include "molven/sample_test.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/memory/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = clients::kv::memory::New();
  for (const auto& line : base::strings::Split(text, "\n")) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      (void)store->Put(line.substr(0, eq),
                       base::strings::ReplaceAll(line.substr(eq + 1), "\\n", "\n"));
    }
  }
  for (const char* prefix : {"p", "/p"}) {
    molven::KvSource source(store, prefix);
    sample::Root record;
    if (source.LoadConfig(reflect::ValueOf(record))) {
      molven::KvSource again(clients::kv::memory::New(), prefix);
      (void)again.StoreConfig(reflect::ValueOf(record));
    }
  }
  return 0;
}
