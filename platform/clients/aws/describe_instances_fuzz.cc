// The EC2 answers come from outside: the XML readers must give a value or an error for any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/aws/ec2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)aws::ec2::DecodeDescribeInstances(in);
  (void)aws::ec2::DecodeQueryError(400, in);
  return 0;
}
