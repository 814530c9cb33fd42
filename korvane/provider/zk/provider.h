// Settings of the zk key-value provider: the shared key-value settings.
#pragma once

#include "korvane/provider/kv/provider.h"

namespace korvane::provider::zk {

struct Provider : kv::Provider {
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "zk.Provider", REFLECT_EMBED(kv::Provider).Squash().Export());

}  // namespace korvane::provider::zk

BASE_TYPE_NAME(korvane::provider::zk::Provider, "*zk.Provider");
