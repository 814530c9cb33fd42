// The standing services of a cluster and the two small configs that go with them.
#include "pkg/api/core/quorvessa.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"

namespace quorvessa::core {

namespace {

using service::GenerateFakePayload;
using service::NewSpec;
using service::WithAnnotationLabels;
using service::WithAnnotationName;
using service::WithKindAndPayload;
using service::WithManagerPlacement;
using service::WithPlacement;
using service::WithResourceReferences;
using service::WithRestartCondition;

// Picks which pair of client calls handles a service. Creation and update must agree on it, so
// createOrUpdate takes it once for both.
enum class Mode { kReplicated, kGlobal };

// Limits a service to worker nodes, the counterpart of WithManagerPlacement.
service::SpecOption WithWorkerPlacement() {
  v1::Placement p;
  p.add_constraints("node.role==worker");
  return WithPlacement(std::move(p));
}

// Sets a readable label, such as "Metrics Datanode", beside the annotation name. Lookups here go
// by the annotation name, not by this label.
service::SpecOption WithServiceName(std::string_view role) {
  return WithAnnotationLabels({{"service-name", std::string(role)}});
}

// Sets only the ID and the type; the type is what marks the ID as that of a config rather than a
// secret.
v1::ResourceReference ConfigReference(const std::string& id) {
  v1::ResourceReference r;
  r.set_id(id);
  r.set_type(v1::ResourceReference::CONFIG);
  return r;
}

// Client errors pass through without added context, unlike the lookup and update errors in
// createOrUpdate.
base::Result<std::string> create(ClusterClient& client, Mode mode, v1::ServiceSpec spec) {
  return mode == Mode::kGlobal ? client.createGlobalService(std::move(spec))
                               : client.createReplicatedService(std::move(spec));
}

// The services that outlive a deploy keep their ID: they are updated at the version just read.
// `what` names the service in errors.
base::Result<std::string> createOrUpdate(ClusterClient& client, std::string_view name,
                                         std::string_view what, Mode mode,
                                         const std::function<v1::ServiceSpec()>& build) {
  auto found = client.getServiceIDAndVersion(std::string(name));
  if (!found) {
    return base::Errorf("unable to get %s service: %v", what, found.error());
  }
  // Runs once, and only after the lookup succeeded. Builders rely on this, because several of them
  // move their payload into the spec and could not supply it a second time.
  v1::ServiceSpec spec = build();
  // An update needs both an ID and a version, so a result lacking either one leads to a create.
  if (found->ID.empty() || !found->Version) {
    return create(client, mode, std::move(spec));
  }
  auto updated = mode == Mode::kGlobal
                     ? client.updateGlobalService(found->ID, std::move(spec), *found->Version)
                     : client.updateReplicatedService(found->ID, std::move(spec), *found->Version);
  if (!updated) {
    return base::Errorf("unable to update %s service: %v", what, updated.error());
  }
  // The update's own result is only checked for failure; callers get the ID that was looked up.
  return found->ID;
}

// A service run once per cluster, created at its bootstrap, with no payload of its own.
v1::ServiceSpec fakePayloadSpec(std::string_view name, std::string_view role, std::string kind,
                                service::SpecOption placement, v1::RestartPolicy::Condition restart,
                                std::vector<v1::ResourceReference> references = {}) {
  // Callers vary the name, label, kind, placement, restart condition and references, while the
  // payload is generated here. References are empty unless a caller passes some.
  return NewSpec(WithAnnotationName(std::string(name)), WithServiceName(role),
                 WithKindAndPayload(std::move(kind), GenerateFakePayload(false)),
                 std::move(placement), WithRestartCondition(restart),
                 WithResourceReferences(std::move(references)));
}

}  // namespace

// Writes the raw tick counts with no unit, so the reader must use the same duration type. Counts
// of 5 and 2 give {"CleanupPeriod":5,"GracePeriod":2}.
std::string MarshalCleanupParameters(const CleanupParameters& p) {
  return base::Sprintf(R"({"CleanupPeriod":%d,"GracePeriod":%d})", p.CleanupPeriod.count(),
                       p.GracePeriod.count());
}

base::Result<std::string> Quorvessa::CreateCleanUpService(base::Duration cleanupPeriod,
                                                          base::Duration gracePeriod) {
  // The name looked up must equal the one set in the spec, or the next call would not find the
  // service to update. The lambda can capture the periods by reference because it runs before
  // createOrUpdate returns.
  return createOrUpdate(*client, kCleanupServiceName, "cleanUp", Mode::kReplicated, [&] {
    return NewSpec(WithAnnotationName(std::string(kCleanupServiceName)), WithServiceName("Cleanup"),
                   WithKindAndPayload("quorvessa-cleanup-task",
                                      MarshalCleanupParameters({cleanupPeriod, gracePeriod})),
                   WithManagerPlacement(), WithRestartCondition(v1::RestartPolicy::ANY));
  });
}

// Creates directly with no lookup, so a repeated call is not turned into an update. The same holds
// for the other services below that go through fakePayloadSpec.
base::Result<std::string> Quorvessa::CreateDynamicConfigService() {
  return create(*client, Mode::kGlobal,
                fakePayloadSpec(kDynamicConfigServiceName, "Dynamic Configuration",
                                "quorvessa-dynamic-config-task", WithManagerPlacement(),
                                v1::RestartPolicy::ANY));
}

base::Result<std::string> Quorvessa::CreateDistributedFeaturesService() {
  return create(*client, Mode::kReplicated,
                fakePayloadSpec(kDistributedFeaturesServiceName, "Distributed Features",
                                "quorvessa-distributed-features-task", WithManagerPlacement(),
                                v1::RestartPolicy::ANY));
}

// The worker-side counterpart of the service above: global instead of replicated, and placed on
// workers instead of managers.
base::Result<std::string> Quorvessa::CreateDistributedFeaturesDataNodeService() {
  return create(
      *client, Mode::kGlobal,
      fakePayloadSpec(kDistributedFeaturesDataNodeServiceName, "Distributed Features Datanode",
                      "quorvessa-distributed-features-datanode-task", WithWorkerPlacement(),
                      v1::RestartPolicy::ANY));
}

// Restarts only after a failure, while the other services built by fakePayloadSpec restart under
// any condition. The config is attached by ID, which is not checked here.
base::Result<std::string> Quorvessa::CreateAPIService(const std::string& apiConfigID) {
  return create(
      *client, Mode::kGlobal,
      fakePayloadSpec(kAPIServiceName, "API", "quorvessa-api-task", WithManagerPlacement(),
                      v1::RestartPolicy::ON_FAILURE, {ConfigReference(apiConfigID)}));
}

base::Result<std::string> Quorvessa::CreateMetricsService(const std::string& configID) {
  return create(
      *client, Mode::kReplicated,
      fakePayloadSpec(kMetricsServiceName, "Metrics", "quorvessa-metrics-task",
                      WithManagerPlacement(), v1::RestartPolicy::ANY, {ConfigReference(configID)}));
}

// Takes a config ID in the same way as the manager-side metrics service, but runs as a global
// service on workers.
base::Result<std::string> Quorvessa::CreateMetricsDatanodeService(const std::string& configID) {
  return create(*client, Mode::kGlobal,
                fakePayloadSpec(kMetricsDatanodeServiceName, "Metrics Datanode",
                                "quorvessa-metrics-datanode-task", WithWorkerPlacement(),
                                v1::RestartPolicy::ANY, {ConfigReference(configID)}));
}

// The API config is looked up inside the builder, so an update recomputes the reference as well as
// the payload.
base::Result<std::string> Quorvessa::CreateServerService(std::string serverConfiguration) {
  return createOrUpdate(*client, kServerServiceName, "server", Mode::kGlobal, [&] {
    // Without a readable API config the servers simply run without one.
    std::vector<v1::ResourceReference> references;
    // The first test covers a failed read and the second a config that is not there; the
    // dereference below needs both to pass.
    if (auto api = client->getConfig(std::string(kAPIConfigName), {}); api && *api) {
      references.push_back(ConfigReference((*api)->meta().id()));
    }
    return NewSpec(WithAnnotationName(std::string(kServerServiceName)), WithServiceName("Server"),
                   WithKindAndPayload("quorvessa-server-task", std::move(serverConfiguration)),
                   WithWorkerPlacement(), WithRestartCondition(v1::RestartPolicy::ON_FAILURE),
                   WithResourceReferences(std::move(references)));
  });
}

// Replaces the cleaner instead of updating it, so its ID does not survive a deploy as the server
// and provider IDs do.
base::Result<std::string> Quorvessa::CreateConfigMessageCleanerService(
    std::string providerConfiguration) {
  const std::string name(kConfigMessageCleanerServiceName);
  auto found = client->getServiceIDAndVersion(name);
  if (!found) {
    return base::Errorf("unable to get the config message cleaner: %v", found.error());
  }
  // On a first deploy the lookup succeeds with an empty ID, and there is nothing to remove.
  if (!found->ID.empty()) {
    // Must come before the create below, since old and new service use the same name.
    if (auto removed = client->removeServices(name); !removed) {
      return base::Errorf("unable to remove the config message cleaner: %v", removed.error());
    }
  }
  // Read after the removal, so a failure here returns with the old cleaner already gone. The next
  // call then finds no ID and goes on to create one.
  auto api = GetAPIConfig();
  if (!api) {
    return base::Errorf("unable to get API configuration to lean configuration: %v", api.error());
  }
  // Collected in a vector because the placement is added only in some cases.
  std::vector<service::SpecOption> options = {
      WithAnnotationName(name),
      WithKindAndPayload("quorvessa-config-message-cleaner-task", std::move(providerConfiguration)),
      WithRestartCondition(v1::RestartPolicy::ON_FAILURE)};
  // With the cluster API configured, control nodes clean their messages too.
  if (!*api) {
    // The outer result was checked above, so this tests the config itself: without one, the
    // cleaner is kept to workers.
    options.push_back(WithWorkerPlacement());
  }
  return client->createGlobalService(NewSpec(options));
}

// Each call supplies the full set of references, so an update carries the ones just passed in and
// not a merge with earlier ones. In a deploy these are the current ACME account's certificates.
base::Result<std::string> Quorvessa::CreateBackendProviderService(
    std::string providerConfiguration, std::vector<v1::ResourceReference> references) {
  return createOrUpdate(*client, kBackendProviderServiceName, "backend", Mode::kReplicated, [&] {
    return NewSpec(
        WithAnnotationName(std::string(kBackendProviderServiceName)), WithServiceName("Backend"),
        WithKindAndPayload("quorvessa-backend-provider-task", std::move(providerConfiguration)),
        WithManagerPlacement(), WithRestartCondition(v1::RestartPolicy::ANY),
        WithResourceReferences(std::move(references)));
  });
}

// The fixed name means a later call updates the same config instead of adding another, and
// GetMetricsConfig reads it back under that name.
base::Result<std::string> Quorvessa::CreateMetricsConfig(std::string data) {
  return client->createOrUpdateConfig(std::string(kMetricsConfigName), {}, std::move(data));
}

// Keeps two outcomes apart: a failed read is an error, while a missing config is a successful
// result with an empty optional.
base::Result<std::optional<v1::Config>> Quorvessa::GetMetricsConfig() {
  return client->getConfig(std::string(kMetricsConfigName), {});
}

}  // namespace quorvessa::core
