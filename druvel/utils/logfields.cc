#include "druvel/utils/logfields.h"

#include "korvane/log/log.h"

namespace druvel::utils {

bool DebugEnabled() { return korvane::log::Current().IsLevelEnabled(korvane::log::Level::kDebug); }

void DebugWithFields(std::string_view message, std::initializer_list<LogField> fields) {
  if (!DebugEnabled()) {
    return;
  }
  korvane::log::Fields f;
  f.reserve(fields.size());
  for (const LogField& field : fields) {
    f.emplace_back(std::string(field.Key), logging::Value(field.Value));
  }
  korvane::log::WithFields(f).Debug(message);
}

}  // namespace druvel::utils
