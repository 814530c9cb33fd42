// Settings of the Rancher provider (API and metadata service).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/label/label.h"
#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::rancher {

struct APIConfiguration {
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  bool operator==(const APIConfiguration&) const = default;
};
REFLECT(APIConfiguration, "rancher.APIConfiguration",
        REFLECT_FIELD(Endpoint).Description("Rancher server API HTTP(S) endpoint"),
        REFLECT_FIELD(AccessKey).Description("Rancher server API access key"),
        REFLECT_FIELD(SecretKey).Description("Rancher server API secret key").Credential());

struct MetadataConfiguration {
  bool IntervalPoll = false;
  std::string Prefix;
  bool operator==(const MetadataConfiguration&) const = default;
};
REFLECT(
    MetadataConfiguration, "rancher.MetadataConfiguration",
    REFLECT_FIELD(IntervalPoll)
        .Description(
            "Poll the Rancher metadata service every 'rancher.refreshseconds' (less accurate)"),
    REFLECT_FIELD(Prefix).Description("Prefix used for accessing the Rancher metadata service"));

// One Rancher service as the configuration builders see it.
struct rancherData {
  std::string Name;  // service name, "/", stack name
  label::Labels Labels;
  std::vector<std::string> Containers;  // addresses of the accepted containers, in order
  std::string Health;                   // empty from the metadata service
  std::string State;
  label::Labels SegmentLabels;  // set per segment by the version-2 builder
  std::string SegmentName;

  // "{name:%s, labels:%v, containers: %v, health: %s, state: %s}".
  std::string String() const;
};

// The embedded APIConfiguration is the deprecated top-level form of API.
struct Provider : BaseProvider, APIConfiguration {
  std::optional<APIConfiguration> API;
  std::optional<MetadataConfiguration> Metadata;
  std::string Domain;
  int32_t RefreshSeconds = 0;
  bool ExposedByDefault = false;
  bool EnableServiceHealthFilter = false;
  bool operator==(const Provider&) const = default;

  // The configuration of the services, rendered with the version-2 template (the version-1
  // one when TemplateVersion is 1); none when rendering or decoding failed (logged).
  std::optional<types::Configuration> buildConfiguration(
      const std::vector<rancherData>& services) const;
  std::optional<types::Configuration> buildConfigurationV2(
      const std::vector<rancherData>& services) const;
  // Whether the service is exposed; each rejection is logged at debug level.
  bool serviceFilter(const rancherData& service) const;
  std::string getFrontendRule(std::string_view name, const label::Labels& labels) const;
  std::string getFrontendName(const rancherData& service) const;
  // The version-2 function map.
  tmpl::FuncMap funcMap() const;
};
REFLECT(
    Provider, "rancher.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
    REFLECT_EMBED(APIConfiguration).Squash().Export(),
    REFLECT_FIELD(API).Description("Enable the Rancher API provider").Export(),
    REFLECT_FIELD(Metadata).Description("Enable the Rancher metadata service provider").Export(),
    REFLECT_FIELD(Domain).Description("Default domain used"),
    REFLECT_FIELD(RefreshSeconds).Description("Polling interval (in seconds)").Export(),
    REFLECT_FIELD(ExposedByDefault).Description("Expose services by default").Export(),
    REFLECT_FIELD(EnableServiceHealthFilter)
        .Description("Filter services with unhealthy states and inactive states")
        .Export());

std::string getBackendName(const rancherData& service);
std::string getDefaultBackendName(const rancherData& service);
std::string getSegmentBackendName(const rancherData& service);
// Server "server-" + position -> protocol://host:port and weight, positions counted over every
// address (empty ones are skipped with a warning); nil when no address is left.
reflect::Map<types::Server> getServers(const rancherData& service);
base::Status checkSegmentPort(const label::Labels& labels, std::string_view segmentName);

}  // namespace korvane::provider::rancher

BASE_TYPE_NAME(korvane::provider::rancher::Provider, "*rancher.Provider");
