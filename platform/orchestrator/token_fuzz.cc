// Join tokens and unlock keys are typed or pasted by operators: any text must give a value or
// an error, and a value must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/orchestrator/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = qvorch::ParseJoinToken(text)) {
    if (qvorch::FormatJoinToken(*t) != text) {
      std::abort();
    }
  }
  if (auto k = qvorch::ParseUnlockKey(text)) {
    if (qvorch::FormatUnlockKey(*k) != text) {
      std::abort();
    }
  }
  return 0;
}
