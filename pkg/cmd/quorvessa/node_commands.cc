/*
 * Runs the bootstrap, control and data nodes of a cluster. Each command fills in what Swarm can
 * supply, validates the result, sets up logging, makes and starts the node, and then waits for it
 * to stop. A bootstrap also works through a facade on the node's socket: it stores the join tokens
 * and creates the cluster's services, then either stays on as the single control node or, given a
 * timeout, leaves once enough control nodes have joined. Errors are returned to the caller, mostly
 * with the failed step put in front.
 */
#include "pkg/cmd/quorvessa/node_commands.h"

#include "korvane/cmd/configuration.h"
#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/platform/docker/docker.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "pkg/autodiscovery/autodiscovery.h"
#include "pkg/cmd/quorvessa/configuration.h"
#include "pkg/cmd/quorvessa/logs/logs.h"
#include "pkg/version/version.h"
#include "platform/base/backoff.h"
#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/base/timer.h"
#include "platform/reflect/json.h"

namespace quorvessa::cmd::quorvessa {

namespace log = korvane::log;

namespace {

// Swarm mode looks up a node's join token by one of these names in SecretsDir, one name for each
// role.
constexpr std::string_view kControlNodeSecret = "quorvessa-control-node-join-token";
constexpr std::string_view kDataNodeSecret = "quorvessa-data-node-join-token";
constexpr std::string_view kServiceNameLabel = "com.docker.swarm.service.name";
// Kept as text because JoinHostPort joins strings. In Swarm mode it is the port of both the listen
// and the advertise address.
constexpr std::string_view kSwarmPort = "4242";
// How long a several-node bootstrap waits for its watcher to drain and stop the node.
constexpr base::Duration kWatcherWait = std::chrono::seconds(60);

void logVersion() {
  log::Infof("Quorvessa version %s built on %s", version::Version, version::BuildDate);
}

// An absent log section becomes a null pointer. The pointer is needed only during the call, since
// configureLogs copies what its sink uses later.
void setupLogs(const std::optional<types::QuorvessaLog>& settings, bool debug) {
  logs::configureLogs(settings ? &*settings : nullptr, debug);
}

// The facade over a new orchestrator client on the node's control socket.
base::Result<std::shared_ptr<core::Quorvessa>> newFacade(const std::string& socket) {
  // The client talks to the node's own control socket, so the commands call this only after the
  // node has started.
  auto client = core::NewOrchestratorClient(socket);
  if (!client) {
    return base::Errorf("unable to create cluster client: %v", client.error());
  }
  auto facade = std::make_shared<core::Quorvessa>();
  facade->client = *client;
  return facade;
}

// The swarm client over the Docker client of `bundle` (or the local socket).
base::Result<platform::swarm::Client> swarmClient(const NodeCommands& commands,
                                                  const std::string& bundle) {
  auto docker = commands.DockerClient(bundle);
  if (!docker) {
    return base::Errorf("unable to create docker client: %v", docker.error());
  }
  platform::swarm::Options options;
  options.CgroupFile = commands.CgroupFile;
  auto swarm = platform::swarm::Client::NewClient(*docker, options);
  if (!swarm) {
    return base::Errorf("unable to create swarm client: %v", swarm.error());
  }
  return swarm;
}

// This container's address on the swarm network, at the node port.
base::Result<std::string> swarmEndpointAddress(const ::docker::ContainerJSON& container,
                                               const std::string& network) {
  auto endpoint = platform::swarm::ContainerEndpointOnNetwork(container, network);
  if (!endpoint) {
    return endpoint.error();
  }
  return base::net::JoinHostPort(endpoint->IPAddress, kSwarmPort);
}

// Blocks until the node has stopped: the error it stopped with, wrapped by `format`.
base::Status waitForNode(node::Node& node, std::string_view format, std::string_view stopped) {
  // The wait uses a background context and not the command's signal context, so a signal does not
  // cut it short; it ends when the node does. `format` needs one %v for the error.
  if (auto st = node.Wait(base::Background()); !st) {
    return base::Errorf(format, st.error());
  }
  log::Info(std::string(stopped));
  return base::Ok();
}

// The facade as the autodiscovery service's creator.
class FacadeServiceCreator final : public autodiscovery::ServiceCreator {
 public:
  // Only a reference is kept, so the facade has to outlive this object.
  explicit FacadeServiceCreator(core::Quorvessa& facade) : facade_(facade) {}
  base::Result<std::string> CreateReplicatedService(const qvorch::v1::ServiceSpec& spec) override {
    return facade_.CreateReplicatedService(spec);
  }

