// Endpoint data comes from the cluster, as each replica registered it: the decoder and the
// default-endpoint choice must give a value or an error for any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane-extra-service-fabric/cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)korvane_extra_service_fabric::decodeEndpointData(in);
  servicefabric::ReplicaItemBase base;
  base.Address = std::string(in);
  (void)korvane_extra_service_fabric::getReplicaDefaultEndpoint(base);
  return 0;
}
