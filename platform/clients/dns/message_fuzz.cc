// Replies come from the network: any bytes must unpack to a message or an error, and what
// unpacks must pack again. A signed answer's record is read by the TSIG check, which must
// refuse anything it cannot verify without reading past the message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clients/dns/message.h"
#include "platform/clients/dns/tsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> wire(data, size);
  auto m = clients::dns::Unpack(wire);
  if (m.has_value()) {
    (void)clients::dns::Pack(*m);
  }
  static const clients::dns::TSIGKey key{"update.key.", "hmac-sha256", "0123456789abcdef"};
  (void)clients::dns::VerifyTSIG(wire, key, "request-mac", 1700000000);
  return 0;
}
