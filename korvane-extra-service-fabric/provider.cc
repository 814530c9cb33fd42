#include "korvane-extra-service-fabric/provider.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "korvane-extra-service-fabric/appinsights.h"
#include "korvane-extra-service-fabric/cluster.h"
#include "korvane/log/log.h"
#include "korvane/provider/api_client.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"

namespace korvane_extra_service_fabric {

namespace {

namespace label = korvane::provider::label;
namespace log = korvane::log;
using korvane::types::ConfigMessage;

constexpr std::string_view kProviderName = "servicefabric";
constexpr std::string_view kExtensionName = "Korvane";

class restClient final : public sfClient {
 public:
  explicit restClient(std::shared_ptr<sf::Client> c) : c_(std::move(c)) {}

  base::Result<std::vector<sf::ApplicationItem>> GetApplications(
      const base::Context& ctx) override {
    return c_->GetApplications(ctx);
  }
  base::Result<std::vector<sf::InstanceItem>> GetInstances(const base::Context& ctx,
                                                           std::string_view appID,
                                                           std::string_view serviceID,
                                                           std::string_view partitionID) override {
    return c_->GetInstances(ctx, appID, serviceID, partitionID);
  }
  base::Result<std::vector<sf::PartitionItem>> GetPartitions(const base::Context& ctx,
                                                             std::string_view appID,
                                                             std::string_view serviceID) override {
    return c_->GetPartitions(ctx, appID, serviceID);
  }
  base::Result<std::pair<bool, sf::StringMap>> GetProperties(const base::Context& ctx,
                                                             std::string_view name) override {
    bool exists = false;
    auto props = c_->GetProperties(ctx, name, exists);
    if (!props) {
      return props.error();
    }
    return std::pair(exists, std::move(*props));
  }
  base::Result<std::vector<sf::ReplicaItem>> GetReplicas(const base::Context& ctx,
                                                         std::string_view appID,
                                                         std::string_view serviceID,
                                                         std::string_view partitionID) override {
    return c_->GetReplicas(ctx, appID, serviceID, partitionID);
  }
  base::Result<sf::StringMap> GetServiceExtensionMap(const base::Context& ctx,
                                                     const sf::ServiceItem& service,
                                                     const sf::ApplicationItem& app,
                                                     std::string_view extensionName) override {
    return c_->GetServiceExtensionMap(ctx, service, app, extensionName);
  }
  base::Result<sf::StringMap> GetServiceLabels(const base::Context& ctx,
                                               const sf::ServiceItem& service,
                                               const sf::ApplicationItem& app,
                                               std::string_view prefix) override {
    return c_->GetServiceLabels(ctx, service, app, prefix);
  }
  base::Result<std::vector<sf::ServiceItem>> GetServices(const base::Context& ctx,
                                                         std::string_view appID) override {
    return c_->GetServices(ctx, appID);
  }

