// The function map of the provider's template and the functions behind it.
#pragma once

#include <string>
#include <string_view>

#include "korvane-extra-service-fabric/cluster.h"
#include "platform/tmpl/value.h"

namespace korvane_extra_service_fabric {

// The 32 functions templates of this provider call; those of one service read its labels.
tmpl::FuncMap funcMap();

// Normalize of the service name followed by the partition identifier.
std::string getBackendName(const ServiceItemExtended& service,
                           const PartitionItemExtended& partition);
// The default endpoint of a replica or instance; empty, with a warning, when it has none.
std::string getDefaultEndpoint(std::string_view id, const sf::ReplicaItemBase& data);
// The endpoint of that name; empty, with a warning, when it has none or its data do not decode.
std::string getNamedEndpoint(std::string_view id, const sf::ReplicaItemBase& data,
                             std::string_view endpointName);
// The value of the first parameter with that key; empty, with an error logged, when none has it.
std::string getApplicationParameter(const sf::ApplicationItem& app, std::string_view key);
korvane::provider::label::Labels getServiceLabelsWithPrefix(const ServiceItemExtended& service,
                                                            std::string_view prefix);

}  // namespace korvane_extra_service_fabric
