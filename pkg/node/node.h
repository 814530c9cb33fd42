// The cluster node: turns the options of the three node commands into a running node of the
// orchestration layer (the bootstrap node that makes a cluster or forces one from its state, a
// control node and a data node that join one), starts it and waits for it to be ready, shows
// and publishes the join tokens, and stops the node in order when the command's context ends.
// The node commands' run operations use it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/node/config.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/orchestrator/node.h"

namespace quorvessa::core {
struct Quorvessa;
}  // namespace quorvessa::core
namespace quorvessa::platform::swarm {
class Client;
}  // namespace quorvessa::platform::swarm

namespace quorvessa::node {

// The Kubernetes calls the token store makes: core/v1 secrets of a namespace.
class KubernetesSecrets {
 public:
  virtual ~KubernetesSecrets() = default;
  // Success when the secret exists.
  virtual base::Status Get(const std::string& ns, const std::string& name) = 0;
  virtual base::Status Delete(const std::string& ns, const std::string& name) = 0;
  virtual base::Status Create(const std::string& ns, const std::string& name,
                              std::map<std::string, std::string> stringData) = 0;
};

// How the token store reaches Kubernetes: from inside a pod through its service account, or at
// an endpoint with a bearer token.
struct KubernetesClientSettings {
  bool InCluster = false;
  std::string Host;
  std::string BearerToken;
};
using KubernetesSecretsMaker = std::function<base::Result<std::shared_ptr<KubernetesSecrets>>(
    const KubernetesClientSettings& settings)>;

// In-cluster settings when KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are both set,
// otherwise the endpoint (which must be given) with the bearer token.
base::Result<KubernetesClientSettings> createStoreJoinTokensKubernetesClient(
    const std::string& endpoint, const std::string& bearer);

// Called on the layer's settings just before the node is made; tests move the etcd member's
// ports, the runtime directory and the time-outs there. Empty in production.
using SettingsHook = std::function<void(qvorch::NodeConfig&)>;

class Node {
 public:
  Node(std::unique_ptr<qvorch::Node> node, qvorch::NodeConfig settings);
  // Ends a shutdown watcher that still waits, then the layer's node stops with its own bound.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The layer's node, whose operations are all reachable here.
  qvorch::Node& Toolkit() { return *node_; }
  qvorch::Node* operator->() { return node_.get(); }
  // The settings the layer's node was made with.
  const qvorch::NodeConfig& Settings() const { return settings_; }

  // Starts the node and waits until it is ready, within ReadyTimeout of `ctx`. A node that is
  // not ready in time is stopped (within StopTimeout) and the waiting context's error is
  // returned; a node that ends before it is ready gives the error it ended with.
  base::Status Start(const base::Context& ctx);
  // Blocks until the node has stopped; the error it stopped with.
  base::Status Wait(const base::Context& ctx);

  // Prints the commands that join a data node (and, when allowed, a control node) to this
  // cluster on standard output. They carry the join tokens, so they never go through the
  // logger and never reach a log file.
  base::Status ShowJoinInformation(core::Quorvessa& facade, bool allowControlNodes);

  // Publishes the join tokens as the swarm secrets "<cluster>-data-node-join-token" and, when
  // asked, "<cluster>-control-node-join-token", over the Docker client of the bundle at
  // `bundlePath` or of the local socket.
  base::Status StoreJoinTokensSwarm(core::Quorvessa& facade, const std::string& clusterName,
                                    const std::string& bundlePath, bool includeControl);
  // The same over a given swarm client.
  base::Status StoreJoinTokensSwarm(core::Quorvessa& facade, const platform::swarm::Client& swarm,
                                    const std::string& clusterName, bool includeControl);

  // Keeps the join tokens in the Kubernetes secret `SecretName` (default "quorvessa-tokens")
  // of `Namespace`, replacing one of that name: its keys "data-node" and, when asked,
  // "control-node".
  base::Status StoreJoinTokensKubernetes(core::Quorvessa& facade,
                                         const BootstrapKubernetesConfiguration& settings,
                                         bool includeControl, const KubernetesSecretsMaker& maker);

  // Start a watcher and return at once. When `ctx` ends, the manager's watcher drains the node
  // first when asked (through `facade`), then stops the node: its tasks, then its manager,
  // keeping the manager's state, within 60 s; the worker's stops the node within 30 s.
  // Failures are logged.
  void HandleManagerGracefulShutdown(const base::Context& ctx,
                                     std::shared_ptr<core::Quorvessa> facade, bool drain);
  void HandleWorkerGracefulShutdown(const base::Context& ctx);
  // Closed once the watcher has stopped the node.
  base::Chan<base::Unit> ShutdownDone() const { return shutdownDone_; }

  // This node's address among the cluster's known managers; empty when it is not one.
  std::string advertiseAddr() const;

  // The bounds of Start and of the watchers; tests shorten them.
  base::Duration ReadyTimeout = std::chrono::seconds(30);
  base::Duration StopTimeout = std::chrono::seconds(5);
  base::Duration ManagerShutdownTimeout = std::chrono::seconds(60);
  base::Duration WorkerShutdownTimeout = std::chrono::seconds(30);

 private:
  void Watch(const base::Context& ctx, std::function<void()> shutdown);

  std::unique_ptr<qvorch::Node> node_;
  qvorch::NodeConfig settings_;
  std::mutex mutex_;  // guards watcher_
  std::thread watcher_;
  base::Context dying_;
  base::CancelFunc die_;
  base::Chan<base::Unit> shutdownDone_;
};

// A bootstrap node over `config`, with the control-node executor on its socket; sets
// `config.recovering`.
base::Result<std::unique_ptr<Node>> NewBootstrap(BootstrapConfiguration& config,
                                                 const SettingsHook& hook = {});
// A control node that joins the cluster of the first reachable peer.
base::Result<std::unique_ptr<Node>> NewManager(const ManagerConfiguration& config,
                                               const SettingsHook& hook = {});
// A data node that joins the cluster of the first reachable peer.
base::Result<std::unique_ptr<Node>> NewWorker(const WorkerConfiguration& config,
                                              const SettingsHook& hook = {});

// The join token kept in the swarm secret `name` under `dir`, without the white space that
// ends it (an operator's secret file usually ends with a newline).
base::Result<std::string> SwarmSecretToken(std::string_view name,
                                           const std::string& dir = "/run/secrets");

}  // namespace quorvessa::node
