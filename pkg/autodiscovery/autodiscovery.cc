/*
 * Keeps the data-node service of a Docker swarm cluster attached to the networks that labelled
 * services ask for. CreateService puts the settings into a task payload as JSON, and
 * Controller::Wait decodes that payload, builds one Docker client and runs NetworkUpdater::Update
 * once per interval. Each pass works out the wanted networks from the engine's present state and
 * updates the service only when they differ. Nothing is carried over between passes except the
 * client and the settings, so a pass that fails is simply tried again at the next interval.
 */
#include "pkg/autodiscovery/autodiscovery.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "korvane/log/log.h"
#include "pkg/api/platform/docker/docker.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"
#include "varsk/parse/parse.h"

namespace quorvessa::autodiscovery {

namespace log = korvane::log;
namespace v1 = qvorch::v1;

namespace {

constexpr const char* kRoleLabel = "com.brennocalt.quorvessa.role";
constexpr const char* kNameLabel = "com.brennocalt.quorvessa.name";
constexpr const char* kNetworkLabel = "korvane.docker.network";
constexpr const char* kEnableLabel = "korvane.enable";

// Forwards to the real Docker client, so that the updater depends on the SwarmClient interface
// alone.
class EngineSwarmClient final : public SwarmClient {
 public:
  explicit EngineSwarmClient(::docker::ClientPtr docker) : docker_(std::move(docker)) {}
  base::Result<std::vector<::docker::Network>> NetworkList(
      const base::Context& ctx, const ::docker::Filters& filters) override {
    return docker_->NetworkList(ctx, filters);
  }
  base::Result<std::vector<::docker::Service>> ServiceList(
      const base::Context& ctx, const ::docker::Filters& filters) override {
    return docker_->ServiceList(ctx, filters);
  }
  base::Result<::docker::ServiceUpdateResponse> ServiceUpdate(
      const base::Context& ctx, const std::string& id, ::docker::Version version,
      const ::docker::ServiceSpec& spec) override {
    return docker_->ServiceUpdate(ctx, id, version, spec);
  }

 private:
  ::docker::ClientPtr docker_;
};

// "korvane.enable": absent is enabled; a value that is not one of Go's boolean forms is not.
bool Enabled(const ::docker::Service& s) {
  auto it = s.Spec.Labels.find(kEnableLabel);
  if (it == s.Spec.Labels.end()) {
    return true;
  }
  auto v = varsk::parse::ParseBool(it->second);
  return v.has_value() && *v;
}

// Turns the network name in a service's label into an ID. The engine's name filter also matches
// parts of names, so the list may hold other networks; the one taken must also be among the
// service's own attachments. An attachment may refer to its network by ID or by name, so both are
// compared.
base::Result<std::string> NetworkIDOf(SwarmClient& client, const base::Context& ctx,
                                      const ::docker::Service& s, const std::string& name) {
  auto networks = client.NetworkList(ctx, {{"name", {name}}});
  if (!networks) {
    return networks.error();
  }
  for (const auto& n : *networks) {
    for (const auto& a : s.Spec.Networks) {
      if (n.ID == a.Target || n.Name == a.Target) {
        return n.ID;
      }
    }
  }
  return base::Errorf("unable to find ID of network %q", name);
}

// The order of attachments carries no meaning, so lists are brought into one order before they are
// compared.
std::vector<::docker::NetworkAttachmentConfig> SortedByTarget(
    std::vector<::docker::NetworkAttachmentConfig> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.Target < b.Target; });
  return list;
}

// Renders the targets for the log: networks a and b give [{a} {b}].
std::string Describe(const std::vector<::docker::NetworkAttachmentConfig>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i > 0 ? " {" : "{") + list[i].Target + "}";
  }
  return out + "]";
}

}  // namespace

std::string SerializeUpdateConfig(const UpdateConfig& c) {
  return nlohmann::json{{"ClusterName", c.ClusterName},
                        {"ControlNetworkName", c.ControlNetworkName},
                        {"UCPBundlePath", c.UCPBundlePath}}
      .dump();
}

