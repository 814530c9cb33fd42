// The thin layer over the Docker Engine API that cluster nodes use when they run as Docker Swarm
// services: join tokens that Docker mounts into the container, join tokens and the control
// API's credentials published as swarm secrets and configs, the container's own address on the
// swarm network, and the services, networks and nodes around it. Node start-up, token
// publishing and the swarm byte store call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/docker/docker.h"

namespace quorvessa::platform::swarm {

extern const base::Error ErrNotSwarmManager;   // "remote node is not a swarm manager"
extern const base::Error ErrNetworkNotFound;   // "network not found"
extern const base::Error ErrNetworkNotUnique;  // "network not unique"
extern const base::Error ErrServiceNotFound;   // "service not found"
extern const base::Error ErrMultipleServices;  // "multiple services returned for given name"

// Where Docker tells a container its own cgroup, and the waits of the polling operations; tests
// shorten and redirect them.
struct Options {
  std::string CgroupFile = "/proc/self/cgroup";
  base::Duration Tick = std::chrono::seconds(1);
  base::Duration ConvergeTimeout = std::chrono::seconds(90);
  // RemoveNetwork's confirmation back-off.
  base::Duration RemoveInitialInterval = std::chrono::milliseconds(500);
  base::Duration RemoveMaxElapsed = std::chrono::seconds(30);
};

class Client {
 public:
  // Asks the daemon for its system information: "failed to collect docker daemon info %v", or
  // ErrNotSwarmManager when cluster control is not available on it.
  static base::Result<Client> NewClient(::docker::ClientPtr docker, Options options = {});

  base::Result<::docker::ContainerJSON> InspectLocalContainer(const base::Context& ctx) const;
  base::Result<::docker::SwarmInfo> GetClusterInfo(const base::Context& ctx) const;

  base::Result<std::string> CreateConfig(const base::Context& ctx, const std::string& name,
                                         std::string data) const;
  base::Result<std::vector<::docker::Config>> ListConfigs(const base::Context& ctx,
                                                          const ::docker::Filters& f) const;
  // The first config the name filter gives; "config %q not found" when none.
  base::Result<::docker::Config> GetConfig(const base::Context& ctx, const std::string& name) const;
  base::Status DeleteConfig(const base::Context& ctx, const std::string& name) const;

  base::Result<std::string> CreateSecret(const base::Context& ctx, const std::string& name,
                                         std::string data) const;
  base::Result<std::vector<::docker::Secret>> ListSecrets(const base::Context& ctx,
                                                          const ::docker::Filters& f) const;
  base::Result<::docker::Secret> GetSecret(const base::Context& ctx, const std::string& name) const;
  base::Status RemoveSecrets(const base::Context& ctx, const ::docker::Filters& f) const;
  // Polls each tick until a secret of that name exists.
  base::Result<::docker::Secret> WaitForSecret(const base::Context& ctx,
                                               const std::string& name) const;

  base::Status RemoveServices(const base::Context& ctx, const ::docker::Filters& f) const;
  // Polls each tick, within ConvergeTimeout, until exactly `count` tasks of the service are in
  // `state`; the whole task list of that tick.
  base::Result<std::vector<::docker::Task>> ListConvergedTasks(const base::Context& ctx,
                                                               const std::string& serviceName,
                                                               const std::string& state,
                                                               int count) const;
  // The raw log streams of the services, one after another ("Getting logs for service: <name>"
  // is printed on standard output before each).
  base::Result<std::string> GetLogsFor(const base::Context& ctx,
                                       const std::vector<std::string>& serviceNames) const;

  base::Result<::docker::Network> GetNetwork(const base::Context& ctx,
                                             const std::string& name) const;
  base::Result<::docker::Network> CreateNetwork(const base::Context& ctx, const std::string& name,
                                                const std::string& driver) const;
  // Removes the network, then waits (with back-off) until it is no longer listed.
  base::Status RemoveNetwork(const base::Context& ctx, const std::string& name) const;

  // The first manager whose labels hold `labelKey`, else the first manager.
  base::Result<::docker::Node> SelectInstallTarget(const base::Context& ctx,
                                                   const std::string& labelKey) const;
  base::Status NodeUpdate(const base::Context& ctx, const std::string& nodeID,
                          ::docker::Version version, const ::docker::NodeSpec& spec) const;

  const ::docker::ClientPtr& Docker() const { return docker_; }
  const Options& Settings() const { return options_; }

 private:
  Client(::docker::ClientPtr docker, Options options)
      : docker_(std::move(docker)), options_(std::move(options)) {}
  ::docker::ClientPtr docker_;
  Options options_;
};

// The whole content of `dir`/`name`, trailing newline included. Names holding "/" or that are
// "." or ".." are refused.
base::Result<std::string> GetSecretValueByName(std::string_view name,
                                               const std::string& dir = "/run/secrets");

// The endpoint the inspected container has on the named network.
base::Result<::docker::EndpointSettings> ContainerEndpointOnNetwork(
    const ::docker::ContainerJSON& container, const std::string& network);

// This container's ID from the text of /proc/self/cgroup: the first line with two "/" or more
// that mentions docker, its last path element without "docker-" and ".scope".
base::Result<std::string> ContainerIDFromCgroup(std::string_view content);

}  // namespace quorvessa::platform::swarm
