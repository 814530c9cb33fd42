// Replies come from the network: any bytes must unpack to a message or an error, and what
// unpacks must pack again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clients/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = clients::dns::Unpack(std::span<const uint8_t>(data, size));
  if (m.has_value()) {
    (void)clients::dns::Pack(*m);
  }
  return 0;
}
