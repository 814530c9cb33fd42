// The one road between the control plane and the orchestration layer: the 36 operations that
// the cluster facade, the service builders, the configuration distribution and the control-node
// tasks call, and the layer's client that implements them on a manager's control socket.
//
// The conventions of the system's cluster objects live here: configs and secrets are named
// after an annotation, a dash and their creation time and found again by that prefix and
// labels; creating or updating one is a removal followed by a creation; a removal of an object
// that is already gone succeeds; a manager is demoted before it is removed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/orchestrator/proto/records.pb.h"
#include "platform/orchestrator/proto/store.pb.h"

namespace qvorch {
class ControlClient;
}

namespace quorvessa::core {

namespace v1 = qvorch::v1;

// Empty labels mean no label filter, and no labels on what is created.
using Labels = std::map<std::string, std::string>;

// A service's ID and the version to update it at; both absent when there is no such service.
struct ServiceIDAndVersion {
  std::string ID;
  std::optional<int64_t> Version;
};

// Every call waits as long as the layer takes to answer: none carries a deadline.
class ClusterClient {
 public:
  virtual ~ClusterClient() = default;

  virtual base::Result<std::string> createConfig(const std::string& annotation,
                                                 const Labels& labels, std::string data) = 0;
  virtual base::Result<std::string> createGlobalService(v1::ServiceSpec spec) = 0;
  virtual base::Result<std::string> createOrUpdateConfig(const std::string& annotation,
                                                         const Labels& labels,
                                                         std::string data) = 0;
  virtual base::Result<std::string> createOrUpdateSecret(const std::string& annotation,
                                                         const Labels& labels,
                                                         std::string data) = 0;
  virtual base::Result<std::string> createReplicatedService(v1::ServiceSpec spec) = 0;
  virtual base::Result<std::string> createSecret(const std::string& annotation,
                                                 const Labels& labels, std::string data) = 0;
  virtual base::Status drainNode(const std::string& nodeID) = 0;
  virtual base::Result<std::optional<v1::Cluster>> getCluster() = 0;
  virtual base::Result<std::optional<v1::Config>> getConfig(const std::string& annotation,
                                                            const Labels& labels) = 0;
  virtual base::Result<std::optional<v1::Config>> getConfigByID(const std::string& id) = 0;
  virtual base::Result<std::optional<v1::Node>> getNodeByID(const std::string& id) = 0;
  virtual base::Result<std::optional<v1::Secret>> getSecret(const std::string& annotation,
                                                            const Labels& labels) = 0;
  virtual base::Result<std::optional<v1::Service>> getService(const std::string& name) = 0;
  virtual base::Result<ServiceIDAndVersion> getServiceIDAndVersion(const std::string& name) = 0;
  virtual base::Result<std::string> getUnlockKey() = 0;
  virtual base::Result<std::vector<v1::Config>> listAnnotatedConfigs(
      const std::vector<std::string>& annotations, const Labels& labels) = 0;
  virtual base::Result<std::vector<v1::Config>> listConfigs(const std::string& annotation,
                                                            const Labels& labels) = 0;
  // Nodes of the roles (every role when empty), then, when a name or a state is given, those
  // whose annotation name and status state match.
  virtual base::Result<std::vector<v1::Node>> listNodes(
      const std::vector<v1::NodeRole>& roles, const std::string& name,
      std::optional<v1::NodeStatus::State> state) = 0;
  virtual base::Result<std::vector<v1::Secret>> listSecrets(const std::string& annotation,
                                                            const Labels& labels) = 0;
  virtual base::Result<std::vector<v1::Service>> listServices(const std::string& name) = 0;
  virtual base::Result<std::vector<v1::Service>> listServicesByPrefix(
      const std::string& prefix) = 0;
  virtual base::Result<std::vector<v1::Task>> listTasks() = 0;
  virtual base::Result<std::vector<v1::Task>> listTasksByServiceID(const std::string& serviceID,
                                                                   bool upToDate) = 0;
  virtual base::Status removeConfig(const std::string& annotation, const Labels& labels) = 0;
  virtual base::Status removeConfigByID(const std::string& id) = 0;
  virtual base::Status removeConfigs(const std::string& annotation, const Labels& labels) = 0;
  virtual void removeNodes(const std::vector<std::string>& nodeIDs) = 0;
  virtual base::Status removeSecret(const std::string& annotation, const Labels& labels) = 0;
  virtual base::Status removeSecretByID(const std::string& id) = 0;
  virtual base::Status removeSecrets(const std::string& annotation, const Labels& labels) = 0;
  virtual base::Status removeServiceByID(const std::string& id) = 0;
  virtual base::Status removeServices(const std::string& prefix) = 0;
  virtual base::Status removeTaskByID(const std::string& id) = 0;
  virtual base::Result<std::string> updateGlobalService(const std::string& id, v1::ServiceSpec spec,
                                                        int64_t version) = 0;
  // The node's annotations become exactly `name` and `labels` (empty labels clear them).
  virtual base::Result<std::optional<v1::Node>> updateNodeByID(const std::string& id,
                                                               const std::string& name,
                                                               const Labels& labels) = 0;
  virtual base::Result<std::string> updateReplicatedService(const std::string& id,
                                                            v1::ServiceSpec spec,
                                                            int64_t version) = 0;
};

// The ClusterClient of a manager's control socket. The control client and the certificate
// authority's client of the layer are one client here.
class OrchestratorClient final : public ClusterClient {
 public:
  explicit OrchestratorClient(std::shared_ptr<qvorch::ControlClient> client);

