// The Eureka provider's settings: the registry's endpoint and how often it is read again.
#pragma once

#include <string>

#include "korvane/provider/settings/settings.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace korvane::provider::eureka {

struct LiveProvider;  // provider.h

// Plain data that can be compared and reflected on, without any client or pool code. LiveProvider
// derives from it and adds the work, so code that needs just the settings can include this header
// alone.
struct Provider : BaseProvider {
  std::string Endpoint;
  varsk::parse::Duration Delay;  // deprecated form of RefreshSeconds
  // provide hands this to the ticker as the time between two reads.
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

// Links the settings to the type that runs them. The forward declaration above is enough, since
// the type is named here and not used.
template <>
struct korvane::provider::LiveOf<korvane::provider::eureka::Provider> {
  using type = korvane::provider::eureka::LiveProvider;
};

BASE_TYPE_NAME(korvane::provider::eureka::Provider, "*eureka.Provider");
