// The Amazon ECS provider's settings: the clusters to read (or all of them), the region and
// credentials, the default domain, exposure and the polling interval.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/provider/settings/settings.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider::ecs {

struct LiveProvider;  // provider.h

// ECS cluster names; also a command-line option type.
class Clusters : public reflect::List<std::string> {
 public:
  using List::List;
  // Splits at "," and ";", drops empty pieces (others are not trimmed) and appends.
  base::Status Set(std::string_view text);
  std::string String() const;  // "[a b]"
  const Clusters& Get() const { return *this; }
  void SetValue(Clusters v) { *this = std::move(v); }
};

struct Provider : BaseProvider {
  std::string Domain;
  bool ExposedByDefault = false;
  int32_t RefreshSeconds = 0;
  ecs::Clusters Clusters;
  std::string Cluster;  // deprecated
  bool AutoDiscoverClusters = false;
  std::string Region;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "ecs.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Domain).Description("Default domain used"),
        REFLECT_FIELD(ExposedByDefault).Description("Expose containers by default").Export(),
        REFLECT_FIELD(RefreshSeconds).Description("Polling interval (in seconds)").Export(),
        REFLECT_FIELD(Clusters).Description("ECS Clusters name"),
        REFLECT_FIELD(Cluster).Description("deprecated - ECS Cluster name"),
        REFLECT_FIELD(AutoDiscoverClusters).Description("Auto discover cluster").Export(),
        REFLECT_FIELD(Region).Description("The AWS region to use for requests").Export(),
        REFLECT_FIELD(AccessKeyID)
            .Description("The AWS credentials access key to use for making requests"),
        REFLECT_FIELD(SecretAccessKey)
            .Description("The AWS credentials access key to use for making requests")
            .Credential());

}  // namespace korvane::provider::ecs

template <>
struct korvane::provider::LiveOf<korvane::provider::ecs::Provider> {
  using type = korvane::provider::ecs::LiveProvider;
};

BASE_TYPE_NAME(korvane::provider::ecs::Provider, "*ecs.Provider");
