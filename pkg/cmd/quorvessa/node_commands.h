// The run operations of the three node commands: `bootstrap` makes a cluster (or restarts the
// one in its state directory) and creates its standing services, `start-control-node` and
// `start-data-node` join one. Each stays in its run operation until its node stops, which a
// SIGINT or SIGTERM brings about through the node's shutdown watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/api/mtls/mtls.h"
#include "pkg/cmd/quorvessa/node_configuration.h"
#include "pkg/node/bytestore.h"
#include "pkg/node/node.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/docker/docker.h"

namespace quorvessa::core {
struct Quorvessa;
}  // namespace quorvessa::core
namespace quorvessa::platform::swarm {
class Client;
}  // namespace quorvessa::platform::swarm

namespace quorvessa::cmd::quorvessa {

// What the node commands reach beyond the cluster node; the defaults are the production ones.
struct NodeCommands {
  // Where Docker mounts the swarm secrets that carry the join tokens.
  std::string SecretsDir = "/run/secrets";
  // The Docker client of a bundle archive, or of the local socket for an empty path.
  std::function<base::Result<::docker::ClientPtr>(const std::string& bundle)> DockerClient;
  // Where the swarm client finds this container's cgroup (tests redirect it).
  std::string CgroupFile = "/proc/self/cgroup";
  // Applied to the layer's settings of every node the commands make.
  node::SettingsHook Settings;
  // The Kubernetes secrets the join tokens are kept in.
  node::KubernetesSecretsMaker KubernetesSecrets;
  // The stores the control API's credentials go to.
  node::ByteStoreMakers ByteStores;
  // Prepares the control API's credentials in `store` and schedules the control API on the
  // TCP `address` and on the unix `socket`; without it the cluster has no control API.
  std::function<base::Status(const base::Context& ctx, core::Quorvessa& facade,
                             const node::ByteStorePtr& store, const std::string& address,
                             const std::string& socket)>
      startQuorvessactlAPI;
  // Opens the control API's client on `socket`; the operation restores an archive through it.
  using Restorer = std::function<base::Status(const base::Context& ctx, const std::string& path)>;
  std::function<base::Result<Restorer>(const std::string& socket)> newUNIXClient;
  // The quorum wait's tick and the restore's total retry time.
  base::Duration QuorumTick = std::chrono::seconds(1);
  base::Duration RestoreMaxElapsed = std::chrono::seconds(30);

  NodeCommands();
  // Fills the stores, the control API's start and client and the Kubernetes secrets with the
  // production ones (the constructor does).
  void wireControlPlane();

  base::Status runBootstrapCommand(BootstrapConfiguration& config);
  base::Status runManagerCommand(ManagerConfiguration& config);
  base::Status runWorkerCommand(WorkerConfiguration& config);

  using Cluster = std::pair<std::shared_ptr<core::Quorvessa>, std::unique_ptr<node::Node>>;
  base::Result<Cluster> initCluster(const base::Context& ctx, BootstrapConfiguration& config);
  base::Status getBootstrapConfigFromSwarm(const base::Context& ctx,
                                           const platform::swarm::Client& swarm,
                                           BootstrapConfiguration& config);
  base::Status getControlNodeConfigFromSwarm(const base::Context& ctx,
                                             ManagerConfiguration& config);
  base::Status bootstrapSingleControlNodeCluster(const base::Context& ctx,
                                                 BootstrapConfiguration& config,
                                                 core::Quorvessa& facade, node::Node& node);
  base::Status bootstrapMultiControlNodeCluster(const base::Context& ctx,
                                                BootstrapConfiguration& config,
                                                core::Quorvessa& facade, node::Node& node);
  base::Status storeJoinToken(const BootstrapConfiguration& config, core::Quorvessa& facade,
                              node::Node& node, bool single);
  base::Status startClusterServices(const base::Context& ctx, BootstrapConfiguration& config,
                                    core::Quorvessa& facade);
  base::Status restoreBackup(const base::Context& ctx, const BootstrapConfiguration& config);
  base::Status waitForQuorumNodesOrTimeout(core::Quorvessa& facade, int expected, int timeout);
};

base::Status validateBootstrapConfiguration(const BootstrapConfiguration& config);
base::Status validateManagerConfiguration(const ManagerConfiguration& config);
base::Status validateWorkerConfiguration(const WorkerConfiguration& config);

// Writes the API section's defaults into the record, then stores it as the cluster API's
// config and creates the cluster API and metrics services for it; nothing without the section.
base::Status configureAPI(core::Quorvessa& facade, BootstrapConfiguration& config);
// The production startQuorvessactlAPI: the control API's credentials prepared in `store`, with
// certificates from `generate` (new RSA-4096 pairs when empty), then its TCP service on
// `address` and its unix-socket service on `socket`.
base::Status startControlAPI(const base::Context& ctx, core::Quorvessa& facade,
                             const node::ByteStorePtr& store, const std::string& address,
                             const std::string& socket, mtls::CertificateGenerator generate = {});
// Creates the network-autodiscovery service of the swarm network.
base::Status enableSwarmNetworkAutodiscovery(core::Quorvessa& facade,
                                             const BootstrapConfiguration& config);

// The commands' run operations as the process runs them.
NodeCommands& DefaultNodeCommands();

}  // namespace quorvessa::cmd::quorvessa
