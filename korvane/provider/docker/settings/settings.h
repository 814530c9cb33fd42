// The Docker provider's settings: the engine's endpoint and TLS, the default domain and
// network, swarm mode and its polling interval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/provider/settings/settings.h"
#include "korvane/types/dynamic.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider::docker {

struct LiveProvider;  // provider.h

// The defaulted comparison covers the base and each field, so a new field joins it by itself but
// needs an equality operator of its own.
struct Provider : BaseProvider {
  std::string Endpoint;
  std::string Domain;
  std::optional<types::ClientTLS> TLS;
  bool ExposedByDefault = false;
  bool UseBindPortIP = false;
  bool SwarmMode = false;
  std::string Network;
  int32_t SwarmModeRefreshSeconds = 0;
  bool operator==(const Provider&) const = default;
};
// The fields are listed by hand, so a new one needs its entry here as well as in the struct.
// Endpoint and Domain are the two entries without Export().
REFLECT(
    Provider, "docker.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
    REFLECT_FIELD(Endpoint).Description(
        "Docker server endpoint. Can be a tcp or a unix socket endpoint"),
    REFLECT_FIELD(Domain).Description("Default domain used"),
    REFLECT_FIELD(TLS).Description("Enable Docker TLS support").Export(),
    REFLECT_FIELD(ExposedByDefault).Description("Expose containers by default").Export(),
    REFLECT_FIELD(UseBindPortIP)
        .Description("Use the ip address from the bound port, rather than from the inner network")
        .Export(),
    REFLECT_FIELD(SwarmMode).Description("Use Docker on Swarm Mode").Export(),
    REFLECT_FIELD(Network).Description("Default Docker network used").Export(),
    REFLECT_FIELD(SwarmModeRefreshSeconds)
        .Description("Polling interval for swarm mode (in seconds)")
        .Export());

}  // namespace korvane::provider::docker

// Links the plain settings to the type that does the work, which is still incomplete here; code
// that creates or calls it needs provider.h.
template <>
struct korvane::provider::LiveOf<korvane::provider::docker::Provider> {
  using type = docker::LiveProvider;
};

BASE_TYPE_NAME(korvane::provider::docker::Provider, "*docker.Provider");