base::Result<UpdateConfig> DeserializeUpdateConfig(std::string_view bytes) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object either,
  // so the test below catches both cases.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) {
    return base::Errorf(
        "unable to unmarshal config: %v",
        base::NewError(j.is_discarded() ? "invalid JSON" : "JSON value is not an object"));
  }
  // A key missing from the JSON leaves its field empty, and unknown keys are ignored.
  UpdateConfig c;
  for (auto [key, out] : {std::pair{"ClusterName", &c.ClusterName},
                          std::pair{"ControlNetworkName", &c.ControlNetworkName},
                          std::pair{"UCPBundlePath", &c.UCPBundlePath}}) {
    // Keys match without regard to case, as the JSON decoder of the task's writer does.
    for (const auto& [k, v] : j.items()) {
      // The lengths are compared first because std::equal reads as many characters from the key as
      // the JSON name has. If two spellings are present, the later one in the object's sorted
      // order wins: clustername comes after ClusterName and replaces it.
      if (k.size() != std::strlen(key) || !std::equal(k.begin(), k.end(), key, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        continue;
      }
      // A null leaves the field as it was.
      if (v.is_null()) {
        continue;
      }
      if (!v.is_string()) {
        return base::Errorf("unable to unmarshal config: %v",
                            base::Errorf("field %s is not a string", key));
      }
      *out = v.get<std::string>();
    }
  }
  return c;
}

base::Result<std::string> CreateService(ServiceCreator& creator, const UpdateConfig& config) {
  // This payload is what Controller::Wait reads back, so the two JSON functions must agree on the
  // field names.
  std::string payload = SerializeUpdateConfig(config);
  auto spec = service::NewSpec(
      service::WithAnnotationLabels({{"service-name", "Autodiscovery"}}),
      service::WithAnnotationName(kServiceName), service::WithKindAndPayload(kTaskKind, payload),
      service::WithManagerPlacement(), service::WithRestartCondition(v1::RestartPolicy::ANY));
  return creator.CreateReplicatedService(spec);
}

std::unique_ptr<SwarmClient> NewSwarmClient(::docker::ClientPtr docker) {
  return std::make_unique<EngineSwarmClient>(std::move(docker));
}

