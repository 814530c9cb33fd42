/*
 * Sends log messages either to a sink the program sets or to the standard logger. Until SetLogSink
 * is first called, Enabled and Write go by the standard logger and its level. From then on the
 * sink decides alone: a set sink gets messages of every level, and an empty one silences them. The
 * choice is one mutex-guarded state shared by all threads.
 */
#include "platform/orchestrator/log.h"

#include <memory>
#include <mutex>

#include "platform/logging/logger.h"

namespace qvorch {

namespace {

logging::Level ToLogging(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return logging::Level::kError;
    case LogLevel::kWarning:
      return logging::Level::kWarn;
    case LogLevel::kInfo:
      return logging::Level::kInfo;
    default:
      return logging::Level::kDebug;
  }
}

struct SinkState {
  std::mutex mutex;
  // Tells "no sink was ever set" from "an empty sink was set", since `sink` is null in both.
  bool custom = false;
  std::shared_ptr<const LogSink> sink;
};

SinkState& State() {
  static SinkState s;
  return s;
}

}  // namespace

void SetLogSink(LogSink sink) {
  CaptureGRPCLogs();
  SinkState& s = State();
  std::lock_guard lock(s.mutex);
  s.custom = true;
  s.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

namespace log_internal {

bool Enabled(LogLevel level) {
  SinkState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.custom) {
    return s.sink != nullptr;
  }
  return logging::StandardLogger().IsLevelEnabled(ToLogging(level));
}

void Write(LogLevel level, std::string_view message) {
  SinkState& s = State();
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(s.mutex);
    if (s.custom && !s.sink) {
      return;
    }
    // Copied so that the sink runs outside the lock: it may log or replace the sink itself without
    // deadlock, and stays alive if another thread replaces it meanwhile.
    sink = s.sink;
  }
  if (sink) {
    (*sink)(level, message);
    return;
  }
  const std::string text(message);
  auto& logger = logging::StandardLogger();
  switch (level) {
    case LogLevel::kError:
      logger.Error(text);
      break;
    case LogLevel::kWarning:
      logger.Warn(text);
      break;
    case LogLevel::kInfo:
      logger.Info(text);
      break;
    default:
      logger.Debug(text);
      break;
  }
}

}  // namespace log_internal

}  // namespace qvorch
