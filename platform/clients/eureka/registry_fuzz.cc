// Registry answers come from the network: the decoder must give applications or an error for
// any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/eureka/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)eureka::DecodeApplications(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
