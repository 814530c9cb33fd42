// The ECS answers come from outside: each reader must give a value or an error for any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/aws/ecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)aws::ecs::DecodeListClusters(in);
  (void)aws::ecs::DecodeListTasks(in);
  (void)aws::ecs::DecodeDescribeTasks(in);
  (void)aws::ecs::DecodeDescribeContainerInstances(in);
  (void)aws::ecs::DecodeDescribeTaskDefinition(in);
  return 0;
}
