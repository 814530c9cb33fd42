// Roll-outs: when a service's task template changes (runtime, resources, placement, restart
// policy), the reconciler replaces its tasks slot by slot. Writers of services give every
// template change a new spec_version with SetSpecVersion; a roll-out paused by a failing task
// goes on only with a newer one.
#pragma once

#include <string_view>

#include "platform/orchestrator/records.h"

namespace qvorch {

// Whether tasks made from `a` must be replaced to run `b`.
bool TemplateChanged(const v1::TaskSpec& a, const v1::TaskSpec& b);

// Sets `next.spec_version` before a service is written: 1 for a new service (`stored` null);
// for an update, one more than the stored one when the template changed, else the stored one.
void SetSpecVersion(const v1::Service* stored, v1::Service& next);

// Makes the update status of `service` an update to its spec_version in progress since `now`.
// The writer of a new template does it in the same write, and the reconciler for a roll-out
// it finds pending.
void StartUpdate(v1::Service& service, base::Time now);

// The message of a paused roll-out names the task that stopped it.
inline constexpr std::string_view kUpdatePausedPrefix =
    "update paused due to failure or early termination of task ";

}  // namespace qvorch
