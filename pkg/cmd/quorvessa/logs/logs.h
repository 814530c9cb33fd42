// The command line's log set-up: level, log file, formatter and the edition's logger of the
// engine's log facade, from a command's log settings and its debug switch. Each command that
// does cluster work calls it once before that work.
#pragma once

#include "pkg/types/quorvessa_log.h"

namespace quorvessa::cmd::quorvessa::logs {

// Never fails: a bad level falls back to info with a "[WARN] ..." line on standard output, and
// a log file that cannot be made is reported at the error level while logging goes on where it
// was. `settings` may be null (no log section).
void configureLogs(const types::QuorvessaLog* settings, bool debug);

}  // namespace quorvessa::cmd::quorvessa::logs
