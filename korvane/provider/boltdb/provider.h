// Settings of the BoltDB key-value provider, and the provider itself: the shared key-value provider
// on the client's BoltDB back-end (it reads and writes the file; it cannot watch it).
#pragma once

#include "korvane/provider/kv/provider.h"

namespace korvane::provider::boltdb {

struct Provider : kv::Provider {
  bool operator==(const Provider&) const = default;

  // Appends the global constraints, then opens the store (CreateStore); the error is
  // "failed to Connect to KV store: %v".
  base::Status Init(const types::Constraints& constraints);
  // Names the back-end, registers it with the store client and opens a client of it. Works
  // without Init (the command line's key-value configuration source calls it).
  base::Result<kv::StorePtr> CreateStore();
};
REFLECT(Provider, "boltdb.Provider", REFLECT_EMBED(kv::Provider).Squash().Export());

}  // namespace korvane::provider::boltdb

BASE_TYPE_NAME(korvane::provider::boltdb::Provider, "*boltdb.Provider");
