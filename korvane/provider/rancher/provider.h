// Settings of the Rancher provider (API and metadata service).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/loop.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace rancher {
struct Stack;
struct Service;
struct Container;
struct MetadataStack;
}  // namespace rancher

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

// What the sources read from outside the settings, replaceable by tests.
struct SourceHooks {
  // The environment; unset and empty variables both give "".
  std::function<std::string(const char* name)> Getenv;
  // The retry waits and the tickers.
  LoopClock* Clock = nullptr;
};

// The host name under which the metadata service answers inside an environment's network;
// RANCHER_METADATA_HOST replaces it.
inline constexpr std::string_view kMetadataHost = "rancher-metadata";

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
  // The enable label, the constraints on the tags and, with EnableServiceHealthFilter, the
  // service's health and state: the filter steps both template versions share.
  bool exposedService(const rancherData& service) const;

  // The deprecated version 1: the labels of the whole service, no segments.
  std::optional<types::Configuration> buildConfigurationV1(
      const std::vector<rancherData>& services) const;
  bool serviceFilterV1(const rancherData& service) const;
  // "korvane.frontend.rule", else "Host:" and the name in lower case with "/" as ".", then "."
  // and Domain (the dot written even when Domain is empty).
  std::string getFrontendRuleV1(const rancherData& service) const;
  std::string getFrontendNameV1(const rancherData& service) const;
  tmpl::FuncMap funcMapV1() const;

  // Starts the metadata source when Metadata is set, else the API source, in `pool`; returns
  // at once. Every routine ends when the pool stops.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool);
  base::Status provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                       SourceHooks hooks);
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
// Normalize of "korvane.backend" of the labels, else of the name.
std::string getBackendNameV1(const rancherData& service);
std::string getDefaultBackendName(const rancherData& service);
std::string getSegmentBackendName(const rancherData& service);
// Server "server-" + position -> protocol://host:port and weight, positions counted over every
// address (empty ones are skipped with a warning); nil when no address is left.
reflect::Map<types::Server> getServers(const rancherData& service);
base::Status checkSegmentPort(const label::Labels& labels, std::string_view segmentName);

// Whether a container counts: its health state empty, "healthy" or "updating-healthy", and its
// state empty, "running", "updating-running" or "upgraded" (rejections logged at debug level).
bool containerFilter(std::string_view name, std::string_view healthState, std::string_view state);

// One record per service of each stack, in order, with the addresses of its accepted
// containers.
std::vector<rancherData> parseAPISourcedRancherData(
    const std::vector<::rancher::Stack>& stacks, const std::vector<::rancher::Service>& services,
    const std::vector<::rancher::Container>& containers);
std::vector<rancherData> parseMetadataSourcedRancherData(
    const std::vector<::rancher::MetadataStack>& stacks);

}  // namespace korvane::provider::rancher

BASE_TYPE_NAME(korvane::provider::rancher::Provider, "*rancher.Provider");
