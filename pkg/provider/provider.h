// The cluster provider lives with the rest of the configuration's road in pkg/distribution;
// these names stay for the code that still reaches it from here.
#pragma once

#include "pkg/distribution/receiver.h"  // IWYU pragma: export

namespace quorvessa::provider {

using distribution::ChunkedElementsPart;
using distribution::PartChan;
using distribution::Provider;

}  // namespace quorvessa::provider
