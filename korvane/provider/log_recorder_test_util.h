// For the provider tests: everything that reaches the log, at every level, as "level:message"
// lines, while a RecordLogs lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"

namespace korvane::provider::testutil {

class Recorder final : public log::Logger {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> seen) : seen_(std::move(seen)) {}
  bool IsLevelEnabled(log::Level) const override { return true; }
  void Log(log::Level level, logging::Style style, std::string_view format,
           logging::Args args) const override {
    seen_->push_back(base::Sprintf("%v:%s", level, logging::Render(style, format, args)));
  }
  log::Entry WithFields(const log::Fields&) const override {
    return log::Entry(std::make_shared<Recorder>(seen_));
  }
  std::shared_ptr<logging::PipeWriter> WriterLevel(log::Level) const override { return nullptr; }

 private:
  std::shared_ptr<std::vector<std::string>> seen_;
};

class RecordLogs {
 public:
  RecordLogs() : before_(log::Current()) { log::SetLogger(std::make_shared<Recorder>(seen_)); }
  ~RecordLogs() {
    log::SetLogger(std::shared_ptr<const log::Logger>(&before_, [](const log::Logger*) {}));
  }
  const std::vector<std::string>& Lines() const { return *seen_; }
  // Whether a line holds `part`.
  bool Logged(std::string_view part) const {
    for (const auto& l : *seen_) {
      if (l.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  const log::Logger& before_;
};

}  // namespace korvane::provider::testutil
