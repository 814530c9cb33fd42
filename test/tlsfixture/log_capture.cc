/*
 * Collects log lines through a hook into one mutex-guarded list, which Lines copies and Has
 * searches by substring. Start must run first, since it is what registers the hook; later calls
 * hand back the same object.
 */
#include "test/tlsfixture/log_capture.h"

#include <memory>

#include "platform/logging/writer.h"

namespace test::tlsfixture {

class LogCapture::Hook final : public logging::Hook {
 public:
  explicit Hook(LogCapture& c) : c_(c) {}
  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  base::Status Fire(logging::Entry& e) override {
    std::lock_guard lock(c_.mu_);
    c_.lines_.push_back(std::string(logging::LevelString(e.LineLevel())) + ": " + e.Message());
    return base::Ok();
  }

 private:
  LogCapture& c_;
};

LogCapture& LogCapture::Start() {
  // The initialiser runs once, so the hook is not added again and no line is doubled. The object
  // is never deleted, because the hook keeps a plain reference to it.
  static LogCapture* capture = [] {
    auto* c = new LogCapture();
    korvane::log::SetOutput(std::make_shared<logging::MemoryWriter>());
    korvane::log::AddHook(std::make_shared<Hook>(*c));
    return c;
  }();
  korvane::log::SetLevel(korvane::log::Level::kDebug);
  std::lock_guard lock(capture->mu_);
  capture->lines_.clear();
  return *capture;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Has(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace test::tlsfixture
