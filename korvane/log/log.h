// The one door through which every component logs: a replaceable current logger with the
// level operations forwarded to it, the settings of the process-wide structured logger, the
// log file (open, close, reopen after rotation) and pipes whose lines become log lines.
//
//   log::Infof("Starting server on %s", addr);
//   log::WithField("backend", name).Debug("Creating backend");
//
// The level is checked before the values are touched: nothing is formatted below it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/panic.h"
#include "platform/logging/formatter.h"
#include "platform/logging/logger.h"
#include "platform/logging/writer.h"

namespace korvane::log {

using logging::Level;
using Fields = logging::Fields;

class Entry;

// The logger the facade forwards to. Its level families (Debug, Debugf, Debugln, Error...,
// Fatal..., Info..., Panic..., Print..., Warn..., Warning...) come from LevelMethods over the
// two operations IsLevelEnabled and Log; with WithError, WithField, WithFields and WriterLevel
// they make the 28 operations of the interface.
class Logger : public logging::LevelMethods<Logger> {
 public:
  virtual ~Logger() = default;

  virtual bool IsLevelEnabled(Level level) const = 0;
  // Renders and writes one line; a panic-level line then throws base::Panic and a fatal one
  // ends the process (or, for the edition's logger, throws base::FatalPanic).
  virtual void Log(Level level, logging::Style style, std::string_view format,
                   logging::Args args) const = 0;
  // A logger carrying these fields as well.
  virtual Entry WithFields(const Fields& fields) const = 0;
  // The write end of a pipe whose lines are logged at `level`.
  virtual std::shared_ptr<logging::PipeWriter> WriterLevel(Level level) const = 0;

  template <class T>
  Entry WithField(std::string key, const T& value) const;
  // The error under the key "error".
  Entry WithError(const base::Error& err) const;
};

// A logger with fields, as WithField and its kin return it; a cheap value.
class Entry final : public Logger {
 public:
  explicit Entry(std::shared_ptr<const Logger> impl) : impl_(std::move(impl)) {}

  bool IsLevelEnabled(Level level) const override { return impl_->IsLevelEnabled(level); }
  void Log(Level level, logging::Style style, std::string_view format,
           logging::Args args) const override {
    impl_->Log(level, style, format, args);
  }
  Entry WithFields(const Fields& fields) const override { return impl_->WithFields(fields); }
  std::shared_ptr<logging::PipeWriter> WriterLevel(Level level) const override {
    return impl_->WriterLevel(level);
  }

 private:
  std::shared_ptr<const Logger> impl_;
};

// A Logger over an entry of a structured logger: the facade's logger at process start.
class StructuredEntry : public Logger {
 public:
  explicit StructuredEntry(logging::Entry entry) : entry_(std::move(entry)) {}

  bool IsLevelEnabled(Level level) const override { return entry_.IsLevelEnabled(level); }
  void Log(Level level, logging::Style style, std::string_view format,
           logging::Args args) const override {
    entry_.Log(level, style, format, args);
  }
  Entry WithFields(const Fields& fields) const override;
  std::shared_ptr<logging::PipeWriter> WriterLevel(Level level) const override {
    return entry_.WriterLevel(level);
  }
  const logging::Entry& StructuredLogEntry() const { return entry_; }

 protected:
  logging::Entry entry_;
};

template <class T>
Entry Logger::WithField(std::string key, const T& value) const {
  return WithFields(Fields{{std::move(key), logging::Value(value)}});
}

// The current logger.
const Logger& Current();
// Replaces the current logger atomically. Loggers are kept for the life of the process, so a
// thread that is logging through the previous one never sees it go.
void SetLogger(std::shared_ptr<const Logger> logger);

// The forwarding operations: each calls the same-named operation of the current logger.
#define KORVANE_LOG_FORWARD(Name) \
  template <class... A>           \
  void Name(const A&... a) {      \
    Current().Name(a...);         \
  }
KORVANE_LOG_FORWARD(Debug)
KORVANE_LOG_FORWARD(Debugf)
KORVANE_LOG_FORWARD(Debugln)
KORVANE_LOG_FORWARD(Info)
KORVANE_LOG_FORWARD(Infof)
KORVANE_LOG_FORWARD(Infoln)
KORVANE_LOG_FORWARD(Warn)
KORVANE_LOG_FORWARD(Warnf)
KORVANE_LOG_FORWARD(Error)
KORVANE_LOG_FORWARD(Errorf)
KORVANE_LOG_FORWARD(Errorln)
KORVANE_LOG_FORWARD(Panic)
KORVANE_LOG_FORWARD(Fatal)
KORVANE_LOG_FORWARD(Fatalf)
KORVANE_LOG_FORWARD(Print)
KORVANE_LOG_FORWARD(Printf)
#undef KORVANE_LOG_FORWARD

template <class T>
Entry WithField(std::string key, const T& value) {
  return Current().WithField(std::move(key), value);
}
Entry WithError(const base::Error& err);
Entry WithFields(const Fields& fields);
std::shared_ptr<logging::PipeWriter> WriterLevel(Level level);

// Settings of the process-wide structured logger (not of the current logger).
void SetOutput(std::shared_ptr<logging::Writer> out);
void SetFormatter(std::shared_ptr<const logging::Formatter> formatter);
void SetLevel(Level level);
Level GetLevel();
void AddHook(std::shared_ptr<logging::Hook> hook);

// Opens `path` for appending (created with mode 0666 before the umask; its directory must
// exist) and moves the process-wide output to it, closing the file held before. On failure the
// output and the held file stay as they were.
base::Status OpenFile(const std::string& path);
// Moves the output back to standard output and closes the held file.
base::Status CloseFile();
// Reopens the log file under its path (after an outside rotation moved it away), then closes
// the old one. When the reopen fails, "error opening log file: %s" is returned and logging goes
// on into the old file.
base::Status RotateFile();

// A pipe whose lines are logged through the facade at level number `level` (0 panic, 1 fatal,
// 2 error, 3 warn, 4 info, 5 debug, any other: Print); lines may hold up to max(64 KiB,
// maxSize) bytes. A read failure or an over-long line ends the reader with
// "Error while reading from Writer: %s". The write end closes when its last reference goes.
std::shared_ptr<logging::PipeWriter> CustomWriterLevel(int level, size_t maxSize);

}  // namespace korvane::log
