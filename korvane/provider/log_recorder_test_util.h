// For the provider tests: everything that reaches the log, at every level, as "level:message"
// lines, while a RecordLogs lives; or, from several threads with waits, through LinesRecorder
// (WaitableLogs installs one for its lifetime).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"

namespace korvane::provider::testutil {

// A logger that hands each line, as "level:message", to its sink (a list, or Lines below).
template <class Sink>
class SinkRecorder final : public log::Logger {
 public:
  explicit SinkRecorder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  bool IsLevelEnabled(log::Level) const override { return true; }
  void Log(log::Level level, logging::Style style, std::string_view format,
           logging::Args args) const override {
    std::string line = base::Sprintf("%v:%s", level, logging::Render(style, format, args));
    if constexpr (requires { sink_->push_back(line); }) {
      sink_->push_back(std::move(line));
    } else {
      sink_->Add(std::move(line));
    }
  }
  log::Entry WithFields(const log::Fields&) const override {
    return log::Entry(std::make_shared<SinkRecorder>(sink_));
  }
  std::shared_ptr<logging::PipeWriter> WriterLevel(log::Level) const override { return nullptr; }

 private:
  std::shared_ptr<Sink> sink_;
};

// Every log line as "level:message", readable while the provider's routines run.
class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits until `n` lines hold `part`.
  void WaitFor(std::string_view part, size_t n = 1) {
    ASSERT_TRUE(WaitUntil(part, n, std::chrono::seconds(10))) << "no log line with: " << part;
  }
  // The same wait, up to `timeout`; whether the lines came.
  bool WaitUntil(std::string_view part, size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count(part) >= n; });
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) {
      out += l + "\n";
    }
    return out;
  }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    return count(part);
  }
  // A copy of the lines so far.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines_) {
      n += l.find(part) != std::string::npos;
    }
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using LinesRecorder = SinkRecorder<Lines>;

// Records every line while it lives. The provider's routines may log while the test reads, so
// Lines gives a copy taken under the record's lock.
class RecordLogs {
 public:
  RecordLogs() : before_(log::Current()) { log::SetLogger(std::make_shared<LinesRecorder>(seen_)); }
  ~RecordLogs() {
    log::SetLogger(std::shared_ptr<const log::Logger>(&before_, [](const log::Logger*) {}));
  }
  std::vector<std::string> Lines() const { return seen_->All(); }
  // Whether a line holds `part`.
  bool Logged(std::string_view part) const { return seen_->Count(part) > 0; }

 private:
  std::shared_ptr<testutil::Lines> seen_ = std::make_shared<testutil::Lines>();
  const log::Logger& before_;
};

// Lines recorded while it lives, for providers whose routines log while the test runs.
class WaitableLogs {
 public:
  WaitableLogs() : before_(log::Current()) {
    log::SetLogger(std::make_shared<LinesRecorder>(lines_));
  }
  ~WaitableLogs() {
    log::SetLogger(std::shared_ptr<const log::Logger>(&before_, [](const log::Logger*) {}));
  }
  // Waits (up to `timeout`) until `n` lines hold `part`; whether they came.
  bool WaitFor(std::string_view part, size_t n = 1,
               std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    return lines_->WaitUntil(part, n, timeout);
  }
  size_t Count(std::string_view part) const { return lines_->Count(part); }
  std::string Dump() const { return lines_->Dump(); }

 private:
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  const log::Logger& before_;
};

}  // namespace korvane::provider::testutil
