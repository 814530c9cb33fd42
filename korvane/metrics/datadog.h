// The Datadog back-end: the twelve metrics as DogStatsD datagrams (labels as tags), pushed over
// UDP by one process-wide client with the prefix "korvane.".
#pragma once

#include "korvane/metrics/metrics.h"
#include "korvane/types/static.h"

namespace korvane::metrics {

// Starts the push on the first call (to `Address`, or port 8125 of the local host when empty,
// every `PushInterval`); every call returns a registry over the one client.
RegistryPtr RegisterDatadog(const types::Datadog& config);
// Stops the push; a later registration starts it again with its own settings.
void StopDatadog();

}  // namespace korvane::metrics
