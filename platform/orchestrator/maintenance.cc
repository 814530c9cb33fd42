#include "platform/orchestrator/maintenance.h"

#include "platform/orchestrator/log.h"

namespace qvorch {

namespace etcd = clients::etcd;

base::Status Maintenance::Pass(const base::Context& ctx, etcd::Client& client) {
  auto status = client.Status(ctx);
  if (!status) {
    return status.error();
  }
  auto alarms = client.NoSpaceAlarms(ctx);
  if (!alarms) {
    return alarms.error();
  }
  const int64_t now = status->Header.Revision;
  const int64_t upTo = alarms->empty() ? KeepFrom : now;
  if (upTo > 0 && upTo <= now) {
    auto c = client.Compact(ctx, upTo, true);
    if (!c && !c.error().Is(&etcd::kCompacted)) {
      return c.error();
    }
  }
  KeepFrom = now;
  // Free pages are given back when they are half the file, or when the quota is reached.
  const int64_t free = status->DbSize - status->DbSizeInUse;
  if (!alarms->empty() || (status->DbSize > (int64_t{64} << 20) && free > status->DbSize / 2)) {
    if (auto d = client.Defragment(ctx); !d) {
      return d.error();
    }
  }
  if (alarms->empty()) {
    return base::Ok();
  }
  auto after = client.Status(ctx);
  if (!after) {
    return after.error();
  }
  // Cleared only with room to write again: a tenth of the quota.
  if (QuotaBytes > 0 && after->DbSizeInUse > QuotaBytes - QuotaBytes / 10) {
    Logf(LogLevel::kWarning,
         "store maintenance: the database is full: %d of %d bytes in use after compaction",
         after->DbSizeInUse, QuotaBytes);
    return base::Ok();
  }
  for (uint64_t member : *alarms) {
    if (auto c = client.ClearNoSpaceAlarm(ctx, member); !c) {
      return c.error();
    }
    Logf(LogLevel::kInfo, "store maintenance: the space alarm of member %d is cleared", member);
  }
  return base::Ok();
}

}  // namespace qvorch
