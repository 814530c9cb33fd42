// Settings of the etcd key-value provider, and the provider itself: the shared key-value provider
// on the client's etcd back-end (API version 3, or the deprecated version 2).
#pragma once

#include "korvane/provider/kv/provider.h"

namespace korvane::provider::etcd {

struct Provider : kv::Provider {
  bool UseAPIV3 = false;
  bool operator==(const Provider&) const = default;

  // Appends the global constraints, then opens the store (CreateStore); the error is
  // "failed to Connect to KV store: %v".
  base::Status Init(const types::Constraints& constraints);
  // Names the back-end, registers it with the store client and opens a client of it. Works
  // without Init (the command line's key-value configuration source calls it).
  base::Result<kv::StorePtr> CreateStore();
};
REFLECT(Provider, "etcd.Provider", REFLECT_EMBED(kv::Provider).Squash().Export(),
        REFLECT_FIELD(UseAPIV3).Description("Use ETCD API V3").Export());

}  // namespace korvane::provider::etcd

BASE_TYPE_NAME(korvane::provider::etcd::Provider, "*etcd.Provider");
