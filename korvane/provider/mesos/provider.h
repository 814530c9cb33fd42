// Settings of the Mesos provider.
#pragma once

#include <cstdint>
#include <string>

#include "korvane/provider/base_provider.h"

namespace korvane::provider::mesos {

struct Provider : BaseProvider {
  std::string Endpoint;
  std::string Domain;
  bool ExposedByDefault = false;
  bool GroupsAsSubDomains = false;
  int32_t ZkDetectionTimeout = 0;  // seconds
  int32_t RefreshSeconds = 0;
  std::string IPSources;  // comma-separated
  int32_t StateTimeoutSecond = 0;
  reflect::List<std::string> Masters;  // working state: the masters, leader first
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "mesos.Provider", REFLECT_EMBED(BaseProvider).Squash(),
        REFLECT_FIELD(Endpoint).Description(
            "Mesos server endpoint. You can also specify multiple endpoint for Mesos"),
        REFLECT_FIELD(Domain).Description("Default domain used"),
        REFLECT_FIELD(ExposedByDefault).Description("Expose Mesos apps by default").Export(),
        REFLECT_FIELD(GroupsAsSubDomains).Description("Convert Mesos groups to subdomains").Export(),
        REFLECT_FIELD(ZkDetectionTimeout).Description("Zookeeper timeout (in seconds)").Export(),
        REFLECT_FIELD(RefreshSeconds).Description("Polling interval (in seconds)").Export(),
        REFLECT_FIELD(IPSources)
            .Description("IPSources (e.g. host, docker, mesos, netinfo)")
            .Export(),
        REFLECT_FIELD(StateTimeoutSecond).Description("HTTP Timeout (in seconds)").Export(),
        REFLECT_FIELD(Masters));

}  // namespace korvane::provider::mesos

BASE_TYPE_NAME(korvane::provider::mesos::Provider, "*mesos.Provider");
