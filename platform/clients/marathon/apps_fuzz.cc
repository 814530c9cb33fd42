// The application-list decoder over any input: an answer either decodes or fails, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/marathon/marathon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)marathon::DecodeApplications(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
