// The cluster facade: the object through which every control-plane component works with the
// orchestration layer. It wraps the cluster client and adds what the system knows: the fixed
// names of its cluster objects, the ACME challenge kinds that are on, the join tokens, the node
// operations and the catalogue of standing services. The road of provider configurations to
// the nodes is pkg/distribution's.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvane/types/dynamic.h"
#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/token/token.h"
#include "platform/base/duration.h"
#include "platform/reflect/containers.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider::acme {
struct Certificate;
}  // namespace korvane::provider::acme
namespace quorvessa::types {
struct QuorvessaConfiguration;
}  // namespace quorvessa::types

namespace quorvessa::core {

// Annotation names of control nodes: the temporary bootstrap node of a cluster with several
// control nodes, and every other one. Data nodes keep the layer's name.
inline constexpr std::string_view kBootstrapNodeName = "quorvessa-bootstrap-node";
inline constexpr std::string_view kControlNodeName = "quorvessa-control-node";
// The config of the cluster API's configuration, and the one of the collected metrics.
inline constexpr std::string_view kAPIConfigName = "quorvessa-api-config";
inline constexpr std::string_view kMetricsConfigName = "quorvessa-metrics-config";

// The standing services.
inline constexpr std::string_view kCleanupServiceName = "quorvessa-cleanup-service";
inline constexpr std::string_view kDynamicConfigServiceName = "quorvessa-dynamic-config-service";
inline constexpr std::string_view kDistributedFeaturesServiceName =
    "quorvessa-distributed-features-service";
inline constexpr std::string_view kDistributedFeaturesDataNodeServiceName =
    "quorvessa-distributed-features-datanode-service";
inline constexpr std::string_view kAPIServiceName = "quorvessa-api-service";
inline constexpr std::string_view kMetricsServiceName = "quorvessa-metrics-service";
inline constexpr std::string_view kMetricsDatanodeServiceName =
    "quorvessa-metrics-datanode-service";
inline constexpr std::string_view kServerServiceName = "quorvessa-server-service";
inline constexpr std::string_view kConfigMessageCleanerServiceName =
    "quorvessa-config-message-cleaner-service";
inline constexpr std::string_view kBackendProviderServiceName =
    "quorvessa-backend-provider-service";

// The stored copy of the deployed configuration, and its label with the time of the deploy.
inline constexpr std::string_view kConfigurationSecretName = "quorvessa-configuration-secret";
inline constexpr std::string_view kConfigurationDeployTimeLabel =
    "quorvessa-configuration-deploy-time-secret";

// The ACME challenge kinds, and the services that carry ACME data to the nodes.
inline constexpr std::string_view kHTTPChallenge = "quorvessa-http-challenge";
inline constexpr std::string_view kTLSALPNChallenge = "quorvessa-acme-tls-alpn-challenge";
inline constexpr std::string_view kHTTPChallengeServiceName = "quorvessa-http-challenge-service";
inline constexpr std::string_view kTLSALPNChallengeServiceName =
    "quorvessa-acme-tls-alpn-challenge-service";
inline constexpr std::string_view kACMECertificatesServiceName =
    "quorvessa-acme-certificates-service";
// The TLS-ALPN-01 challenge secrets: their annotation, and the label naming the domain.
inline constexpr std::string_view kTLSALPNChallengeSecretName =
    "quorvessa-acme-tls-alpn-challenge-secret";
inline constexpr std::string_view kTLSALPNChallengeDomainLabel =
    "quorvessa-acme-tls-alpn-challenge-domain";

// Token -> domain -> key authorisation; domain -> challenge certificate.
using HTTPChallengeTokens = reflect::Map<reflect::Map<reflect::Bytes>>;
using TLSALPNChallenges = reflect::Map<std::optional<korvane::provider::acme::Certificate>>;

// A decoder's error without the input it quotes: a syntax error names what it read last, which
// may be part of a credential or a private key.
std::string WithoutPayload(const base::Error& err);

// The payload of the clean-up task; both periods travel as integer nanoseconds.
struct CleanupParameters {
  base::Duration CleanupPeriod{};
  base::Duration GracePeriod{};
};
std::string MarshalCleanupParameters(const CleanupParameters& p);

// No constructor: each user opens a client and fills the record, e.g.
//   Quorvessa q;
//   q.client = *NewOrchestratorClient(socket);
struct Quorvessa {
  std::shared_ptr<ClusterClient> client;
  // Guards acmeChallengesEnabled and nothing else; never held across a cluster call.
  mutable std::shared_mutex lock;
  std::map<std::string, bool> acmeChallengesEnabled;

