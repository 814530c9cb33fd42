// PROXY protocol v1 lines from arbitrary bytes: never a crash, never a length past the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = http::ParseProxyHeaderV1(in);
  if (r && r->second > size) {
    std::abort();
  }
  if (r && r->first && !r->first->Local) {
    (void)r->first->Source.String();
  }
  return 0;
}
