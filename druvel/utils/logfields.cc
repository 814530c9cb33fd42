#include "druvel/utils/logfields.h"

#include "korvane/log/log.h"
#include "platform/base/fmt.h"

namespace druvel::utils {

bool DebugEnabled() { return korvane::log::Enabled(korvane::log::Level::Debug); }

void DebugWithFields(std::string_view message, std::initializer_list<LogField> fields) {
  if (!DebugEnabled()) {
    return;
  }
  std::string line(message);
  for (const LogField& f : fields) {
    line += ' ';
    line += f.Key;
    line += '=';
    line += base::Quote(f.Value);
  }
  korvane::log::Debugf("%s", line);
}

}  // namespace druvel::utils
