/*
 * Captures what the process logger writes, so that tests can look up lines by message text. A hook
 * copies each fired entry into one list; Clear empties that list and With searches it, and all
 * three take the same mutex because logging may happen on other threads.
 */
#include "pkg/api/core/testing.h"

#include <memory>

namespace quorvessa::core::testing {

class LogLines::Hook final : public logging::Hook {
 public:
  explicit Hook(LogLines& lines) : lines_(lines) {}
  std::vector<Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  base::Status Fire(logging::Entry& entry) override {
    std::lock_guard l(lines_.mu_);
    lines_.lines_.push_back({entry.LineLevel(), entry.Message()});
    return base::Ok();
  }

 private:
  LogLines& lines_;
};

LogLines::LogLines() {
  logging::process::SetOutput(std::make_shared<logging::MemoryWriter>());
  logging::process::SetLevel(Level::kDebug);
  logging::process::AddHook(std::make_shared<Hook>(*this));
}

LogLines& LogLines::Get() {
  // Never deleted: the registered hook holds a reference to this object, so it must outlive any
  // late log call.
  static LogLines* lines = new LogLines();
  return *lines;
}

void LogLines::Clear() {
  std::lock_guard l(mu_);
  lines_.clear();
}

std::vector<Line> LogLines::With(const std::string& part) const {
  std::lock_guard l(mu_);
  std::vector<Line> out;
  for (const auto& line : lines_) {
    if (line.message.find(part) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace quorvessa::core::testing
