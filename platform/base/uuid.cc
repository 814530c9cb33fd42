/*
 * Draws 16 random bytes, overwrites six bits with the version and variant, and prints the rest as
 * drawn.
 */
#include "platform/base/uuid.h"

#include <openssl/rand.h>

#include "platform/base/panic.h"

namespace base {

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    throw Panic("random source failed");
  }
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    // Dashes go before bytes 4, 6, 8 and 10: 32 digits plus 4 dashes fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace base
