// Settings of the Eureka provider.
#pragma once

#include <string>

#include "korvane/provider/base_provider.h"
#include "varsk/parse/duration.h"

namespace korvane::provider::eureka {

struct Provider : BaseProvider {
  std::string Endpoint;
  varsk::parse::Duration Delay;  // deprecated form of RefreshSeconds
  varsk::parse::Duration RefreshSeconds;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "eureka.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Endpoint).Description("Eureka server endpoint"),
        REFLECT_FIELD(Delay)
            .Description("Override default configuration time between refresh (Deprecated)")
            .Export(),
        REFLECT_FIELD(RefreshSeconds)
            .Description("Override default configuration time between refresh")
            .Export());

}  // namespace korvane::provider::eureka

BASE_TYPE_NAME(korvane::provider::eureka::Provider, "*eureka.Provider");
