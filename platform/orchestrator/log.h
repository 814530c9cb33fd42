// The orchestration layer's own log lines. They go to the process's standard logger until
// SetLogSink routes them elsewhere (or drops them, with a null sink).
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/fmt.h"

namespace qvorch {

enum class LogLevel { kError, kWarning, kInfo, kDebug };

using LogSink = std::function<void(LogLevel, std::string_view)>;
// Also routes gRPC's own lines (CaptureGRPCLogs).
void SetLogSink(LogSink sink);
// Sends the lines gRPC would print on stderr to the layer's log instead (its errors at the
// warning level: they are mostly refused handshakes of callers). Idempotent.
void CaptureGRPCLogs();

namespace log_internal {
bool Enabled(LogLevel level);
void Write(LogLevel level, std::string_view message);
}  // namespace log_internal

// Formats only when the line will be written.
template <class... A>
void Logf(LogLevel level, std::string_view format, const A&... args) {
  if (log_internal::Enabled(level)) {
    log_internal::Write(level, base::Sprintf(format, args...));
  }
}

}  // namespace qvorch
