// Settings of the Rancher provider (API and metadata service).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/provider/base_provider.h"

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
REFLECT(MetadataConfiguration, "rancher.MetadataConfiguration",
        REFLECT_FIELD(IntervalPoll)
            .Description(
                "Poll the Rancher metadata service every 'rancher.refreshseconds' (less accurate)"),
        REFLECT_FIELD(Prefix).Description("Prefix used for accessing the Rancher metadata service"));

// The embedded APIConfiguration is the deprecated top-level form of API.
struct Provider : BaseProvider, APIConfiguration {
  std::optional<APIConfiguration> API;
  std::optional<MetadataConfiguration> Metadata;
  std::string Domain;
  int32_t RefreshSeconds = 0;
  bool ExposedByDefault = false;
  bool EnableServiceHealthFilter = false;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "rancher.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_EMBED(APIConfiguration).Squash().Export(),
        REFLECT_FIELD(API).Description("Enable the Rancher API provider").Export(),
        REFLECT_FIELD(Metadata).Description("Enable the Rancher metadata service provider").Export(),
        REFLECT_FIELD(Domain).Description("Default domain used"),
        REFLECT_FIELD(RefreshSeconds).Description("Polling interval (in seconds)").Export(),
        REFLECT_FIELD(ExposedByDefault).Description("Expose services by default").Export(),
        REFLECT_FIELD(EnableServiceHealthFilter)
            .Description("Filter services with unhealthy states and inactive states")
            .Export());

}  // namespace korvane::provider::rancher

BASE_TYPE_NAME(korvane::provider::rancher::Provider, "*rancher.Provider");
