// The ECS operations the container-platform provider reads (JSON 1.1, signed for "ecs"): the
// clusters, the tasks of a cluster with their containers, the container instances they run on
// and the task definitions. Only the fields the provider uses are decoded; an absent number
// reads as 0, an absent text as empty. Each operation's error names the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/aws/json_client.h"

namespace aws::ecs {

struct PortBinding {
  int64_t ContainerPort = 0;
  int64_t HostPort = 0;
};

struct NetworkInterface {
  std::string PrivateIpv4Address;
};

struct Container {
  std::string Name;
  std::vector<PortBinding> NetworkBindings;
  std::vector<NetworkInterface> NetworkInterfaces;
};

struct Task {
  std::string TaskArn;
  std::string LastStatus;
  std::string Group;
  std::optional<std::string> ContainerInstanceArn;
  std::string TaskDefinitionArn;
  size_t Attachments = 0;  // the task's own network interfaces
  std::vector<Container> Containers;
};

struct ContainerInstance {
  std::string ContainerInstanceArn;
  std::string Ec2InstanceId;
};

struct ContainerDefinition {
  std::string Name;
  std::vector<PortBinding> PortMappings;
  std::map<std::string, std::string, std::less<>> DockerLabels;
};

struct TaskDefinition {
  std::vector<ContainerDefinition> ContainerDefinitions;
};

// Identifiers of one page and the token of the next ("" on the last page).
struct Page {
  std::vector<std::string> Arns;
  std::string NextToken;
};

// The answers' readers, apart for tests and fuzzing.
base::Result<Page> DecodeListClusters(std::string_view body);
base::Result<Page> DecodeListTasks(std::string_view body);
base::Result<std::vector<Task>> DecodeDescribeTasks(std::string_view body);
base::Result<std::vector<ContainerInstance>> DecodeDescribeContainerInstances(
    std::string_view body);
base::Result<TaskDefinition> DecodeDescribeTaskDefinition(std::string_view body);

class Client {
 public:
  // The service's address as JSONClient finds it (AWS_ENDPOINT_URL_ECS among them).
  static base::Result<std::shared_ptr<Client>> New(const std::string& region, Credentials creds,
                                                   const Environment& env,
                                                   std::function<void(std::string_view)> trace);

  base::Result<Page> ListClusters(const base::Context& ctx, const std::string& nextToken) const;
  // Every page of the cluster's tasks of that desired status, each handed to `page` until it
  // returns false.
  base::Status ListTasks(const base::Context& ctx, const std::string& cluster,
                         const std::string& desiredStatus,
                         const std::function<bool(const std::vector<std::string>&)>& page) const;
  base::Result<std::vector<Task>> DescribeTasks(const base::Context& ctx,
                                                const std::string& cluster,
                                                const std::vector<std::string>& tasks) const;
  base::Result<std::vector<ContainerInstance>> DescribeContainerInstances(
      const base::Context& ctx, const std::string& cluster,
      const std::vector<std::string>& containerInstances) const;
  base::Result<TaskDefinition> DescribeTaskDefinition(const base::Context& ctx,
                                                      const std::string& taskDefinition) const;

  const std::string& URL() const { return json_->URL(); }

 private:
  Client() = default;
  std::shared_ptr<JSONClient> json_;
};

}  // namespace aws::ecs
