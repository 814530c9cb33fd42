// Keeping the members' database within its quota, from the leader: history compacted by
// revision, free pages given back, and the space alarm cleared once there is room again.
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

  // One pass through `client` (the leader's own member).
  base::Status Pass(const base::Context& ctx, clients::etcd::Client& client);
};

}  // namespace qvorch
