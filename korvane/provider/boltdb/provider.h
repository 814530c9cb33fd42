// Settings of the boltdb key-value provider: the shared key-value settings.
#pragma once

#include "korvane/provider/kv/provider.h"

namespace korvane::provider::boltdb {

struct Provider : kv::Provider {
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "boltdb.Provider", REFLECT_EMBED(kv::Provider).Squash().Export());

}  // namespace korvane::provider::boltdb

BASE_TYPE_NAME(korvane::provider::boltdb::Provider, "*boltdb.Provider");
