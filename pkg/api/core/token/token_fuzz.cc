// Join tokens are pasted by operators: any text must give a token's content or an error, an
// error never repeats the text, and the token made again from a content reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/api/core/token/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto role : {qvorch::v1::WORKER, qvorch::v1::MANAGER}) {
    auto meta = quorvessa::core::token::CheckTokenHash(text, role);
    if (!meta) {
      if (size >= 8 && meta.error().Message().find(text) != std::string::npos) {
        std::abort();
      }
      continue;
    }
    if (meta->nodeRole != role) {
      std::abort();
    }
    // "+1" and "1" read the same, so the made token may differ from the text; its content not.
    auto again =
        quorvessa::core::token::CheckTokenHash(quorvessa::core::token::appendHash(*meta), role);
    if (!again || *again != *meta) {
      std::abort();
    }
  }
  return 0;
}
