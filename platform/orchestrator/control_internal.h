// Between the control server's calls and the node changes that reach into etcd's membership:
// demotion, with its guard, and removal.
#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/orchestrator/manager.h"
#include "platform/orchestrator/proto/control.pb.h"

namespace qvorch::control_internal {

// The node with the request's spec. A manager whose desired role becomes worker is demoted:
// refused when it would leave no manager or too few reachable voters for a quorum; otherwise
// its etcd member is removed and its record becomes a worker's, so that its next certificate
// is a worker's.
base::Result<v1::Node> UpdateNode(const base::Context& ctx, Manager& m,
                                  const v1::UpdateNodeRequest& req);

// Without force, a ready node or a voting manager is refused. The record goes, the ID joins
// the cluster's removed list (its certificate is refused from then on) and a voting manager's
// member is removed (under the demotion guard); with force, the node's tasks are deleted too.
base::Status RemoveNode(const base::Context& ctx, Manager& m, const v1::RemoveNodeRequest& req);

// A voter that holds the peer URL a manager joins at: the member of a node that came back at
// the same address with a new identity. Its member is removed, under the demotion guard, when
// its node is DOWN or has no record; ALREADY_EXISTS when its node is alive.
base::Status RemoveStaleVoter(const base::Context& ctx, Manager& m,
                              const clients::etcd::Member& voter);

}  // namespace qvorch::control_internal
