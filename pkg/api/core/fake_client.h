// A cluster client over lists held in memory, for the tests of what reads the cluster through
// the facade: nodes, services, tasks, configs and secrets are what the test put there, the
// removed nodes are recorded, and every other call fails with "not held by the fake client".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/core/cluster_client.h"

namespace quorvessa::core::testing {

// Whether the annotations carry every one of `labels`, as the layer filters by labels.
bool HasLabels(const v1::Annotations& a, const Labels& labels);

class FakeClusterClient : public ClusterClient {
 public:
  std::vector<v1::Node> nodes;
  std::vector<v1::Service> services;
  std::vector<v1::Task> tasks;
  std::vector<v1::Config> configs;
  std::vector<v1::Secret> secrets;
  // A call whose name is a key fails with that error ("listNodes", "listTasks" ...).
  std::map<std::string, std::string> failures;
  // What removeNodes was given, call by call.
  std::vector<std::vector<std::string>> removedNodes;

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
  // The config of that ID among `configs`; none when there is no such config.
  base::Result<std::optional<v1::Config>> getConfigByID(const std::string& id) override;
  base::Result<std::optional<v1::Node>> getNodeByID(const std::string& id) override;
  base::Result<std::optional<v1::Secret>> getSecret(const std::string& annotation,
                                                    const Labels& labels) override;
  base::Result<std::optional<v1::Service>> getService(const std::string& name) override;
  base::Result<ServiceIDAndVersion> getServiceIDAndVersion(const std::string& name) override;
  base::Result<std::string> getUnlockKey() override;
  // The configs whose names begin with one of the annotations followed by "-" (an annotation
  // ending in "-" is a prefix itself) and that carry the labels.
  base::Result<std::vector<v1::Config>> listAnnotatedConfigs(
      const std::vector<std::string>& annotations, const Labels& labels) override;
  base::Result<std::vector<v1::Config>> listConfigs(const std::string& annotation,
                                                    const Labels& labels) override;
  // Every node; the filters are not applied.
  base::Result<std::vector<v1::Node>> listNodes(
      const std::vector<v1::NodeRole>& roles, const std::string& name,
      std::optional<v1::NodeStatus::State> state) override;
  // The secrets whose names begin with the annotation.
  base::Result<std::vector<v1::Secret>> listSecrets(const std::string& annotation,
                                                    const Labels& labels) override;
  base::Result<std::vector<v1::Service>> listServices(const std::string& name) override;
  // The services whose names begin with the prefix.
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

 private:
  std::optional<base::Error> failure(std::string_view call) const;
};

}  // namespace quorvessa::core::testing