  // Passed straight to the client.
  base::Result<std::string> CreateReplicatedService(v1::ServiceSpec spec);
  base::Result<std::string> CreateGlobalService(v1::ServiceSpec spec);
  base::Result<ServiceIDAndVersion> GetServiceIDAndVersion(const std::string& name);
  base::Result<std::vector<v1::Service>> ListServices(const std::string& name);
  base::Result<std::vector<v1::Service>> ListServicesByPrefix(const std::string& prefix);
  base::Result<std::optional<v1::Service>> GetService(const std::string& name);
  base::Status RemoveServiceByID(const std::string& id);
  base::Result<std::vector<v1::Task>> ListTasks();
  base::Status RemoveTaskByID(const std::string& id);
  base::Result<std::optional<v1::Config>> GetConfigByID(const std::string& id);
  base::Result<std::vector<v1::Config>> ListConfigs(const std::string& annotation,
                                                    const Labels& labels);
  base::Result<std::vector<v1::Config>> ListAnnotatedConfigs(
      const std::vector<std::string>& annotations);
  base::Result<std::string> CreateOrUpdateConfig(const std::string& annotation,
                                                 const Labels& labels, std::string data);
  base::Status RemoveConfig(const std::string& annotation, const Labels& labels);
  base::Result<std::vector<v1::Secret>> ListSecrets(const std::string& annotation,
                                                    const Labels& labels);
  base::Status RemoveSecretByID(const std::string& id);
  base::Result<std::optional<v1::Cluster>> GetCluster();

  // The cluster's data-node and control-node join tokens.
  base::Result<token::JoinTokens> GetTokens();

  // Adds a config of the cluster API's configuration (never replaces one).
  base::Result<std::string> CreateAPIConfig(std::string payload);
  // The cluster API's configuration; none when there is no such config or it is empty.
  base::Result<std::optional<std::string>> GetAPIConfig();

  // Nodes.
  base::Result<std::vector<v1::Node>> ListNodes();
  // Ready managers named kControlNodeName.
  base::Result<std::vector<v1::Node>> ListControlNodes();
  // Every worker, whatever its state.
  base::Result<std::vector<v1::Node>> ListDataNodes();
  base::Status UpdateBootstrapNode(const std::string& nodeID);
  base::Status UpdateControlNode(const std::string& nodeID);
  // Drains the node.
  base::Status PrepareNodeStop(const std::string& nodeID);
  // Demotes each manager and removes each node with force, logging failures.
  void RemoveNodes(const std::vector<std::string>& nodeIDs);
  // Control and data nodes counted as ListControlNodes and ListDataNodes see them; a failed
  // list counts 0.
  std::pair<size_t, size_t> GetNodeCounts();
  // Whether a manager reports itself leader.
  base::Result<bool> CheckForQuorum();

  // The standing services (create, or create or update where the service outlives deploys).
  base::Result<std::string> CreateCleanUpService(base::Duration cleanupPeriod,
                                                 base::Duration gracePeriod);
  base::Result<std::string> CreateDynamicConfigService();
  base::Result<std::string> CreateDistributedFeaturesService();
  base::Result<std::string> CreateDistributedFeaturesDataNodeService();
  base::Result<std::string> CreateAPIService(const std::string& apiConfigID);
  base::Result<std::string> CreateMetricsService(const std::string& configID);
  base::Result<std::string> CreateMetricsDatanodeService(const std::string& configID);
  // `serverConfiguration` is the JSON of the server configuration.
  base::Result<std::string> CreateServerService(std::string serverConfiguration);
  // Started afresh on every call with the JSON of the provider configuration.
  base::Result<std::string> CreateConfigMessageCleanerService(std::string providerConfiguration);
  base::Result<std::string> CreateBackendProviderService(
      std::string providerConfiguration, std::vector<v1::ResourceReference> references);
  // Replaces the metrics config.
  base::Result<std::string> CreateMetricsConfig(std::string data);
  base::Result<std::optional<v1::Config>> GetMetricsConfig();

  // Keeps the deployed configuration as the one configuration secret: the new one is made
  // before the old ones are removed, so a backup always finds one.
  base::Status SaveDeployedConfiguration(const types::QuorvessaConfiguration* configuration);
  base::Result<std::string> CreateSecret(const std::string& annotation, const Labels& labels,
                                         std::string data);
  base::Status saveAsSecret(std::string payload, const types::QuorvessaConfiguration& shown);

  // ACME challenge kinds: a kind never enabled counts as disabled.
  void EnableACMEChallenge(std::string_view kind);
  void DisableACMEChallenge(std::string_view kind);
  bool isACMEChallengeEnabled(std::string_view kind) const;
  // Publish the pending challenges to the data nodes; nothing while the kind is disabled.
  base::Status CreateOrUpdateHTTPChallengeService(const HTTPChallengeTokens& tokens);
  base::Status CreateOrUpdateTLSALPNChallengeService(const TLSALPNChallenges& challenges);
  // Replaces every challenge secret with one per domain; their IDs.
  base::Result<std::vector<std::string>> processTLSALPN(const TLSALPNChallenges& challenges);
  // The control nodes' ACME certificates service, referencing `references`.
  base::Status PropagateACMECertificates(std::vector<v1::ResourceReference> references);
  base::Status RemoveACMEAccountServices();
  // Looks every second whether the service's update is done, until `timeout` passes. A
  // service without update status (never updated), or without a record at all, is done.
  base::Status WaitForServiceUpdate(const std::string& name, base::Duration timeout);

  // Removes the service of that name; an absent one is removed already.
  base::Status removeService(const std::string& name);
};

}  // namespace quorvessa::core
