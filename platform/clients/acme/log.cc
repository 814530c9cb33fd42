/*
 * Keeps the sink behind one atomic shared pointer, null while lines are discarded.
 */
#include "platform/clients/acme/log.h"

#include <atomic>
#include <memory>

namespace clients::acme {

namespace {

std::atomic<std::shared_ptr<const LogSink>>& Sink() {
  static std::atomic<std::shared_ptr<const LogSink>> sink;
  return sink;
}

}  // namespace

void SetLogger(LogSink sink) {
  Sink().store(sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr);
}

bool LogEnabled() { return Sink().load() != nullptr; }

void LogLine(std::string_view line) {
  // Holds its own reference, so a sink replaced meanwhile lives until this call returns.
  if (auto s = Sink().load()) {
    (*s)(line);
  }
}

}  // namespace clients::acme
