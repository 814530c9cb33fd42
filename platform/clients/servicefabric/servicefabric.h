// The cluster management REST API of a Service Fabric cluster as the Service Fabric provider
// reads it: applications, their services, partitions and replicas (or instances), the service
// types of an application type with their manifest extensions, and the string properties of a
// name in the naming service. Every request carries "api-version"; paged answers are followed
// through their continuation tokens, so each listing gives every record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace apiclient {
class Client;
}  // namespace apiclient

namespace servicefabric {

using StringMap = std::map<std::string, std::string, std::less<>>;

struct AppParameter {
  std::string Key;
  std::string Value;
};

struct ApplicationItem {
  std::string HealthState;
  std::string ID;
  std::string Name;
  std::vector<AppParameter> Parameters;
  std::string Status;
  std::string TypeName;
  std::string TypeVersion;
};

struct ServiceItem {
  bool HasPersistedState = false;
  std::string HealthState;
  std::string ID;
  bool IsServiceGroup = false;
  std::string ManifestVersion;
  std::string Name;
  std::string ServiceKind;
  std::string ServiceStatus;
  std::string TypeName;
};

struct PartitionInformation {
  std::string HighKey;
  std::string ID;
  std::string LowKey;
  std::string ServicePartitionKind;
};

struct ConfigurationEpoch {
  std::string ConfigurationVersion;
  std::string DataLossVersion;
};

struct PartitionItem {
  ConfigurationEpoch CurrentConfigurationEpoch;
  std::string HealthState;
  int64_t MinReplicaSetSize = 0;
  servicefabric::PartitionInformation PartitionInformation;
  std::string PartitionStatus;
  std::string ServiceKind;
  int64_t TargetReplicaSetSize = 0;
};

// What replicas and instances have in common; Address is the endpoint data, a JSON text.
struct ReplicaItemBase {
  std::string Address;
  std::string HealthState;
  std::string LastInBuildDurationInSeconds;
  std::string NodeName;
  std::string ReplicaRole;
  std::string ReplicaStatus;
  std::string ServiceKind;
};

// A replica of a stateful service ("ReplicaId").
struct ReplicaItem {
  ReplicaItemBase Base;
  std::string ID;
};

// An instance of a stateless service ("InstanceId").
struct InstanceItem {
  ReplicaItemBase Base;
  std::string ID;
};

// One page of a listing: its records and the token of the next page (empty on the last).
template <class T>
struct Page {
  std::string ContinuationToken;
  std::vector<T> Items;
};

// The answer readers; each gives an error naming what does not decode.
base::Result<Page<ApplicationItem>> DecodeApplications(std::string_view body);
base::Result<Page<ServiceItem>> DecodeServices(std::string_view body);
base::Result<Page<PartitionItem>> DecodePartitions(std::string_view body);
base::Result<Page<ReplicaItem>> DecodeReplicas(std::string_view body);
base::Result<Page<InstanceItem>> DecodeInstances(std::string_view body);
// The string properties of a GetProperties answer, and its continuation token.
base::Result<Page<std::pair<std::string, std::string>>> DecodeProperties(std::string_view body);
// The extension named `extensionName` (its name matched ignoring case) of the service type
// `serviceTypeName` in a GetServiceTypes answer: its XML text, or empty when there is none.
base::Result<std::string> FindServiceExtension(std::string_view body,
                                               std::string_view serviceTypeName,
                                               std::string_view extensionName);
// The Label elements of a Labels element: Key attribute -> text. Labels without a key are
// skipped; an empty text gives no labels.
base::Result<StringMap> DecodeLabelsXML(std::string_view xml);

class Client {
 public:
  // `api` is the HTTP client on the cluster management URL.
  Client(std::shared_ptr<apiclient::Client> api, std::string apiVersion)
      : api_(std::move(api)), apiVersion_(std::move(apiVersion)) {}

  // Each listing follows the continuation tokens; an answer outside 200-299 or one that does not
  // decode fails.
  base::Result<std::vector<ApplicationItem>> GetApplications(const base::Context& ctx) const;
  base::Result<std::vector<ServiceItem>> GetServices(const base::Context& ctx,
                                                     std::string_view appID) const;
  base::Result<std::vector<PartitionItem>> GetPartitions(const base::Context& ctx,
                                                         std::string_view appID,
                                                         std::string_view serviceID) const;
  base::Result<std::vector<ReplicaItem>> GetReplicas(const base::Context& ctx,
                                                     std::string_view appID,
                                                     std::string_view serviceID,
                                                     std::string_view partitionID) const;
  base::Result<std::vector<InstanceItem>> GetInstances(const base::Context& ctx,
                                                       std::string_view appID,
                                                       std::string_view serviceID,
                                                       std::string_view partitionID) const;
  // The string properties of `name` ("fabric:/app/web" or "app~web"); `exists` is false when the
  // naming service does not know the name (a 404), which is no error.
  base::Result<StringMap> GetProperties(const base::Context& ctx, std::string_view name,
                                        bool& exists) const;
  // The labels of the extension `extensionName` of the service's type in its application's type
  // (empty when the type has none).
  base::Result<StringMap> GetServiceExtensionMap(const base::Context& ctx,
                                                 const ServiceItem& service,
                                                 const ApplicationItem& app,
                                                 std::string_view extensionName) const;
  // Those labels whose key starts with `prefix`, from the extension "Korvane".
  base::Result<StringMap> GetServiceLabels(const base::Context& ctx, const ServiceItem& service,
                                           const ApplicationItem& app,
                                           std::string_view prefix) const;

  // The version the naming-service property reads use: they exist from "6.0" on.
  static constexpr std::string_view kPropertiesAPIVersion = "6.0";

 private:
  // The body of a GET of `path` with `query` (without "api-version", added here).
  base::Result<std::string> get(const base::Context& ctx, const std::string& path,
                                const std::string& query, std::string_view apiVersion,
                                int* status = nullptr) const;
  template <class T, class Decode>
  base::Result<std::vector<T>> list(const base::Context& ctx, const std::string& path,
                                    Decode decode) const;

  std::shared_ptr<apiclient::Client> api_;
  std::string apiVersion_;
};

}  // namespace servicefabric