// Makes one pass. Steps 1 to 6 only read from the engine, so an early return leaves the service as
// it was.
base::Status NetworkUpdater::Update(const base::Context& ctx, const UpdateConfig& config) {
  // 1. The data-node service of this cluster.
  auto dataNodes =
      client_->ServiceList(ctx, {{"label",
                                  {std::string(kRoleLabel) + "=datanode",
                                   std::string(kNameLabel) + "=" + config.ClusterName}}});
  if (!dataNodes) {
    return base::Errorf("unable to find the data node service: %v",
                        base::Errorf("unable to list services: %v", dataNodes.error()));
  }
  // Both labels must match, and exactly one service is expected. With none there is nothing to
  // update, and with two there is no way to tell which is meant.
  if (dataNodes->size() != 1) {
    return base::Errorf(
        "unable to find the data node service: %v",
        base::Errorf("unexpected number of services for the data node %d", dataNodes->size()));
  }
  ::docker::Service dataNode = std::move(dataNodes->front());

  // 2. A rolling update in progress: leave it alone.
  if (dataNode.UpdateStatus && dataNode.UpdateStatus->State == "updating") {
    log::Debug("Data plane is updating, skipping this iteration");
    return base::Ok();
  }

  // 3. The networks of the exposed services.
  auto exposed = client_->ServiceList(ctx, {{"label", {kNetworkLabel}}});
  if (!exposed) {
    return base::Errorf("unable to find networks with exposable services: %v",
                        base::Errorf("unable to list services: %v", exposed.error()));
  }
  // Several services may name the same network; the set keeps each ID once.
  std::set<std::string> exposable;
  for (const auto& s : *exposed) {
    // A disabled service does not hold its network. If no enabled service names it, step 5
    // detaches it.
    if (!Enabled(s)) {
      log::Debugf("Service %q is disabled, skipping", s.ID);
      continue;
    }
    auto label = s.Spec.Labels.find(kNetworkLabel);
    if (label == s.Spec.Labels.end()) {
      log::Debugf("ignoring service %q: no korvane.docker.network label found", s.ID);
      continue;
    }
    auto id = NetworkIDOf(*client_, ctx, s, label->second);
    if (!id) {
      log::Errorf("unable to extract networkID for service %q: %v", s.ID, id.error());
      continue;
    }
    exposable.insert(*id);
  }

  // 4. The control network, kept whatever the services say.
  auto control = client_->NetworkList(ctx, {{"name", {config.ControlNetworkName}}});
  if (!control) {
    return base::Errorf("unable to find the control network: %v", control.error());
  }
  if (control->size() != 1) {
    return base::Errorf(
        "unable to find the control network: %v",
        base::Errorf("unexpected amount of networks named %s", config.ControlNetworkName));
  }
  const std::string controlID = control->front().ID;

  // 5. The attachments the data-node service should have.
  std::map<std::string, ::docker::NetworkAttachmentConfig> byTarget;
  // Existing attachments are copied whole, so those that stay keep their settings. For example,
  // with control, a and b attached and b and c wanted by services, c is added, a is dropped, and
  // control, b and c remain.
  for (const auto& a : dataNode.Spec.Networks) {
    byTarget[a.Target] = a;
  }
  for (const auto& id : exposable) {
    // Only a network that is not attached yet gets a bare entry; overwriting one would lose its
    // settings.
    if (!byTarget.contains(id)) {
      log::Infof("Adding new network %q to data plane service spec", id);
      byTarget[id] = {.Target = id};
    }
  }
  // This must come after the control network's ID is known, because no service needs to name that
  // network and it would otherwise be removed.
  std::erase_if(byTarget, [&](const auto& entry) {
    const std::string& target = entry.first;
    if (exposable.contains(target) || target == controlID) {
      return false;
    }
    log::Infof("Removing outdated network %q from data plane service spec", target);
    return true;
  });
  std::vector<::docker::NetworkAttachmentConfig> wanted;
  for (auto& [target, a] : byTarget) {
    // The map's values are moved out, so it is not to be used after this loop.
    wanted.push_back(std::move(a));
  }

  // 6. Nothing to do when the sorted lists agree.
  auto current = SortedByTarget(dataNode.Spec.Networks);
  wanted = SortedByTarget(std::move(wanted));
  // Without this check, every interval would send an update to a service that is already right.
  if (current == wanted) {
    return base::Ok();
  }

  // 7. Update at the version read above: a change made meanwhile makes the engine refuse it.
  log::Debugf("Updating the data node service %q with networks %v", dataNode.ID, Describe(wanted));
  // The engine replaces the whole spec, so the one read in step 1 is sent back with nothing but
  // its networks changed.
  dataNode.Spec.Networks = std::move(wanted);
  if (auto r = client_->ServiceUpdate(ctx, dataNode.ID, dataNode.Version, dataNode.Spec); !r) {
    return base::Errorf("unable to update service %q: %v", dataNode.ID, r.error());
  }
  return base::Ok();
}

Controller::Controller(v1::Task task, ClientFactory factory, base::Duration interval)
    : task_(std::move(task)), factory_(std::move(factory)), interval_(interval) {
  // Only an empty factory is replaced, so a caller can supply its own. Calling an empty
  // std::function would throw.
  if (!factory_) {
    factory_ = [](const std::string& bundle) {
      return quorvessa::platform::docker::NewFromBundleOrSocket(bundle);
    };
  }
}

// A bad payload or a client that cannot be built ends the task with an error, since neither is
// tried again in the loop. Errors of a single pass are only logged.
base::Status Controller::Wait(const base::Context& ctx) {
  auto config = DeserializeUpdateConfig(task_.spec().runtime().payload().value());
  if (!config) {
    return base::Errorf("unable to get config from task payload :%v", config.error());
  }
  auto docker = factory_(config->UCPBundlePath);
  if (!docker) {
    return base::Errorf("unable to build new docker client: %v", docker.error());
  }
  NetworkUpdater updater(NewSwarmClient(std::move(*docker)));
  // The wait comes first, so the first pass runs one interval after the start. A true result from
  // the wait ends the loop, and the task finishes with Ok.
  while (!ctx.WaitFor(interval_)) {
    if (auto st = updater.Update(ctx, *config); !st) {
      log::Error("unable to manage service networks: " + st.error().Message());
    }
  }
  return base::Ok();
}

}  // namespace quorvessa::autodiscovery
