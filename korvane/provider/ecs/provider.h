// The Amazon ECS provider: the running containers of ECS clusters, each found with its task
// definition (cached for the whole process) and, for tasks without a network interface of their
// own, its EC2 host; rendered with the version-2 label template and sent as one configuration,
// again every RefreshSeconds with Watch on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/ecs/settings/settings.h"
#include "korvane/provider/label/label.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/aws/credentials.h"
#include "platform/clients/aws/ec2.h"
#include "platform/clients/aws/ecs.h"
#include "platform/tmpl/value.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace korvane::provider::ecs {

struct portMapping {
  int64_t containerPort = 0;
  int64_t hostPort = 0;
};

// Where a container runs.
struct machine {
  std::string state;
  std::string privateIP;
  std::vector<portMapping> ports;  // in the order received
};

// One running container of a task.
struct ecsInstance {
  std::string Name;  // the task's group (its first ":" as "-"), "-", the container's name
  std::string ID;    // the last 12 characters of the task's ARN
  // The container's definition, inside its task definition.
  std::shared_ptr<const aws::ecs::ContainerDefinition> containerDefinition;
  ecs::machine machine;
  label::Labels KorvaneLabels;  // every Docker label of the definition
  label::Labels SegmentLabels;  // set per segment by the version-2 builder
  std::string SegmentName;
};

// The ECS and EC2 clients of one attempt.
struct awsClient {
  std::shared_ptr<aws::ecs::Client> ecs;
  std::shared_ptr<aws::ec2::Client> ec2;
};

// Task definitions by task ARN: an entry lives 30 minutes; expired entries are dropped every 5
// minutes (at the first use after that). Safe for concurrent use.
class TaskDefinitionCache {
 public:
  explicit TaskDefinitionCache(LoopClock& clock);
  std::shared_ptr<const aws::ecs::TaskDefinition> Get(const std::string& taskArn);
  void Set(const std::string& taskArn, std::shared_ptr<const aws::ecs::TaskDefinition> def);
  // Entries held, expired ones included until they are swept.
  size_t Size() const;

  static constexpr auto kLifetime = std::chrono::minutes(30);
  static constexpr auto kSweepInterval = std::chrono::minutes(5);

 private:
  struct Entry {
    std::shared_ptr<const aws::ecs::TaskDefinition> def;
    std::chrono::steady_clock::time_point expires;
  };
  void sweepLocked(std::chrono::steady_clock::time_point now);

  LoopClock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::chrono::steady_clock::time_point nextSweep_;
};

// The cache every ECS provider of the process shares.
TaskDefinitionCache& SharedTaskDefinitionCache();

// Consecutive pieces of at most 100 identifiers, in order; none for an empty list.
std::vector<std::vector<std::string>> chunkIDs(const std::vector<std::string>& ids);

// What a running provider reads from outside its settings, replaceable by tests.
struct Hooks {
  aws::Environment Env = aws::Environment::Process();
  LoopClock* Clock = nullptr;            // the system's clock when unset
  TaskDefinitionCache* Cache = nullptr;  // the shared cache when unset
};

// The provider at work on its settings.
struct LiveProvider : Provider {
  // Starts the provider's work as one routine of `pool` and returns at once.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;
  // The work: attempts under the job back-off until the context ends; a failed load starts a
  // new attempt with new clients. Region, once read from the instance metadata, is kept.
  void run(const base::Context& ctx, const base::Chan<types::ConfigMessage>& configurationChan,
           const Hooks& hooks);

  base::Result<awsClient> createClient(const base::Context& ctx, const aws::Environment& env);
  base::Result<types::Configuration> loadECSConfig(const base::Context& ctx,
                                                   const awsClient& client,
                                                   TaskDefinitionCache& cache) const;
  base::Result<std::vector<ecsInstance>> listInstances(const base::Context& ctx,
                                                       const awsClient& client,
                                                       TaskDefinitionCache& cache) const;
  // Container-instance ARN -> its EC2 instance.
  base::Result<std::map<std::string, aws::ec2::Instance, std::less<>>> lookupEc2Instances(
      const base::Context& ctx, const awsClient& client, const std::string& cluster,
      const std::map<std::string, aws::ecs::Task, std::less<>>& tasks) const;
  // Task ARN -> its task definition.
  base::Result<std::map<std::string, std::shared_ptr<const aws::ecs::TaskDefinition>, std::less<>>>
  lookupTaskDefinitions(const base::Context& ctx, const awsClient& client,
                        const std::map<std::string, aws::ecs::Task, std::less<>>& tasks,
                        TaskDefinitionCache& cache) const;

  // The configuration of the instances: the version-2 builder, or the version-1 one when
  // TemplateVersion is 1.
  base::Result<types::Configuration> buildConfiguration(
      const std::vector<ecsInstance>& instances) const;
  base::Result<types::Configuration> buildConfigurationV2(
      const std::vector<ecsInstance>& instances) const;
  // Whether the instance (a segment copy) is exposed; each rejection is logged at debug level.
  bool filterInstance(const ecsInstance& instance) const;
  // The filter steps both versions share: a private IP, and the enable label.
  bool addressedAndEnabled(const ecsInstance& instance) const;
  std::string getFrontendRule(const ecsInstance& instance) const;
  std::string getFrontendName(const ecsInstance& instance) const;
  // The version-2 function map.
  tmpl::FuncMap funcMap() const;

  // The deprecated version 1: no segments and no constraints, the Docker labels of each
  // instance read directly (a label without a value counts as absent).
  base::Result<types::Configuration> buildConfigurationV1(
      const std::vector<ecsInstance>& instances) const;
  bool filterInstanceV1(const ecsInstance& instance) const;
  // "korvane.frontend.rule", else "Host:" and the name in lower case with "_" as "-", then "."
  // and the domain ("korvane.domain", else Domain; the dot written even when it is empty).
  std::string getFrontendRuleV1(const ecsInstance& instance) const;
  tmpl::FuncMap funcMapV1() const;
};

std::string getBackendName(const ecsInstance& instance);
std::string getDefaultBackendName(const ecsInstance& instance);
std::string getSegmentBackendName(const ecsInstance& instance);
std::string getHost(const ecsInstance& instance);
// The port of the instance's server; an error when it has none.
base::Result<std::string> getPort(const ecsInstance& instance);
// The first instance of each backend and segment, in order.
std::vector<const ecsInstance*> filterFrontends(const std::vector<const ecsInstance*>& instances);
// Server name -> URL and weight; a repeated name is skipped. An error when an instance has no
// port.
base::Result<reflect::Map<types::Server>> getServers(
    const std::vector<const ecsInstance*>& instances);
std::string getServerName(const ecsInstance& instance, std::string_view url);

// The group of an instance in version 1: "korvane.backend" when it has a value, else the name
// (not normalized).
std::string getGroupNameV1(const ecsInstance& instance);
// The first instance of each group, in order.
std::vector<const ecsInstance*> filterFrontendsV1(const std::vector<const ecsInstance*>& instances);

}  // namespace korvane::provider::ecs
