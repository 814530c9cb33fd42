// The task executors of the two node roles. The layer's task runner asks the node's executor
// for a controller per task; the executor maps the task's kind to a controller of its table and
// hands it the objects that outlive single tasks: the part channel to the node's cluster
// provider, the configs and secrets delivered to the node, the certificate store and, on
// control nodes, the current dynamic configuration and the cluster dependencies, which the
// first task initialises.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/core/dependency_container.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/autodiscovery/autodiscovery.h"
#include "pkg/backup/backup.h"
#include "pkg/distributed/ratelimit/ratelimit.h"
#include "pkg/exec/dynamic_config.h"
#include "pkg/provider/cluster_store.h"
#include "pkg/provider/memory_store.h"
#include "pkg/provider/provider.h"
#include "platform/base/duration.h"
#include "platform/base/waitgroup.h"
#include "platform/orchestrator/credentials.h"
#include "platform/orchestrator/executor.h"

namespace korvane::tls {
struct CertificateStore;
}

namespace quorvessa::exec {

// What both roles share; one per process.
class Executor : public qvorch::exec::Executor, public qvorch::CredentialsConsumer {
 public:
  // The node's certificate, key and cluster CA, for the links between nodes.
  void SetNodeCredentials(std::shared_ptr<const qvorch::NodeCredentials> credentials) override;
  std::shared_ptr<const qvorch::NodeCredentials> nodeCredentials() const;

  base::Status Configure(const base::Context& ctx, const v1::Node& node) override;
  base::Result<v1::NodeDescription> Describe(const base::Context& ctx) override;
  base::Status SetNetworkBootstrapKeys(std::span<const qvorch::exec::EncryptionKey> keys) override;
  qvorch::exec::DependencyManager<v1::Config>& Configs() override { return configs_; }
  qvorch::exec::DependencyManager<v1::Secret>& Secrets() override { return secrets_; }

  // Unbuffered: a delivery task waits until the node's reader takes its part.
  provider::PartChan configChanFromCluster{0};
  std::shared_ptr<korvane::tls::CertificateStore> certificateStore;

 protected:
  Executor();
  using Factory =
      std::function<base::Result<std::unique_ptr<qvorch::exec::Controller>>(const v1::Task&)>;
  // The controller of the task's kind, compared byte for byte; `role` names the executor in
  // the error for an unknown kind.
  base::Result<std::unique_ptr<qvorch::exec::Controller>> dispatch(
      const v1::Task& task, const std::map<std::string, Factory, std::less<>>& kinds,
      std::string_view role) const;
  // The kinds both roles run alike.
  void addDeliveryKinds(std::map<std::string, Factory, std::less<>>& kinds);

 private:
  qvorch::exec::DependencyManager<v1::Config> configs_;
  qvorch::exec::DependencyManager<v1::Secret> secrets_;
  mutable std::mutex credentialsLock_;
  std::shared_ptr<const qvorch::NodeCredentials> credentials_;
};

// Opens the cluster client of a control node's own manager.
using ClientOpener =
    std::function<base::Result<std::shared_ptr<core::ClusterClient>>(const std::string& socket)>;

class ManagerExecutor final : public Executor {
 public:
  // `open` defaults to the orchestrator client, retried for up to 60 s.
  explicit ManagerExecutor(std::string socket, ClientOpener open = {});

  // Runs the one-time initialisation with the task's node, then maps the kind. A failed
  // initialisation refuses this task and every later one with its error.
  base::Result<std::unique_ptr<qvorch::exec::Controller>> Controller(const v1::Task& task) override;

  const std::string socket;
  // The cycle period of the cluster metrics tasks; set before the first task (tests shorten it).
  base::Duration metricsPeriod{std::chrono::seconds(30)};
  // The Docker Engine client of the network-autodiscovery tasks, from the client bundle their
  // payload names (the local daemon's socket without one); set before the first task (tests
  // point it at an engine of their own).
  autodiscovery::Controller::ClientFactory dockerClient;
  // Where the node's backup tasks hand their archives to the requests waiting on this node.
  const std::shared_ptr<backup::Handoff> backupHandoff = std::make_shared<backup::Handoff>();
  CurrentConfiguration currentConfiguration;
  std::mutex currentConfigurationLock;

  // Set once by the first task; read only afterwards.
  std::shared_ptr<core::DependencyContainer> dependencies() const { return dependencies_; }
  // The node's ACME store over the cluster; made with the dependencies.
  std::shared_ptr<provider::ClusterStore> clusterStore() const { return clusterStore_; }

 private:
  base::Status initialize(const std::string& nodeID);

  ClientOpener open_;
  std::map<std::string, Factory, std::less<>> kinds_;
  std::once_flag init_;
  std::optional<base::Error> initError_;
  std::shared_ptr<core::DependencyContainer> dependencies_;
  std::shared_ptr<provider::ClusterStore> clusterStore_;
};

class WorkerExecutor final : public Executor {
 public:
  WorkerExecutor();
  // Waits for the routines that still close stopped proxy servers.
  ~WorkerExecutor() override;

  base::Result<std::unique_ptr<qvorch::exec::Controller>> Controller(const v1::Task& task) override;

  // Lives as long as the process: a new proxy-server task finds what the previous one had.
  std::shared_ptr<provider::Provider> clusterProvider;
  // The node's one rate-limit server: asked by the backend chains, served by the
  // distributed-features task.
  std::shared_ptr<ratelimit::Server> ratelimitServer = std::make_shared<ratelimit::Server>();
  // The node's ACME store: filled by the challenge tasks, read by the proxy servers.
  std::shared_ptr<provider::MemoryStore> acmeStore = std::make_shared<provider::MemoryStore>();
  // Run by each proxy-server task just before its server starts; empty in production.
  std::function<void()> beforeServerStart;

 private:
  std::map<std::string, Factory, std::less<>> kinds_;
  base::WaitGroup serversClosing_;
};

std::shared_ptr<ManagerExecutor> NewManagerExecutor(std::string socket);
std::shared_ptr<WorkerExecutor> NewWorkerExecutor();

}  // namespace quorvessa::exec
