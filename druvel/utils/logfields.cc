/*
 * Writes debug lines with named fields through the process logger; fields arrive already built, so
 * callers with costly ones ask DebugEnabled first, and DebugWithFields checks again itself.
 */
#include "druvel/utils/logfields.h"

#include "platform/logging/process.h"

namespace druvel::utils {

bool DebugEnabled() {
  return logging::process::Current().IsLevelEnabled(logging::process::Level::kDebug);
}

void DebugWithFields(std::string_view message, std::initializer_list<LogField> fields) {
  if (!DebugEnabled()) {
    return;
  }
  logging::process::Fields f;
  f.reserve(fields.size());
  for (const LogField& field : fields) {
    f.emplace_back(std::string(field.Key), logging::Value(field.Value));
  }
  logging::process::WithFields(f).Debug(message);
}

}  // namespace druvel::utils