 private:
  core::Quorvessa& facade_;
};

}  // namespace

NodeCommands::NodeCommands()
    : DockerClient(platform::docker::NewFromBundleOrSocket), KubernetesSecrets() {
  wireControlPlane();
}

// Built on the first call and shared from then on, so a member changed through the reference is
// changed for every later caller.
NodeCommands& DefaultNodeCommands() {
  static NodeCommands commands;
  return commands;
}

// The pairs hold pointers, so no text is copied. Checking stops at the first refusal: with both
// listen and statedir empty, only listen is reported.
base::Status validateBootstrapConfiguration(const BootstrapConfiguration& config) {
  for (const auto& [value, option] :
       {std::pair{&config.Listen, "listen"}, std::pair{&config.Advertise, "advertise"},
        std::pair{&config.StateDir, "statedir"},
        std::pair{&config.QuorvessaSocket, "quorvessasocket"}}) {
    if (auto st = required(*value, option); !st) {
      return st;
    }
  }
  return base::Ok();
}

// The token and the listen and advertise addresses may come from Swarm, so this has to run after
// they are filled in.
base::Status validateManagerConfiguration(const ManagerConfiguration& config) {
  for (const auto& [value, option] :
       {std::pair{&config.Listen, "listen"}, std::pair{&config.Advertise, "advertise"},
        std::pair{&config.StateDir, "statedir"}, std::pair{&config.Token, "token"}}) {
    if (auto st = required(*value, option); !st) {
      return st;
    }
  }
  if (auto st = requiredSlice(config.PeerAddresses, "peer-addr"); !st) {
    return st;
  }
  return required(config.QuorvessaSocket, "sock");
}

// A data node is not asked for a listen address, an advertise address or a socket, only for peers,
// a state directory and a token.
base::Status validateWorkerConfiguration(const WorkerConfiguration& config) {
  if (auto st = requiredSlice(config.PeerAddresses, "peeraddresses"); !st) {
    return st;
  }
  if (auto st = required(config.StateDir, "statedir"); !st) {
    return st;
  }
  return required(config.Token, "token");
}

// Requires SwarmMode to be set, since it is read without a check. The token is written before the
// container is inspected, so a failure can leave `config` partly filled; the caller then gives up.
base::Status NodeCommands::getControlNodeConfigFromSwarm(const base::Context& ctx,
                                                         ManagerConfiguration& config) {
  auto swarm = swarmClient(*this, config.SwarmMode->UCPBundlePath);
  if (!swarm) {
    return swarm.error();
  }
  auto token = node::SwarmSecretToken(kControlNodeSecret, SecretsDir);
  if (!token) {
    return base::Errorf("unable to fetch join token: %v", token.error());
  }
  config.Token = std::move(*token);
  auto container = swarm->InspectLocalContainer(ctx);
  if (!container) {
    return container.error();
  }
  auto addr = swarmEndpointAddress(*container, config.SwarmMode->Network);
  if (!addr) {
    return addr.error();
  }
  // The address is copied first and moved second; the other order would leave Listen with a
  // moved-from string.
  config.Listen = *addr;
  config.Advertise = std::move(*addr);
  return base::Ok();
}

base::Status NodeCommands::runManagerCommand(ManagerConfiguration& config) {
  // One context serves the whole command: the Swarm lookup, the start and the graceful shutdown
  // handler are all tied to the same signals.
  const base::Context ctx = korvane::cmd::ContextWithSignal(base::Background());
  if (config.SwarmMode) {
    if (auto st = getControlNodeConfigFromSwarm(ctx, config); !st) {
      return base::Errorf("unable to setup control-node in swarmmode: %v", st.error());
    }
  }
  if (auto st = validateManagerConfiguration(config); !st) {
    return base::Errorf("unable to validate control-node configuration: %v", st.error());
  }
  // Logging is set up once the configuration is known to be valid; earlier failures reach the user
  // only as the returned error.
  setupLogs(config.QuorvessaLog, config.Debug);
  auto made = node::NewManager(config, Settings);
  if (!made) {
    return base::Errorf("unable to initialize control-node: %v", made.error());
  }
  // A reference into `made`, which owns the node until this function returns.
  node::Node& n = **made;
  if (auto st = n.Start(ctx); !st) {
    return base::Errorf("unable to start control-node: %v", st.error());
  }
  auto facade = newFacade(config.QuorvessaSocket);
  if (!facade) {
    return facade.error();
  }
  // Installed before the remaining set-up calls, so a signal during them already has a handler. A
  // bootstrap passes true here only when it expects more than one control node.
  n.HandleManagerGracefulShutdown(ctx, *facade, true);
  if (auto st = (*facade)->UpdateControlNode(n->NodeID()); !st) {
    return base::Errorf("unable to update control node: %v", st.error());
  }
  log::Info("Control-node initialized successfully.");
  logVersion();
  return waitForNode(n, "unable to stop control-node: %v", "Control-node stopped successfully.");
}

base::Status NodeCommands::runWorkerCommand(WorkerConfiguration& config) {
  const base::Context ctx = korvane::cmd::ContextWithSignal(base::Background());
  // Only the token comes from Swarm here, read from the secret directly, so a data node needs no
  // Docker client.
  if (config.SwarmMode) {
    auto token = node::SwarmSecretToken(kDataNodeSecret, SecretsDir);
    if (!token) {
      return base::Errorf("unable to setup data-node in swarmmode: %v", token.error());
    }
    config.Token = std::move(*token);
  }
  if (auto st = validateWorkerConfiguration(config); !st) {
    return base::Errorf("unable to validate data-node configuration: %v", st.error());
  }
  setupLogs(config.QuorvessaLog, config.Debug);
  auto made = node::NewWorker(config, Settings);
  if (!made) {
    return base::Errorf("unable to initialize data-node: %v", made.error());
  }
  node::Node& n = **made;
  if (auto st = n.Start(ctx); !st) {
    return base::Errorf("unable to start data-node: %v", st.error());
  }
  // Unlike the control node's handler this one takes no facade, so a data node never opens a
  // client on the control socket.
  n.HandleWorkerGracefulShutdown(ctx);
  log::Info("Data-node initialized successfully.");
  logVersion();
  return waitForNode(n, "unable to stop data-node: %v", "Data-node stopped successfully.");
}

// Requires SwarmMode to be set. The Swarm client comes from the caller, and no token is read,
// since a bootstrap has none to join with.
base::Status NodeCommands::getBootstrapConfigFromSwarm(const base::Context& ctx,
                                                       const platform::swarm::Client& swarm,
                                                       BootstrapConfiguration& config) {
  auto container = swarm.InspectLocalContainer(ctx);
  if (!container) {
    return container.error();
  }
  auto addr = swarmEndpointAddress(*container, config.SwarmMode->Network);
  if (!addr) {
    return addr.error();
  }
  config.Listen = *addr;
  config.Advertise = std::move(*addr);
  if (config.ControlNodes == 1) {
    // A single control node is reached through its service's name, which outlives the task.
    auto label = container->Config.Labels.find(std::string(kServiceNameLabel));
    // Without the label there is no stable name to advertise, so the set-up fails and does not
    // fall back to the address.
    if (label == container->Config.Labels.end()) {
      return base::NewError("container does not carry the service label");
    }
    config.Advertise = base::net::JoinHostPort(label->second, kSwarmPort);
  }
  return base::Ok();
}

// Brings the node up and returns it together with a facade on its socket. `config` is changed on
// the way in Swarm mode, and later steps rely on those values.
base::Result<NodeCommands::Cluster> NodeCommands::initCluster(const base::Context& ctx,
                                                              BootstrapConfiguration& config) {
  if (config.SwarmMode) {
    auto swarm = swarmClient(*this, config.SwarmMode->UCPBundlePath);
    if (!swarm) {
      return swarm.error();
    }
    if (auto st = getBootstrapConfigFromSwarm(ctx, *swarm, config); !st) {
      return base::Errorf("unable to setup bootstrap in swarmmode: %v", st.error());
    }
  }
  // Comes after the Swarm step, which supplies the listen and advertise addresses that are
  // required here.
  if (auto st = validateBootstrapConfiguration(config); !st) {
    return base::Errorf("unable to validate bootstrap configuration: %v", st.error());
  }
  setupLogs(config.QuorvessaLog, config.Debug);
  auto made = node::NewBootstrap(config, Settings);
  if (!made) {
    return base::Errorf("unable to initialize bootstrap: %v", made.error());
  }
  if (auto st = (*made)->Start(ctx); !st) {
    return base::Errorf("unable to start bootstrap: %v", st.error());
  }
  auto facade = newFacade(config.QuorvessaSocket);
  if (!facade) {
    return facade.error();
  }
  return Cluster{std::move(*facade), std::move(*made)};
}

// `single` is negated for the node's methods, which take the opposite flag: one control node
// passes false. The information is shown first, then stored in Kubernetes, in Swarm, in both or in
// neither, as configured.
base::Status NodeCommands::storeJoinToken(const BootstrapConfiguration& config,
                                          core::Quorvessa& facade, node::Node& self, bool single) {
  if (auto st = self.ShowJoinInformation(facade, !single); !st) {
    return base::Errorf("unable to show cluster information: %v", st.error());
  }
  if (config.Kubernetes) {
    auto st =
        self.StoreJoinTokensKubernetes(facade, *config.Kubernetes, !single, KubernetesSecrets);
    if (!st) {
      return base::Errorf("unable to store tokens in Kubernetes: %v", st.error());
    }
  }
  if (config.SwarmMode) {
    auto swarm = swarmClient(*this, config.SwarmMode->UCPBundlePath);
    // When the client could not be made, its error takes the place of the store result, so both
    // failures share the message below and `swarm` is not dereferenced.
    auto st = swarm ? self.StoreJoinTokensSwarm(facade, *swarm, config.ClusterName, !single)
                    : base::Status(swarm.error());
    if (!st) {
      return base::Errorf("unable to store join tokens in Swarm: %v", st.error());
    }
  }
  return base::Ok();
}

// No API section means nothing to do. Otherwise the defaults are written into `config` itself: an
// empty section becomes API address ":8080" and metrics address ":4646".
base::Status configureAPI(core::Quorvessa& facade, BootstrapConfiguration& config) {
  if (!config.API) {
    return base::Ok();
  }
  types::BootstrapAPIConfiguration& api = *config.API;
  if (api.Address.empty()) {
    api.Address = ":8080";
  }
  if (!api.Metrics) {
    api.Metrics.emplace();
  }
  if (api.Metrics->Address.empty()) {
    api.Metrics->Address = ":4646";
  }
  // Marshalled only after the defaults are in, so the stored configuration holds the addresses in
  // full.
  auto payload = reflect::MarshalJSON(api);
  if (!payload) {
    return base::Errorf("unable to marshal API config: %v", payload.error());
  }
  // All three services below refer to the configuration by this id, so it has to be created before
  // them.
  auto id = facade.CreateAPIConfig(std::move(*payload));
  if (!id) {
    return base::Errorf("unable to create cluster API configuration: %v", id.error());
  }
  if (auto st = facade.CreateAPIService(*id); !st) {
    return base::Errorf("unable to create cluster API configuration: %v", st.error());
  }
  if (auto st = facade.CreateMetricsService(*id); !st) {
    return base::Errorf("unable to create metrics collector: %v", st.error());
  }
  if (auto st = facade.CreateMetricsDatanodeService(*id); !st) {
    return base::Errorf("unable to create metrics datanode: %v", st.error());
  }
  return base::Ok();
}

// Requires SwarmMode to be set, which startClusterServices checks before calling.
base::Status enableSwarmNetworkAutodiscovery(core::Quorvessa& facade,
                                             const BootstrapConfiguration& config) {
  FacadeServiceCreator creator(facade);
  autodiscovery::UpdateConfig update{config.ClusterName, config.SwarmMode->Network,
                                     config.SwarmMode->UCPBundlePath};
  if (auto st = autodiscovery::CreateService(creator, update); !st) {
    return base::Errorf("unable to create network autodiscovery service: %v", st.error());
  }
  return base::Ok();
}

// The steps run in a fixed order and the first failure ends them. Nothing created by earlier steps
// is removed again here.
base::Status NodeCommands::startClusterServices(const base::Context& ctx,
                                                BootstrapConfiguration& config,
                                                core::Quorvessa& facade) {
  if (auto st =
          facade.CreateCleanUpService(config.CleanupPeriod.Std(), config.DataNodeGracePeriod.Std());
      !st) {
    return base::Errorf("unable to start cleanUp manager: %v", st.error());
  }
  // The hook may be unset, and the cluster then starts without the control API. The certificate
  // store is built only when the hook is there to use it.
  if (startQuorvessactlAPI) {
    auto store = node::MakeByteStore(config, ByteStores);
    if (!store) {
      return base::Errorf("unable to build platform store for certificates: %v", store.error());
    }
    // Without a section of its own the API still starts, with the address and socket of a default
    // configuration.
    const BootstrapQuorvessaCTLAPIConfiguration api =
        config.QuorvessaCTLAPI.value_or(BootstrapQuorvessaCTLAPIConfiguration{});
    if (auto st = startQuorvessactlAPI(ctx, facade, *store, api.Address, api.Socket); !st) {
      return base::Errorf("unable to configure Quorvessactl API server: %v", st.error());
    }
  } else {
    log::Debug("The Quorvessa Control API is not part of this build");
  }
  if (auto st = facade.CreateDynamicConfigService(); !st) {
    return base::Errorf("unable to configure dynamic config propagation service: %v", st.error());
  }
  if (auto st = facade.CreateDistributedFeaturesService(); !st) {
    return base::Errorf("unable to configure distributed features: %v", st.error());
  }
  if (auto st = facade.CreateDistributedFeaturesDataNodeService(); !st) {
    return base::Errorf("unable to configure distributed features on data nodes: %v", st.error());
  }
  if (auto st = configureAPI(facade, config); !st) {
    return base::Errorf("unable to configure API: %v", st.error());
  }
  if (config.SwarmMode && config.SwarmMode->NetworkAutoDiscovery) {
    if (auto st = enableSwarmNetworkAutodiscovery(facade, config); !st) {
      return base::Errorf("unable to create network autodiscovery service: %v", st.error());
    }
  }
  // The restore goes last because it works through the control API that was started above.
  if (!config.FromBackup.empty()) {
    return restoreBackup(ctx, config);
  }
  return base::Ok();
}

base::Status NodeCommands::restoreBackup(const base::Context& ctx,
                                         const BootstrapConfiguration& config) {
  log::Infof("Restoring backup from file %q", config.FromBackup);
  const std::string socket = config.QuorvessaCTLAPI ? config.QuorvessaCTLAPI->Socket : "";
  // An unset hook yields an error of the same result type, so one check below covers both a
  // missing and a failed client.
  auto client = newUNIXClient ? newUNIXClient(socket)
                              : base::Result<Restorer>(base::NewError(
                                    "the Quorvessa Control API is not part of this build"));
  if (!client) {
    return base::Errorf("unable to connect to quorvessactl API: %v", client.error());
  }
  // The restorer is copied into the operation. The rest is captured by reference, which holds
  // because the retries finish before this function returns.
  auto operation = korvane::safe::OperationWithRecover(
      [&, restore = *client] { return restore(ctx, config.FromBackup); });
  auto backOff = base::NewExponentialBackOff();
  // Caps the total time spent on retries; `ctx` can end them earlier.
  backOff.MaxElapsedTime = RestoreMaxElapsed;
  if (auto st = base::RetryNotify(operation, backOff, {}, ctx); !st) {
    return base::Errorf("unable to restore backup %q: %v", config.FromBackup, st.error());
  }
  return base::Ok();
}

// Returns Ok only when there is a quorum and at least `expected` control nodes are counted. A
// quorum alone is not enough: with three expected and two counted the wait goes on.
base::Status NodeCommands::waitForQuorumNodesOrTimeout(core::Quorvessa& facade, int expected,
                                                       int timeout) {
  // Zero would be met at once, and a negative number would turn into a huge one in the size_t cast
  // below.
  if (expected < 1) {
    return base::NewError("expected nodes can not be <= 0");
  }
  const base::Duration limit = std::chrono::seconds(timeout);
  log::Debugf("Bootstrap timeout set to %s", base::FormatDuration(limit));
  // Made once outside the loop, so it limits the whole wait. The tick inside is made afresh for
  // each pass.
  base::Chan<base::SteadyTime> timer = base::After(limit);
  for (;;) {
    bool timedOut = false;
    base::Select()
        .Recv(timer, [&](std::optional<base::SteadyTime>) { timedOut = true; })
        .Recv(base::After(QuorumTick), [](std::optional<base::SteadyTime>) {})
        .Wait();
    // The limit ends the wait without a last look at the quorum.
    if (timedOut) {
      return base::NewError("bootstrap timeout reached");
    }
    auto quorum = facade.CheckForQuorum();
    // A failed check ends the wait at once, while a mere lack of quorum waits for another tick.
    if (!quorum) {
      return quorum.error();
    }
    if (!*quorum) {
      continue;
    }
    const size_t counted = facade.GetNodeCounts().first;
    // At least, not exactly: a cluster that grows past the expected number between two ticks still
    // counts as complete.
    if (counted >= static_cast<size_t>(expected)) {
      log::Debug("Cluster Quorum reached");
      return base::Ok();
    }
    log::Debugf("Current Control Node Count: %d/%d", counted, expected);
  }
}

// Blocks until the node stops, since the bootstrap node itself remains as the cluster's control
// node.
base::Status NodeCommands::bootstrapSingleControlNodeCluster(const base::Context& ctx,
                                                             BootstrapConfiguration& config,
                                                             core::Quorvessa& facade,
                                                             node::Node& node) {
  // A recovering cluster skips the tokens and the services and goes straight to updating its
  // control node.
  if (!config.Recovering()) {
    if (auto st = storeJoinToken(config, facade, node, true); !st) {
      return st;
    }
    if (auto st = startClusterServices(ctx, config, facade); !st) {
      return base::Errorf("unable to start cluster elements: %v", st.error());
    }
  }
  if (auto st = facade.UpdateControlNode(node->NodeID()); !st) {
    return base::Errorf("unable to update bootstrap node: %v", st.error());
  }
  log::Info("Bootstrap node initialized successfully");
  logVersion();
  return waitForNode(node, "unable to stop bootstrap: %v", "Bootstrap node stopped successfully");
}

// The node here is marked as a bootstrap node, not a control node, and there is no shortcut for
// recovery: tokens and services are handled on each run.
base::Status NodeCommands::bootstrapMultiControlNodeCluster(const base::Context& ctx,
                                                            BootstrapConfiguration& config,
                                                            core::Quorvessa& facade,
                                                            node::Node& node) {
  if (auto st = storeJoinToken(config, facade, node, false); !st) {
    return st;
  }
  if (auto st = startClusterServices(ctx, config, facade); !st) {
    return base::Errorf("unable to start cluster elements: %v", st.error());
  }
  if (auto st = facade.UpdateBootstrapNode(node->NodeID()); !st) {
    return base::Errorf("unable to update bootstrap node: %v", st.error());
  }
  log::Info("Bootstrap node initialized successfully");
  logVersion();
  // With a timeout, this returns while the node is still running, and runBootstrapCommand then
  // stops it. A timeout of zero means no quorum check: the node runs until something else stops
  // it.
  if (config.Timeout != 0) {
    if (auto st = waitForQuorumNodesOrTimeout(facade, config.ControlNodes, config.Timeout); !st) {
      return base::Errorf("unable to bootstrap cluster successfully: %v", st.error());
    }
    log::Info("Bootstrap node stopped successfully");
    return base::Ok();
  }
  return waitForNode(node, "unable to stop bootstrap: %v", "Bootstrap node stopped successfully");
}

// Wraps the signal context in one that can be cancelled, so the command can stop the node itself
// when its work is done and not only on a signal.
base::Status NodeCommands::runBootstrapCommand(BootstrapConfiguration& config) {
  auto [ctx, cancel] = base::WithCancel(korvane::cmd::ContextWithSignal(base::Background()));
  auto cluster = initCluster(ctx, config);
  if (!cluster) {
    cancel();
    return base::Errorf("unable to initialize bootstrap node: %v", cluster.error());
  }
  // References into `cluster`, which keeps the facade and the node alive through the final wait.
  auto& [facade, node] = *cluster;
  // The handler is tied to `ctx`, so the cancel below sets off the same shutdown as a signal.
  node->HandleManagerGracefulShutdown(ctx, facade, config.ControlNodes > 1);
  base::Status result = config.ControlNodes == 1
                            ? bootstrapSingleControlNodeCluster(ctx, config, *facade, *node)
                            : bootstrapMultiControlNodeCluster(ctx, config, *facade, *node);
  // Has to come before the wait: without it a bootstrap that ended on quorum would have no reason
  // to stop, and the wait would last its full 60 seconds.
  cancel();
  // A single control node has normally stopped already, because its branch waits for that. The
  // result was fixed before this wait, so a slow drain does not change it.
  if (config.ControlNodes != 1) {
    // The temporary bootstrap node drains and stops before the process goes.
    base::Select()
        .Recv(node->ShutdownDone(), [](std::optional<base::Unit>) {})
        .Recv(base::After(kWatcherWait), [](std::optional<base::SteadyTime>) {})
        .Wait();
  }
  return result;
}

}  // namespace quorvessa::cmd::quorvessa
