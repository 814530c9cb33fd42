// What the tests of this room share: the log lines the code wrote, with their levels.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/process.h"

namespace quorvessa::core::testing {

using logging::Level;

struct Line {
  Level level;
  std::string message;
};

// Keeps every line of the process logger at debug level and above from its first use on.
class LogLines {
 public:
  static LogLines& Get();
  void Clear();
  // The lines whose message contains `part`.
  std::vector<Line> With(const std::string& part) const;

 private:
  class Hook;
  LogLines();
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace quorvessa::core::testing