 private:
  std::shared_ptr<sf::Client> c_;
};

// Whether the replica or instance serves: ready, not in error, with a default endpoint.
bool usable(const sf::ReplicaItemBase& data) {
  return data.ReplicaStatus == "Ready" && data.HealthState != "Error" &&
         getReplicaDefaultEndpoint(data).has_value();
}

template <class T>
std::vector<T> keepUsable(base::Result<std::vector<T>> listed) {
  std::vector<T> out;
  if (!listed) {
    log::Error(listed.error());
    return out;
  }
  for (auto& item : *listed) {
    if (usable(GetReplicaData(item).Data)) {
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<sfClient> NewRESTClient(std::shared_ptr<sf::Client> client) {
  return std::make_shared<restClient>(std::move(client));
}

void Provider::ApplyDefaults() {
  using namespace std::chrono_literals;
  if (APIVersion.empty()) {
    APIVersion = "3.0";
  }
  if (RefreshSeconds.Nanoseconds() <= 0) {
    RefreshSeconds = 10s;
  }
  if (!AppInsightsClientName.empty() && !AppInsightsKey.empty()) {
    if (AppInsightsBatchSize == 0) {
      AppInsightsBatchSize = 10;
    }
    if (AppInsightsInterval.Nanoseconds() == 0) {
      AppInsightsInterval = 5s;
    }
  }
}

base::Status Provider::Init(const korvane::types::Constraints& constraints) {
  if (auto st = BaseProvider::Init(constraints); !st) {
    return st;
  }
  ApplyDefaults();
  if (ClusterManagementURL.empty()) {
    return base::NewError("the Service Fabric cluster management URL is missing");
  }
  apiclient::Options options;
  options.Endpoints = {ClusterManagementURL};
  auto api = korvane::provider::NewAPIClient(std::move(options), TLS, Trace);
  if (!api) {
    return api.error();
  }
  client = NewRESTClient(std::make_shared<sf::Client>(std::move(*api), APIVersion));
  if (!AppInsightsClientName.empty() && !AppInsightsKey.empty()) {
    if (auto st = createAppInsightsHook(AppInsightsClientName, AppInsightsKey, AppInsightsBatchSize,
                                        AppInsightsInterval.Std());
        !st) {
      return st;
    }
  }
  return base::Ok();
}

base::Status Provider::Provide(base::Chan<ConfigMessage> configurationChan,
                               korvane::safe::Pool& pool) const {
  pool.GoCtx([self = *this, configurationChan](base::Context ctx) {
    self.run(ctx, configurationChan, Hooks{});
  });
  return base::Ok();
}

void Provider::run(const base::Context& ctx, const base::Chan<ConfigMessage>& configurationChan,
                   const Hooks& hooks) const {
  korvane::provider::LoopClock& clock =
      hooks.Clock != nullptr ? *hooks.Clock : korvane::provider::SystemLoopClock();
  auto operation = [&]() -> base::Status {
    auto ticker = korvane::provider::Ticker::New(ctx, RefreshSeconds.Std(), clock);
    if (!ticker) {
      return ticker.error();
    }
    while ((*ticker)->Wait(ctx)) {
      log::Info("Checking service fabric config");
      auto configuration = getConfiguration(ctx);
      if (!configuration) {
        return configuration.error();
      }
      if (!korvane::provider::SendConfiguration(
              ctx, configurationChan,
              ConfigMessage{
                  std::string(kProviderName),
                  std::make_shared<korvane::types::Configuration>(std::move(*configuration))})) {
        break;
      }
    }
    return base::ErrCanceled;
  };
  auto notify = [](const base::Error& err, base::Duration wait) {
    log::Errorf("Provider connection error: %v; retrying in %s", err, wait);
  };
  if (auto st = korvane::provider::RetryUntilStopped(ctx, operation, notify, clock);
      !st && !ctx.Ended()) {
    log::Errorf("Cannot connect to Provider: %v", st.error());
  }
}

base::Result<korvane::types::Configuration> Provider::getConfiguration(
    const base::Context& ctx) const {
  if (!client) {
    return base::NewError("the Service Fabric provider was not initialised");
  }
  auto services = getClusterServices(ctx, *client);
  if (!services) {
    return services.error();
  }
  return buildConfiguration(*services);
}

bool isStateful(const ServiceItemExtended& service) {
  return service.Service.ServiceKind == "Stateful";
}

bool isStateless(const ServiceItemExtended& service) {
  return service.Service.ServiceKind == "Stateless";
}

base::Result<std::vector<ServiceItemExtended>> getClusterServices(const base::Context& ctx,
                                                                  sfClient& client) {
  auto apps = client.GetApplications(ctx);
  if (!apps) {
    return apps.error();
  }
  std::vector<ServiceItemExtended> results;
  for (const auto& app : *apps) {
    auto services = client.GetServices(ctx, app.ID);
    if (!services) {
      return services.error();
    }
    for (auto& service : *services) {
      ServiceItemExtended item;
      item.Service = std::move(service);
      item.Application = app;
      if (auto labels = getLabels(ctx, client, item)) {
        item.Labels = std::move(*labels);
      } else {
        log::Error(labels.error());
      }
      auto partitions = client.GetPartitions(ctx, app.ID, item.Service.ID);
      if (!partitions) {
        log::Error(partitions.error());
      } else {
        for (auto& partition : *partitions) {
          PartitionItemExtended extended;
          if (isStateful(item)) {
            extended.Replicas = getValidReplicas(ctx, client, app, item.Service, partition);
          } else if (isStateless(item)) {
            extended.Instances = getValidInstances(ctx, client, app, item.Service, partition);
          } else {
            log::Errorf("Unsupported service kind %s in service %s", partition.ServiceKind,
                        item.Service.Name);
            continue;
          }
          extended.Partition = std::move(partition);
          item.Partitions.push_back(std::move(extended));
        }
      }
      results.push_back(std::move(item));
    }
  }
  return results;
}

std::vector<sf::ReplicaItem> getValidReplicas(const base::Context& ctx, sfClient& client,
                                              const sf::ApplicationItem& app,
                                              const sf::ServiceItem& service,
                                              const sf::PartitionItem& partition) {
  return keepUsable(client.GetReplicas(ctx, app.ID, service.ID, partition.PartitionInformation.ID));
}

std::vector<sf::InstanceItem> getValidInstances(const base::Context& ctx, sfClient& client,
                                                const sf::ApplicationItem& app,
                                                const sf::ServiceItem& service,
                                                const sf::PartitionItem& partition) {
  return keepUsable(
      client.GetInstances(ctx, app.ID, service.ID, partition.PartitionInformation.ID));
}

base::Result<label::Labels> getLabels(const base::Context& ctx, sfClient& client,
                                      const ServiceItemExtended& service) {
  auto extension =
      client.GetServiceExtensionMap(ctx, service.Service, service.Application, kExtensionName);
  if (!extension) {
    log::Errorf("Error retrieving serviceExtensionMap: %v", extension.error());
    return extension.error();
  }
  label::Labels labels(extension->begin(), extension->end());
  if (label::GetBoolValue(labels, label::kServiceFabricEnableLabelOverrides,
                          label::kDefaultServiceFabricEnableLabelOverrides)) {
    if (auto props = client.GetProperties(ctx, service.Service.ID); props && props->first) {
      for (auto& [k, v] : props->second) {
        labels.insert_or_assign(k, v);
      }
    }
  }
  return labels;
}

base::Result<std::map<std::string, std::string, std::less<>>> decodeEndpointData(
    std::string_view endpointData) {
  if (endpointData.empty()) {
    return base::NewError("endpoint data is empty");
  }
  auto doc = nlohmann::json::parse(endpointData, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::NewError("endpoint data is not a JSON object");
  }
  std::map<std::string, std::string, std::less<>> endpoints;
  bool found = false;
  for (const auto& [member, value] : doc.items()) {
    found = found || member == "Endpoints";
    if (value.is_null()) {
      continue;
    }
    if (!value.is_object()) {
      return base::Errorf("endpoint data: %q is not an object", member);
    }
    for (const auto& [name, address] : value.items()) {
      if (!address.is_string() && !address.is_null()) {
        return base::Errorf("endpoint data: %s.%s is not a text", member, name);
      }
    }
    if (member == "Endpoints") {
      for (const auto& [name, address] : value.items()) {
        endpoints.emplace(name, address.is_string() ? address.get<std::string>() : "");
      }
    }
  }
  if (!found) {
    return base::NewError("endpoint doesn't exist in endpoint data");
  }
  return endpoints;
}

base::Result<std::string> getReplicaDefaultEndpoint(const sf::ReplicaItemBase& replicaData) {
  auto endpoints = decodeEndpointData(replicaData.Address);
  if (!endpoints) {
    return endpoints.error();
  }
  for (const auto& [name, address] : *endpoints) {
    if (address.find("http") != std::string::npos) {
      return address;
    }
  }
  return base::NewError("no default endpoint found");
}

}  // namespace korvane_extra_service_fabric
