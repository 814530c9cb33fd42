// Settings of the consul key-value provider: the shared key-value settings.
#pragma once

#include "korvane/provider/kv/provider.h"

namespace korvane::provider::consul {

struct Provider : kv::Provider {
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "consul.Provider", REFLECT_EMBED(kv::Provider).Squash().Export());

}  // namespace korvane::provider::consul

BASE_TYPE_NAME(korvane::provider::consul::Provider, "*consul.Provider");
