// Settings of the etcd key-value provider: the shared key-value settings and the API version.
#pragma once

#include "korvane/provider/kv/provider.h"

namespace korvane::provider::etcd {

struct Provider : kv::Provider {
  bool UseAPIV3 = false;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "etcd.Provider", REFLECT_EMBED(kv::Provider).Squash().Export(),
        REFLECT_FIELD(UseAPIV3).Description("Use ETCD API V3").Export());

}  // namespace korvane::provider::etcd

BASE_TYPE_NAME(korvane::provider::etcd::Provider, "*etcd.Provider");
