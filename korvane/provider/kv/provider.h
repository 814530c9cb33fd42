// Settings shared by the key-value store providers (Consul, etcd, ZooKeeper, BoltDB), which
// embed this record.
#pragma once

#include <optional>
#include <string>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"

namespace korvane::provider::kv {

struct Provider : BaseProvider {
  std::string Endpoint;  // comma-separated
  std::string Prefix;
  std::optional<types::ClientTLS> TLS;
  std::string Username;
  std::string Password;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "kv.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Endpoint).Description("Comma separated server endpoints"),
        REFLECT_FIELD(Prefix).Description("Prefix used for KV store").Export(),
        REFLECT_FIELD(TLS).Description("Enable TLS support").Export(),
        REFLECT_FIELD(Username).Description("KV Username"),
        REFLECT_FIELD(Password).Description("KV Password").Credential());

}  // namespace korvane::provider::kv

BASE_TYPE_NAME(korvane::provider::kv::Provider, "*kv.Provider");
