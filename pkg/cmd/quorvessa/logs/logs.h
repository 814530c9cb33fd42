// The command line's log set-up: level, log file, formatter and the edition's logger of the
// engine's log facade, and where the orchestration layer's and gRPC's lines go, from a command's
// log settings and its debug switch. Each command that does cluster work calls it once before
// that work.
#pragma once

#include "pkg/types/quorvessa_log.h"
#include "platform/logging/logger.h"

namespace quorvessa::cmd::quorvessa::logs {

// The logger of gRPC's lines: an entry of the cluster logger, every operation of which it
// offers unchanged, plus V.
class korvaneLogWrapper : public logging::Entry {
 public:
  explicit korvaneLogWrapper(logging::Entry entry) : logging::Entry(std::move(entry)) {}
  // Whether verbose lines of verbosity `l` are on: 4 - l is at least the number of the
  // logger's level (panic 0 ... debug 5). So at info 0 is on and 1 off, at debug 0 is off.
  bool V(int l) const { return 4 - l >= static_cast<int>(GetLogger().GetLevel()); }
};

// Never fails: a bad level falls back to info with a "[WARN] ..." line on standard output, and
// a log file that cannot be made is reported at the error level while logging goes on where it
// was. `settings` may be null (no log section).
//
// The orchestration layer's lines, and gRPC's with the field module=grpc, go to standard error
// at the `Cluster` level with the same formatter; without a `Cluster` level they are dropped. A
// `Cluster` text that is no level keeps the lowest level, panic, and every line then logs a
// warning through the engine's facade instead.
void configureLogs(const types::QuorvessaLog* settings, bool debug);

}  // namespace quorvessa::cmd::quorvessa::logs
