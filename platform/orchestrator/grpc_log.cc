/*
 * Routes gRPC's own log lines into this program's log, with gRPC errors lowered to warnings and
 * info kept as info; the hook is installed once per process.
 */
#include <grpc/support/log.h>

#include <mutex>

#include "platform/orchestrator/log.h"

namespace qvorch {

namespace {

void FromGRPC(gpr_log_func_args* args) {
  LogLevel level = LogLevel::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    level = LogLevel::kWarning;
  } else if (args->severity == GPR_LOG_SEVERITY_INFO) {
    level = LogLevel::kInfo;
  }
  Logf(level, "grpc: %s", args->message);
}

}  // namespace

void CaptureGRPCLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(FromGRPC); });
}

}  // namespace qvorch
