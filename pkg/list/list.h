// The cluster's own objects as aligned text tables: nodes, tasks, services, configs and secrets,
// read through the cluster facade. The `list-nodes` and `support` commands print them.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "platform/base/error.h"

namespace quorvessa::core {
struct Quorvessa;
}  // namespace quorvessa::core

namespace quorvessa::list {

// Each listing reads what it needs first; a failed read is returned before anything is
// written. Once writing has started it returns no error.

// Brief: Name, Availability, Role. Detailed: ID, Name, Membership, Status, Availability, Role,
// IP, and Raft Reachability for control nodes.
base::Status Nodes(core::Quorvessa& q, bool detailed, std::ostream& out);
base::Status Tasks(core::Quorvessa& q, std::ostream& out);
// The cluster's own services, with their running instances on live nodes.
base::Status Services(core::Quorvessa& q, std::ostream& out);
// The annotated configs, then every provider's index config followed by its message configs.
base::Status Configs(core::Quorvessa& q, std::ostream& out);
base::Status Secrets(core::Quorvessa& q, std::ostream& out);

// How long ago `then` was, in words ("now", "3 hours ago", "1 year ago", "2 days from now").
std::string RelativeTime(std::chrono::system_clock::time_point then,
                         std::chrono::system_clock::time_point now);

}  // namespace quorvessa::list
