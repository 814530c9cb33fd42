// The process-wide structured, levelled logger: entries with fields, text and JSON formatters,
// hooks, exit handlers and pipe writers per level. Components log through the korvane/log
// facade, which stands on StandardLogger(); tests and tools may build their own Logger.
//
// Nothing is formatted below the current level: the level methods check it before their
// arguments are even type-erased, and a line is rendered once, outside the write lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/atomic_shared_ptr.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace logging {

// Most severe first; a line is written when its level is at most the logger's level.
enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug };

inline constexpr std::array<Level, 6> kAllLevels = {Level::kPanic, Level::kFatal, Level::kError,
                                                    Level::kWarn,  Level::kInfo,  Level::kDebug};

// "panic", "fatal", "error", "warning", "info", "debug".
std::string_view LevelString(Level level);
// Case-insensitive; "warn" and "warning" both name kWarn.
base::Result<Level> ParseLevel(std::string_view text);
void GoFormat(base::Formatter& f, Level level);

class Writer;
class Formatter;
class Logger;
class Entry;
class PipeWriter;
class MemoryWriter;

// A field value, copied when the field is attached and rendered only when a line is written.
class Value {
 public:
  template <class T>
  Value(const T& v);  // NOLINT(google-explicit-constructor)
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  // The value as Go's Sprint prints it.
  void AppendText(std::string& out) const;
  // JSON: booleans, numbers and durations (nanoseconds) as such; errors and everything else as
  // strings of their text.
  void AppendJSON(std::string& out) const;
  // The value when it is text, else null.
  const std::string* Text() const { return std::get_if<std::string>(&v_); }

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual void AppendText(std::string& out) const = 0;
  };
  template <class T>
  struct HolderOf final : Holder {
    explicit HolderOf(const T& v) : value(v) {}
    void AppendText(std::string& out) const override { out += base::Sprint(value); }
    T value;
  };

  std::variant<std::string, bool, int64_t, uint64_t, double, base::Error, base::Duration,
               std::shared_ptr<const Holder>>
      v_;
};

using Field = std::pair<std::string, Value>;
// Fields in the order they were attached; attaching a key again replaces its value.
using Fields = std::vector<Field>;

// How the values of a level call become the message: Go's Sprint, Sprintf or Sprintln (without
// its line feed).
enum class Style { kPrint, kPrintf, kPrintln };
using Args = std::span<const base::fmt_internal::Arg>;

std::string Render(Style style, std::string_view format, Args args);

// The level methods (Debug, Debugf, Debugln ... Fatal, Print, Warning) over two operations of
// Derived: `bool IsLevelEnabled(Level) const` and `void Log(Level, Style, format, Args) const`.
// The level is checked before anything is formatted; fatal calls always reach Log, because
// they end the process whatever the level.
template <class Derived>
class LevelMethods {
 public:
#define LOGGING_LEVEL_METHODS(Name, level)                     \
  template <class... A>                                        \
  void Name(const A&... a) const {                             \
    Emit(level, Style::kPrint, {}, a...);                      \
  }                                                            \
  template <class... A>                                        \
  void Name##f(std::string_view format, const A&... a) const { \
    Emit(level, Style::kPrintf, format, a...);                 \
  }                                                            \
  template <class... A>                                        \
  void Name##ln(const A&... a) const {                         \
    Emit(level, Style::kPrintln, {}, a...);                    \
  }
  LOGGING_LEVEL_METHODS(Debug, Level::kDebug)
  LOGGING_LEVEL_METHODS(Info, Level::kInfo)
  LOGGING_LEVEL_METHODS(Print, Level::kInfo)
  LOGGING_LEVEL_METHODS(Warn, Level::kWarn)
  LOGGING_LEVEL_METHODS(Warning, Level::kWarn)
  LOGGING_LEVEL_METHODS(Error, Level::kError)
  LOGGING_LEVEL_METHODS(Fatal, Level::kFatal)
  LOGGING_LEVEL_METHODS(Panic, Level::kPanic)
#undef LOGGING_LEVEL_METHODS

 private:
  template <class... A>
  void Emit(Level level, Style style, std::string_view format, const A&... a) const {
    const Derived& self = static_cast<const Derived&>(*this);
    if (level != Level::kFatal && !self.IsLevelEnabled(level)) {
      return;
    }
    const base::fmt_internal::Arg erased[] = {base::fmt_internal::MakeArg(a)...,
                                              base::fmt_internal::Arg{}};
    self.Log(level, style, format, Args(erased, sizeof...(A)));
  }
};

// Receives the lines of the levels it names, before they are written; it may add fields.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual base::Status Fire(Entry& entry) = 0;
};

