// Keeping the members' database within its quota: the leader compacts the history by revision
// and clears the space alarm once there is room again; every manager gives its own member's
// free pages back (the quota counts a member's file, and the client port of a member is open
// to its own manager only).
#pragma once

#include <cstdint>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/etcd/etcd.h"

namespace qvorch {

struct Maintenance {
  int64_t QuotaBytes = 0;  // the members' --quota-backend-bytes
  // The revision the last pass saw: history older than that goes in the next pass, at once
  // under the space alarm.
  int64_t KeepFrom = 0;
  // The passes in a row that found the space alarm raised.
  int AlarmedPasses = 0;

  // One pass of the leader through `client`, its own member. Under the alarm the history goes
  // at once; the alarm is cleared at the next pass that finds room, so that each other member
  // has had a pass of its own upkeep under the alarm first.
  base::Status Pass(const base::Context& ctx, clients::etcd::Client& client);

  // One pass of a manager over its own member: free pages are given back when they are half
  // a file that is large or near the quota, or while the space alarm is raised.
  base::Status Upkeep(const base::Context& ctx, clients::etcd::Client& client);

  // Passes come more often while the alarm is raised.
  bool Alarmed() const { return AlarmedPasses > 0; }
};

}  // namespace qvorch
