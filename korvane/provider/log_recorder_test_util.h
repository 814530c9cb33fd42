// For the provider tests: everything that reaches the log, at every level, as "level:message"
// lines, while a RecordLogs lives; Lines and LinesRecorder do the same for loops that log from
// threads of their own, with waits for a line to appear.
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

 private:
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  const log::Logger& before_;
};

// Every log line, readable while other threads log.
class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits until `n` lines hold `part`.
  void WaitFor(std::string_view part, size_t n = 1) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count(part) >= n; }))
        << "no log line with: " << part;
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

class LinesRecorder final : public log::Logger {
 public:
  explicit LinesRecorder(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
  bool IsLevelEnabled(log::Level) const override { return true; }
  void Log(log::Level level, logging::Style style, std::string_view format,
           logging::Args args) const override {
    lines_->Add(base::Sprintf("%v:%s", level, logging::Render(style, format, args)));
  }
  log::Entry WithFields(const log::Fields&) const override {
    return log::Entry(std::make_shared<LinesRecorder>(lines_));
  }
  std::shared_ptr<logging::PipeWriter> WriterLevel(log::Level) const override { return nullptr; }

 private:
  std::shared_ptr<Lines> lines_;
};

}  // namespace korvane::provider::testutil

namespace korvane::provider::testutil {

// The same record for providers whose routines log while the test runs: lines are read under a
// lock, and a test can wait until a line shows up.
class WaitableLogs {
 public:
  WaitableLogs() : before_(log::Current()) { log::SetLogger(std::make_shared<Sink>(state_)); }
  ~WaitableLogs() {
    log::SetLogger(std::shared_ptr<const log::Logger>(&before_, [](const log::Logger*) {}));
  }
  // Waits (up to `timeout`) until `n` lines hold `part`; whether they came.
  bool WaitFor(std::string_view part, size_t n = 1,
               std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return count(part) >= n; });
  }
  size_t Count(std::string_view part) const {
    std::lock_guard lock(state_->mu);
    return count(part);
  }
  std::string Dump() const {
    std::lock_guard lock(state_->mu);
    std::string out;
    for (const auto& l : state_->lines) {
      out += l + "\n";
    }
    return out;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  class Sink final : public log::Logger {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool IsLevelEnabled(log::Level) const override { return true; }
    void Log(log::Level level, logging::Style style, std::string_view format,
             logging::Args args) const override {
      std::string line = base::Sprintf("%v:%s", level, logging::Render(style, format, args));
      std::lock_guard lock(s_->mu);
      s_->lines.push_back(std::move(line));
      s_->cv.notify_all();
    }
    log::Entry WithFields(const log::Fields&) const override {
      return log::Entry(std::make_shared<Sink>(s_));
    }
    std::shared_ptr<logging::PipeWriter> WriterLevel(log::Level) const override { return nullptr; }

   private:
    std::shared_ptr<State> s_;
  };
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : state_->lines) {
      n += l.find(part) != std::string::npos;
    }
    return n;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  const log::Logger& before_;
};

}  // namespace korvane::provider::testutil
