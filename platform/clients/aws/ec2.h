// The EC2 operation the container-platform provider reads: DescribeInstances over the Query
// protocol (a signed form POST for "ec2", an XML answer). Only the fields the provider uses are
// read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/aws/json_client.h"

namespace aws::ec2 {

struct Instance {
  std::optional<std::string> InstanceId;
  std::string PrivateIpAddress;
  // The name of its state ("running", "stopped"...); none when the answer has no state.
  std::optional<std::string> StateName;
};

struct InstancesPage {
  std::vector<Instance> Instances;  // of every reservation, in order
  std::string NextToken;
};

// The answer's reader, apart for tests and fuzzing.
base::Result<InstancesPage> DecodeDescribeInstances(std::string_view xml);
// An error answer: "<Code>: <Message>" of its first error, else the status.
base::Error DecodeQueryError(int status, std::string_view xml);

class Client {
 public:
  // The service's address is AWS_ENDPOINT_URL_EC2, else AWS_ENDPOINT_URL, else the regional one.
  static base::Result<std::shared_ptr<Client>> New(const std::string& region, Credentials creds,
                                                   const Environment& env,
                                                   std::function<void(std::string_view)> trace);
  // Every page of the instances with those IDs, each handed to `page` until it returns false.
  base::Status DescribeInstances(
      const base::Context& ctx, const std::vector<std::string>& instanceIds,
      const std::function<bool(const std::vector<Instance>&)>& page) const;

  const std::string& URL() const { return service_->URL(); }

 private:
  Client() = default;
  std::shared_ptr<ServiceClient> service_;
};

}  // namespace aws::ec2
