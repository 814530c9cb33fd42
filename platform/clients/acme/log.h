// The ACME client's process-wide logger: its progress lines go to one replaceable sink, which
// discards them until a caller installs another. Keys, JWS payloads, key authorizations and
// TSIG secrets are never written to it.
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/fmt.h"

namespace clients::acme {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink for the whole process; an empty function discards again.
void SetLogger(LogSink sink);

// Writes one line to the current sink.
void LogLine(std::string_view line);
bool LogEnabled();

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  if (LogEnabled()) {
    LogLine(base::Sprintf(format, args...));
  }
}

}  // namespace clients::acme
