// Settings of the ZooKeeper key-value provider, and the provider itself: the shared key-value
// provider on the client's ZooKeeper back-end.
#pragma once

#include "korvane/provider/kv/provider.h"

namespace korvane::provider::zk {

struct Provider : kv::Provider {
  bool operator==(const Provider&) const = default;

  // Appends the global constraints, then opens the store (CreateStore); the error is
  // "failed to Connect to KV store: %v".
  base::Status Init(const types::Constraints& constraints);
  // Names the back-end, registers it with the store client and opens a client of it. Works
  // without Init (the command line's key-value configuration source calls it).
  base::Result<kv::StorePtr> CreateStore();
};
REFLECT(Provider, "zk.Provider", REFLECT_EMBED(kv::Provider).Squash().Export());

}  // namespace korvane::provider::zk

BASE_TYPE_NAME(korvane::provider::zk::Provider, "*zk.Provider");
