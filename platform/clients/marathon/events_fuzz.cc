// The event-record parser over any stream: the bytes framed as server-sent events, each record
// either gives an event, nothing, or an error; and the whole input as one record's data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clients/apiclient/readers.h"
#include "platform/clients/marathon/marathon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  apiclient::SSEReader reader(1 << 16);
  if (auto records = reader.Feed(in)) {
    for (const auto& r : *records) {
      (void)marathon::DecodeEvent(r, ~uint64_t{0});
    }
  }
  apiclient::ServerSentEvent whole{"message", std::string(in), ""};
  (void)marathon::DecodeEvent(whole, ~uint64_t{0});
  return 0;
}
