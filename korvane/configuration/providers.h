// The providers that the static configuration's sections start, in the order the aggregator
// starts them. Adding a provider is one line of providers.cc: its room's Register call.
#pragma once

#include "korvane/provider/registry.h"

namespace korvane::configuration {

const provider::Registry& Providers();

}  // namespace korvane::configuration
