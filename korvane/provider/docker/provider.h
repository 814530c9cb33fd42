// The Docker provider: the running containers of one engine, or the services and tasks of a
// swarm, turned into the dynamic configuration through their labels and the stored template
// "templates/docker.tmpl", kept current from the engine's event stream or by polling the swarm.
// Its settings are in settings/settings.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/docker/settings/settings.h"
#include "korvane/provider/provider.h"
#include "korvane/types/dynamic.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/clients/docker/docker.h"

namespace korvane::provider::docker {

// The provider at work on its settings.
struct LiveProvider : Provider {
  // Starts the watch routine in `pool` on a copy of these settings and returns at once. The
  // routine lists, builds and sends, then with Watch keeps the configuration current (events in
  // standalone mode, polling in swarm mode); failed attempts are retried until the pool stops.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;
};

// One attached network of a container, service or task.
struct networkData {
  std::string Name;
  std::string Addr;  // without prefix length
  int32_t Port = 0;
  std::string Protocol;
  std::string ID;
  bool operator==(const networkData&) const = default;
};

struct networkSettings {
  std::string NetworkMode;  // "host", "container:<name or id>", ...
  ::docker::PortMap Ports;
  std::map<std::string, networkData> Networks;  // by network name
};

// One container (standalone), or one swarm service or running task.
struct dockerData {
  std::string ServiceName;
  std::string Name;
  std::map<std::string, std::string, std::less<>> Labels;
  networkSettings NetworkSettings;
  std::string Health;
  std::optional<::docker::ContainerNode> Node;
  // Set per segment by the configuration builder.
  std::map<std::string, std::string, std::less<>> SegmentLabels;
  std::string SegmentName;
};

// The engine API version both modes ask for.
inline constexpr std::string_view kAPIVersion = "1.24";
// How long the inspection of the container whose network namespace a container joins may take
// during a build.
inline constexpr base::Duration kInspectTimeout = std::chrono::seconds(10);

// The Engine API client for the settings: Endpoint, TLS when set, the User-Agent header.
base::Result<::docker::ClientPtr> createClient(const Provider& p);

// Listings. A container that cannot be inspected or is not running gives the empty record.
base::Result<std::vector<dockerData>> listContainers(const base::Context& ctx,
                                                     ::docker::Client& client);
dockerData inspectContainers(const base::Context& ctx, ::docker::Client& client,
                             std::string_view containerID);
dockerData parseContainer(const ::docker::ContainerJSON& container);
base::Result<std::vector<dockerData>> listServices(const base::Context& ctx,
                                                   ::docker::Client& client);
using networkMap = std::map<std::string, ::docker::Network, std::less<>>;
dockerData parseService(const ::docker::Service& service, const networkMap& networks);
base::Result<std::vector<dockerData>> listTasks(const base::Context& ctx, ::docker::Client& client,
                                                std::string_view serviceID,
                                                const dockerData& serviceDockerData,
                                                const networkMap& networks, bool isGlobalSvc);
dockerData parseTasks(const ::docker::Task& task, const dockerData& serviceDockerData,
                      const networkMap& networks, bool isGlobalSvc);

// Compares dotted versions part by part as numbers: <0, 0, >0.
int compareVersions(std::string_view a, std::string_view b);

// The configuration of the records, or none (the error is logged). `ctx` bounds the engine
// calls a build may make (the "container:" network mode).
std::shared_ptr<types::Configuration> buildConfiguration(const Provider& p,
                                                         const std::vector<dockerData>& containers,
                                                         const base::Context& ctx = {});

// Building blocks of the version-2 configuration, exposed for tests.
bool containerFilter(const Provider& p, const dockerData& container);
std::string getSubDomain(std::string_view name);
std::string getPort(const dockerData& container);
std::string getIPAddress(const Provider& p, const dockerData& container,
                         const base::Context& ctx = {});

// The deprecated version 1, chosen when TemplateVersion is 1: the labels of the whole record;
// "korvane.<service>.<property>" labels define several services on one record, each with a
// frontend and a backend of its own.
std::shared_ptr<types::Configuration> buildConfigurationV1(
    const Provider& p, const std::vector<dockerData>& containers, const base::Context& ctx = {});
bool containerFilterV1(const Provider& p, const dockerData& container);
// "port service labels missing, ..." when only some services have a port label, else the
// parse error of a port label that is no integer; none with an integer "korvane.port".
std::optional<base::Error> checkServiceLabelPortV1(const dockerData& container);
// The rule label; else "Host:" + the sub-domain of the compose service and project, or (with a
// domain) of ServiceName, + "." + the domain ("korvane.domain", else Domain); else empty.
std::string getFrontendRuleV1(const Provider& p, const dockerData& container);
std::string getFrontendNameV1(const Provider& p, const dockerData& container, size_t index);
std::string getBackendNameV1(const dockerData& container);
std::string getPortV1(const dockerData& container);
// With UseBindPortIP the host IP of the port's binding, whatever it is.
std::string getIPAddressV1(const Provider& p, const dockerData& container,
                           const base::Context& ctx = {});
bool getStickyV1(const dockerData& container);
bool hasLoadBalancerLabelV1(const dockerData& container);
bool hasMaxConnLabelsV1(const dockerData& container);
bool hasRedirectV1(const dockerData& container);
bool hasHeadersV1(const dockerData& container);
// Header name -> value of a "name:value||..." label; none when absent, empty or without a pair.
std::optional<std::map<std::string, std::string>> parseMapLabelV1(const dockerData& container,
                                                                  std::string_view key);

// The services of a record, by name: each one's properties ("port", "frontend.rule", ...).
bool hasServicesV1(const dockerData& container);
std::vector<std::string> getServiceNamesV1(const dockerData& container);
std::string getServiceBackendNameV1(const dockerData& container, std::string_view service);
std::string getServicePortV1(const dockerData& container, std::string_view service);
std::string getServiceFrontendRuleV1(const Provider& p, const dockerData& container,
                                     std::string_view service);
bool hasServiceRedirectV1(const dockerData& container, std::string_view service);

}  // namespace korvane::provider::docker
