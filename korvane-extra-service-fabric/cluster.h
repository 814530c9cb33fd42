// The walked cluster: the client the provider reads it through, the records the walk makes, and
// the steps of the walk (usable replicas and instances, endpoints, labels).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/provider/label/label.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/servicefabric/servicefabric.h"

namespace korvane_extra_service_fabric {

namespace sf = ::servicefabric;

// How the provider reads the cluster.
class sfClient {
 public:
  virtual ~sfClient() = default;
  virtual base::Result<std::vector<sf::ApplicationItem>> GetApplications(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<sf::InstanceItem>> GetInstances(
      const base::Context& ctx, std::string_view appID, std::string_view serviceID,
      std::string_view partitionID) = 0;
  virtual base::Result<std::vector<sf::PartitionItem>> GetPartitions(
      const base::Context& ctx, std::string_view appID, std::string_view serviceID) = 0;
  // (whether the name exists, its string properties).
  virtual base::Result<std::pair<bool, sf::StringMap>> GetProperties(const base::Context& ctx,
                                                                     std::string_view name) = 0;
  virtual base::Result<std::vector<sf::ReplicaItem>> GetReplicas(const base::Context& ctx,
                                                                 std::string_view appID,
                                                                 std::string_view serviceID,
                                                                 std::string_view partitionID) = 0;
  virtual base::Result<sf::StringMap> GetServiceExtensionMap(const base::Context& ctx,
                                                             const sf::ServiceItem& service,
                                                             const sf::ApplicationItem& app,
                                                             std::string_view extensionName) = 0;
  virtual base::Result<sf::StringMap> GetServiceLabels(const base::Context& ctx,
                                                       const sf::ServiceItem& service,
                                                       const sf::ApplicationItem& app,
                                                       std::string_view prefix) = 0;
  virtual base::Result<std::vector<sf::ServiceItem>> GetServices(const base::Context& ctx,
                                                                 std::string_view appID) = 0;
};

// The client over the management REST API.
std::shared_ptr<sfClient> NewRESTClient(std::shared_ptr<sf::Client> client);

struct PartitionItemExtended {
  sf::PartitionItem Partition;
  std::vector<sf::ReplicaItem> Replicas;    // a stateful service's
  std::vector<sf::InstanceItem> Instances;  // a stateless service's
};

struct ServiceItemExtended {
  sf::ServiceItem Service;
  sf::ApplicationItem Application;
  std::vector<PartitionItemExtended> Partitions;
  korvane::provider::label::Labels Labels;  // empty when they could not be read
};

// The identifier and the common part of a replica or an instance.
struct replicaInstance {
  const std::string& ID;
  const sf::ReplicaItemBase& Data;
};
inline replicaInstance GetReplicaData(const sf::ReplicaItem& r) { return {r.ID, r.Base}; }
inline replicaInstance GetReplicaData(const sf::InstanceItem& i) { return {i.ID, i.Base}; }

bool isStateful(const ServiceItemExtended& service);
bool isStateless(const ServiceItemExtended& service);

// Every service of every application, in the order listed. Only a failed listing of the
// applications or of an application's services fails; the other failures are logged.
base::Result<std::vector<ServiceItemExtended>> getClusterServices(const base::Context& ctx,
                                                                  sfClient& client);
// The replicas or instances that are "Ready", not in health state "Error" and have a default
// endpoint, in order; none when they cannot be listed.
std::vector<sf::ReplicaItem> getValidReplicas(const base::Context& ctx, sfClient& client,
                                              const sf::ApplicationItem& app,
                                              const sf::ServiceItem& service,
                                              const sf::PartitionItem& partition);
std::vector<sf::InstanceItem> getValidInstances(const base::Context& ctx, sfClient& client,
                                                const sf::ApplicationItem& app,
                                                const sf::ServiceItem& service,
                                                const sf::PartitionItem& partition);
// The labels of the service's manifest extension, overridden and extended by its naming-service
// properties unless "korvane.servicefabric.enablelabeloverrides" is false.
base::Result<korvane::provider::label::Labels> getLabels(const base::Context& ctx, sfClient& client,
                                                         const ServiceItemExtended& service);

// The "Endpoints" member of endpoint data: endpoint name -> address.
base::Result<std::map<std::string, std::string, std::less<>>> decodeEndpointData(
    std::string_view endpointData);
// The first address (in endpoint name order) that contains "http".
base::Result<std::string> getReplicaDefaultEndpoint(const sf::ReplicaItemBase& replicaData);

}  // namespace korvane_extra_service_fabric
