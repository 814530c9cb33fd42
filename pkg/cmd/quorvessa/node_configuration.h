// The records of the three node commands, which the cluster node keeps: the command tree names
// them here.
#pragma once

#include "pkg/node/config.h"

namespace quorvessa::cmd::quorvessa {

using node::BootstrapConfiguration;
using node::BootstrapKubernetesConfiguration;
using node::BootstrapQuorvessaCTLAPIConfiguration;
using node::BootstrapSwarmConfiguration;
using node::kDefaultControlAPIAddress;
using node::ManagerConfiguration;
using node::ManagerSwarmModeConfiguration;
using node::WorkerConfiguration;
using node::WorkerSwarmModeConfiguration;

}  // namespace quorvessa::cmd::quorvessa
