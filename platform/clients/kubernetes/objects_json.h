// The object decoders on an already parsed JSON value, for the list and watch readers, which
// parse a whole answer once.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/clients/kubernetes/objects.h"

namespace kubernetes::internal {

base::Result<Ingress> DecodeIngressValue(const nlohmann::json& j);
base::Result<Service> DecodeServiceValue(const nlohmann::json& j);
base::Result<Endpoints> DecodeEndpointsValue(const nlohmann::json& j);
base::Result<Secret> DecodeSecretValue(const nlohmann::json& j);

}  // namespace kubernetes::internal
