// The process logger: the replaceable current logger that every library logs through, with the
// level operations forwarded to it and the settings of the process-wide structured logger.
// Libraries below the proxy engine log here; the engine's own facade (korvane/log) is this same
// logger, with the log file handling on top.
//
//   logging::process::Infof("Starting server on %s", addr);
//   logging::process::WithField("backend", name).Debug("Creating backend");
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

namespace logging::process {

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
#define LOGGING_PROCESS_FORWARD(Name) \
  template <class... A>               \
  void Name(const A&... a) {          \
    Current().Name(a...);             \
  }
LOGGING_PROCESS_FORWARD(Debug)
LOGGING_PROCESS_FORWARD(Debugf)
LOGGING_PROCESS_FORWARD(Debugln)
LOGGING_PROCESS_FORWARD(Info)
LOGGING_PROCESS_FORWARD(Infof)
LOGGING_PROCESS_FORWARD(Infoln)
LOGGING_PROCESS_FORWARD(Warn)
LOGGING_PROCESS_FORWARD(Warnf)
LOGGING_PROCESS_FORWARD(Error)
LOGGING_PROCESS_FORWARD(Errorf)
LOGGING_PROCESS_FORWARD(Errorln)
LOGGING_PROCESS_FORWARD(Panic)
LOGGING_PROCESS_FORWARD(Fatal)
LOGGING_PROCESS_FORWARD(Fatalf)
LOGGING_PROCESS_FORWARD(Print)
LOGGING_PROCESS_FORWARD(Printf)
#undef LOGGING_PROCESS_FORWARD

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

}  // namespace logging::process
