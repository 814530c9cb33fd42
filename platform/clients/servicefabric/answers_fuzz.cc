// The cluster's answers and the manifests' label XML come from outside: each reader must give a
// value or an error for any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/servicefabric/servicefabric.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)servicefabric::DecodeApplications(in);
  (void)servicefabric::DecodeServices(in);
  (void)servicefabric::DecodePartitions(in);
  (void)servicefabric::DecodeReplicas(in);
  (void)servicefabric::DecodeInstances(in);
  (void)servicefabric::DecodeProperties(in);
  (void)servicefabric::FindServiceExtension(in, "WebType", "korvane");
  (void)servicefabric::DecodeLabelsXML(in);
  return 0;
}
