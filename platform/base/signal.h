// Process signals delivered to channels, as Go's signal.Notify: main blocks SIGINT, SIGTERM and
// SIGUSR1 before any thread starts; one dispatcher thread hands each signal to every registered
// channel without blocking (a full channel misses it).
#pragma once

#include <initializer_list>

#include "platform/base/chan.h"

namespace base {

// Call first in main: blocks the dispatched signals, ignores SIGPIPE and starts the dispatcher.
void SetupSignals();
// Registers `ch` for `signals`. While no channel is registered for SIGINT or SIGTERM, those
// signals end the process as they would without the dispatcher.
void NotifySignals(const Chan<int>& ch, std::initializer_list<int> signals);
// Removes every registration of `ch`.
void StopNotifySignals(const Chan<int>& ch);

}  // namespace base
