// The shared credentials file, the credentials documents and the identity document come from
// outside: their readers must give a value or an error for any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/aws/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)aws::ParseSharedCredentials(in);
  (void)aws::ParseCredentialsDocument(in);
  (void)aws::ParseIdentityRegion(in);
  return 0;
}
