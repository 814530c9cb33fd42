// Log lines of the facade as "level: message", collected for assertions. One capture hook is
// installed for the process; Start clears what it holds and sets the level to debug.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "korvane/log/log.h"

namespace test::tlsfixture {

class LogCapture {
 public:
  static LogCapture& Start();
  std::vector<std::string> Lines() const;
  // Whether some line holds `text`.
  bool Has(const std::string& text) const;

 private:
  class Hook;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace test::tlsfixture
