// Feeds arbitrary bodies to the decoders of the event stream, container inspections, services and
// tasks: each either decodes or fails with an error, and never crashes. The first byte picks the
// decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/docker/docker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)docker::decode::EventBody(body);
      break;
    case 1:
      (void)docker::decode::ContainerBody(body);
      break;
    case 2:
      (void)docker::decode::ServicesBody(body);
      break;
    default:
      (void)docker::decode::TasksBody(body);
      break;
  }
  return 0;
}
