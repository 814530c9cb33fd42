// The API collection and metadata decoders over any input: an answer either decodes or fails,
// never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/rancher/rancher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)rancher::DecodeStacks(in);
  if (auto services = rancher::DecodeServices(in)) {
    for (const auto& s : services->Data) {
      (void)rancher::DecodePublicEndpoints(s.PublicEndpointsJSON);
    }
  }
  (void)rancher::DecodeContainers(in);
  (void)rancher::DecodeAPIKeys(in);
  (void)rancher::DecodeSchemaLinks(in);
  (void)rancher::DecodeMetadataStacks(in);
  (void)rancher::DecodeMetadataVersion(in);
  return 0;
}
