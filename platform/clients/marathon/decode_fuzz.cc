// The application-list decoder and the event-record parser over any input: an answer either
// decodes or fails, never more. The input is fed to the record parser as a stream, so the same
// bytes cover both.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/apiclient/readers.h"
#include "platform/clients/marathon/marathon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)marathon::DecodeApplications(in);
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