// A logger with fields. Copies are cheap: the fields are shared and never changed in place.
class Entry : public LevelMethods<Entry> {
 public:
  using Clock = std::chrono::system_clock;

  explicit Entry(const Logger& logger);

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(const Fields& fields) const;
  // The error under the key "error".
  Entry WithError(const base::Error& err) const;
  // Lines of the result carry `t` instead of the time they are written.
  Entry WithTime(Clock::time_point t) const;

  bool IsLevelEnabled(Level level) const;
  // Renders and writes the line, then panics (kPanic) or ends the process (kFatal).
  void Log(Level level, Style style, std::string_view format, Args args) const;
  // Writes `message` at `level` when enabled, with no panic and no exit.
  void Write(Level level, std::string message) const;
  // The write end of a pipe whose lines are logged at `level` through this entry.
  std::shared_ptr<PipeWriter> WriterLevel(Level level) const;

  const Logger& GetLogger() const { return *logger_; }
  const Fields& Data() const;
  // Adds or replaces a field of this entry (hooks use it on the line being written).
  void SetField(std::string key, Value value);

  // The line being written: set for hooks and formatters.
  Level LineLevel() const { return level_; }
  const std::string& Message() const { return message_; }
  Clock::time_point Time() const { return time_; }

 private:
  const Logger* logger_;
  std::shared_ptr<const Fields> data_;
  Clock::time_point time_{};
  Level level_ = Level::kPanic;
  std::string message_;
};

class Logger : public LevelMethods<Logger> {
 public:
  // Writes to standard error with the text formatter at level info.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) {
    level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  }
  bool IsLevelEnabled(Level level) const {
    return level_.load(std::memory_order_relaxed) >= static_cast<uint32_t>(level);
  }

  // Swaps the output under the write lock: once it returns, no line is being written to the
  // old output, which the caller may then close.
  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output() const;
  // Whether the output is a terminal (formatters colour only then).
  bool OutputIsTerminal() const { return terminal_.load(std::memory_order_relaxed); }

  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> GetFormatter() const;

  void AddHook(std::shared_ptr<Hook> hook);

  // What ends the process after a fatal line (default: flush stdio and _exit). Tests inject
  // their own; when it returns, the fatal call returns too.
  void SetExitFunc(std::function<void(int)> exit);
  // Runs the exit handlers, then the exit function.
  void Exit(int code) const;

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(const Fields& fields) const;
  Entry WithError(const base::Error& err) const;
  Entry WithTime(Entry::Clock::time_point t) const;
  std::shared_ptr<PipeWriter> WriterLevel(Level level) const;

  void Log(Level level, Style style, std::string_view format, Args args) const;

 private:
  friend class Entry;
  // Fires the hooks, formats and writes one line.
  void WriteLine(Entry& line) const;
  void FormatAndWrite(const Entry& line, std::string& buffer) const;

  std::atomic<uint32_t> level_;
  base::AtomicSharedPtr<const Formatter> formatter_;
  mutable std::mutex writeMutex_;  // guards out_ and every write to it
  std::shared_ptr<Writer> out_;
  std::atomic<bool> terminal_{false};
  mutable std::mutex hooksMutex_;  // guards hooks_; hooks fire one at a time
  std::array<std::vector<std::shared_ptr<Hook>>, kAllLevels.size()> hooks_;
  std::atomic<bool> hasHooks_{false};
  mutable std::mutex exitMutex_;
  std::function<void(int)> exit_;
};

// The process-wide logger; never destroyed.
Logger& StandardLogger();

// For tests: the process-wide logger's lines go to memory, in the plain text format, from
// `level` up.
std::shared_ptr<MemoryWriter> CaptureStandardLogger(Level level = Level::kDebug);

// Adds a function that every logger's Exit runs before the process ends (in the order added).
void RegisterExitHandler(std::function<void()> handler);
// Runs the exit handlers; a failing one is reported on standard error and the others still run.
void RunExitHandlers();

template <class T>
Value::Value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    v_ = v;
  } else if constexpr (std::is_same_v<U, char>) {
    v_ = std::string(1, v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    v_ = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    v_ = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    v_ = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, base::Error>) {
    v_ = v;
  } else if constexpr (base::fmt_internal::IsChrono<U>::value) {
    v_ = std::chrono::duration_cast<base::Duration>(v);
  } else if constexpr (base::fmt_internal::TextLike<U> && !std::is_same_v<U, std::nullptr_t> &&
                       !base::fmt_internal::HasGoFormat<U> &&
                       !base::fmt_internal::HasExtension<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        v_ = std::string("<nil>");
        return;
      }
    }
    v_ = std::string(std::string_view(v));
  } else {
    v_ = std::shared_ptr<const Holder>(std::make_shared<HolderOf<U>>(v));
  }
}

}  // namespace logging