  base::Result<std::string> createConfig(const std::string& annotation, const Labels& labels,
                                         std::string data) override;
  base::Result<std::string> createGlobalService(v1::ServiceSpec spec) override;
  base::Result<std::string> createOrUpdateConfig(const std::string& annotation,
                                                 const Labels& labels, std::string data) override;
  base::Result<std::string> createOrUpdateSecret(const std::string& annotation,
                                                 const Labels& labels, std::string data) override;
  base::Result<std::string> createReplicatedService(v1::ServiceSpec spec) override;
  base::Result<std::string> createSecret(const std::string& annotation, const Labels& labels,
                                         std::string data) override;
  base::Status drainNode(const std::string& nodeID) override;
  base::Result<std::optional<v1::Cluster>> getCluster() override;
  base::Result<std::optional<v1::Config>> getConfig(const std::string& annotation,
                                                    const Labels& labels) override;
  base::Result<std::optional<v1::Config>> getConfigByID(const std::string& id) override;
  base::Result<std::optional<v1::Node>> getNodeByID(const std::string& id) override;
  base::Result<std::optional<v1::Secret>> getSecret(const std::string& annotation,
                                                    const Labels& labels) override;
  base::Result<std::optional<v1::Service>> getService(const std::string& name) override;
  base::Result<ServiceIDAndVersion> getServiceIDAndVersion(const std::string& name) override;
  base::Result<std::string> getUnlockKey() override;
  base::Result<std::vector<v1::Config>> listAnnotatedConfigs(
      const std::vector<std::string>& annotations, const Labels& labels) override;
  base::Result<std::vector<v1::Config>> listConfigs(const std::string& annotation,
                                                    const Labels& labels) override;
  base::Result<std::vector<v1::Node>> listNodes(
      const std::vector<v1::NodeRole>& roles, const std::string& name,
      std::optional<v1::NodeStatus::State> state) override;
  base::Result<std::vector<v1::Secret>> listSecrets(const std::string& annotation,
                                                    const Labels& labels) override;
  base::Result<std::vector<v1::Service>> listServices(const std::string& name) override;
  base::Result<std::vector<v1::Service>> listServicesByPrefix(const std::string& prefix) override;
  base::Result<std::vector<v1::Task>> listTasks() override;
  base::Result<std::vector<v1::Task>> listTasksByServiceID(const std::string& serviceID,
                                                           bool upToDate) override;
  base::Status removeConfig(const std::string& annotation, const Labels& labels) override;
  base::Status removeConfigByID(const std::string& id) override;
  base::Status removeConfigs(const std::string& annotation, const Labels& labels) override;
  void removeNodes(const std::vector<std::string>& nodeIDs) override;
  base::Status removeSecret(const std::string& annotation, const Labels& labels) override;
  base::Status removeSecretByID(const std::string& id) override;
  base::Status removeSecrets(const std::string& annotation, const Labels& labels) override;
  base::Status removeServiceByID(const std::string& id) override;
  base::Status removeServices(const std::string& prefix) override;
  base::Status removeTaskByID(const std::string& id) override;
  base::Result<std::string> updateGlobalService(const std::string& id, v1::ServiceSpec spec,
                                                int64_t version) override;
  base::Result<std::optional<v1::Node>> updateNodeByID(const std::string& id,
                                                       const std::string& name,
                                                       const Labels& labels) override;
  base::Result<std::string> updateReplicatedService(const std::string& id, v1::ServiceSpec spec,
                                                    int64_t version) override;

  // Nodes, services, tasks, configs, secrets and clusters.
  std::shared_ptr<qvorch::ControlClient> controlClient;
  // The unlock key.
  std::shared_ptr<qvorch::ControlClient> caClient;

 private:
  base::Result<std::vector<v1::Service>> listServicesWithFilters(const v1::ServiceFilter& filter);
  base::Status removeNode(const std::string& nodeID);
  base::Status demote(const v1::Node& node);
};

// Opens the client of the control socket at `socketPath`, retrying with back-off for up to
// 60 s while the manager has not yet written the certificate authority beside it. Its error
// reads "unable to get connection on socket %q: %v".
base::Result<std::shared_ptr<OrchestratorClient>> NewOrchestratorClient(
    const std::string& socketPath);

}  // namespace quorvessa::core
