// Feeds arbitrary bytes to the decoding of `acme-add-account --privatekey` content, which the
// operator may paste from anywhere.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/cmd/quorvessa/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  if (auto key = quorvessa::cmd::quorvessa::decodePrivateKey(content)) {
    // Without a block, the content goes out unchanged; a block never grows on decoding.
    if (*key != content && key->size() > content.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
