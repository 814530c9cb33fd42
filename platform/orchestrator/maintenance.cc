/*
 * Keeps an etcd database within its quota by compacting history, defragmenting files and clearing
 * space alarms. Pass does all three and carries state between calls in KeepFrom and AlarmedPasses,
 * while Upkeep only counts alarmed passes and defragments. Both leave the defragmentation decision
 * to DefragmentIfDue.
 */
#include "platform/orchestrator/maintenance.h"

#include "platform/orchestrator/log.h"

namespace qvorch {

namespace etcd = clients::etcd;

namespace {

// Free pages are given back when they are half the file and the file is large or near the
// quota, or while the space alarm is raised.
base::Status DefragmentIfDue(const base::Context& ctx, etcd::Client& client,
                             const etcd::StatusResponse& status, bool full, int64_t quota) {
  const int64_t free = status.DbSize - status.DbSizeInUse;
  // The second test serves small quotas: with 40 MiB, a file over 36 MiB counts as large.
  const bool large =
      status.DbSize > (int64_t{64} << 20) || (quota > 0 && status.DbSize > quota - quota / 10);
  if (full || (large && free > status.DbSize / 2)) {
    return client.Defragment(ctx);
  }
  return base::Ok();
}

}  // namespace

base::Status Maintenance::Upkeep(const base::Context& ctx, etcd::Client& client) {
  auto status = client.Status(ctx);
  if (!status) {
    return status.error();
  }
  auto alarms = client.NoSpaceAlarms(ctx);
  if (!alarms) {
    return alarms.error();
  }
  AlarmedPasses = alarms->empty() ? 0 : AlarmedPasses + 1;
  return DefragmentIfDue(ctx, client, *status, !alarms->empty(), QuotaBytes);
}

base::Status Maintenance::Pass(const base::Context& ctx, etcd::Client& client) {
  auto status = client.Status(ctx);
  if (!status) {
    return status.error();
  }
  auto alarms = client.NoSpaceAlarms(ctx);
  if (!alarms) {
    return alarms.error();
  }
  AlarmedPasses = alarms->empty() ? 0 : AlarmedPasses + 1;
  const int64_t now = status->Header.Revision;
  // Passes at revisions 500 and 800: the first only records 500, the second compacts up to 500, or
  // up to 800 under the alarm.
  const int64_t upTo = alarms->empty() ? KeepFrom : now;
  if (upTo > 0 && upTo <= now) {
    auto c = client.Compact(ctx, upTo, true);
    // kCompacted means that history is already gone, which is the result wanted here.
    if (!c && !c.error().Is(&etcd::kCompacted)) {
      return c.error();
    }
  }
  KeepFrom = now;
  if (auto d = DefragmentIfDue(ctx, client, *status, !alarms->empty(), QuotaBytes); !d) {
    return d.error();
  }
  if (AlarmedPasses < 2) {
    return base::Ok();
  }
  // Read again, because the compaction and defragmentation above change the sizes.
  auto after = client.Status(ctx);
  if (!after) {
    return after.error();
  }
  // Cleared only with room to write again: a tenth of the quota.
  if (QuotaBytes > 0 && after->DbSizeInUse > QuotaBytes - QuotaBytes / 10) {
    Logf(LogLevel::kWarning,
         "store maintenance: the database is full: %d of %d bytes in use after compaction",
         after->DbSizeInUse, QuotaBytes);
    // AlarmedPasses stays raised, so the next pass tries again.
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
