// The StatsD back-end: the twelve metrics as StatsD datagrams without labels (every label set of
// a metric adds into one series), pushed over UDP by one process-wide client with the prefix
// "korvane.". Durations go out as timings in seconds.
#pragma once

#include "korvane/metrics/metrics.h"
#include "korvane/types/static.h"

namespace korvane::metrics {

// Starts the push on the first call (to `Address`, or port 8125 of the local host when empty,
// every `PushInterval`); every call returns a registry over the one client.
RegistryPtr RegisterStatsd(const types::Statsd& config);
void StopStatsd();

}  // namespace korvane::metrics
