/*
 * Carries a log call from the level check to the output. An Entry holds a pointer to its Logger
 * and a shared, unmodified field list; deriving an entry copies that list, so entries can be
 * reused without affecting one another. Log renders the message, Write stamps a copy with level
 * and time, and the Logger fires the hooks, formats into a per-thread buffer and writes the result
 * under a lock. Fatal lines go on to run the exit handlers and the exit function, and panic lines
 * throw. Settings may change while other threads log, as locks, atomics or an atomically swapped
 * formatter guard them.
 */
#include "platform/logging/logger.h"

#include <unistd.h>

#include <cstdio>

#include "platform/base/encoding.h"
#include "platform/base/panic.h"
#include "platform/base/strings.h"
#include "platform/logging/formatter.h"
#include "platform/logging/writer.h"

namespace logging {

std::string_view LevelString(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

// Matching ignores case and accepts both "warning", the name LevelString prints, and the short
// "warn". The error quotes the text as it was given.
base::Result<Level> ParseLevel(std::string_view text) {
  std::string lower = base::strings::ToLower(text);
  for (Level level : kAllLevels) {
    if (lower == LevelString(level)) {
      return level;
    }
  }
  if (lower == "warn") {
    return Level::kWarn;
  }
  return base::Errorf("not a valid log level: %q", text);
}

void GoFormat(base::Formatter& f, Level level) { f.FormatString(LevelString(level)); }

// Errors give their message and held objects render themselves; the remaining types print as
// base::Sprint shows them. Quoting is left to the caller.
void Value::AppendText(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<V, base::Error>) {
          out += v.Message();
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const Holder>>) {
          v->AppendText(out);
        } else {
          out += base::Sprint(v);
        }
      },
      v_);
}

void Value::AppendJSON(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          base::AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<V, base::Duration>) {
          // JSON carries a duration as its bare tick count, whereas the text form goes through
          // Sprint.
          out += std::to_string(v.count());
        } else if constexpr (std::is_same_v<V, double>) {
          // NaN differs from itself, and infinity minus infinity is NaN, so the two tests catch
          // every value that JSON has no number for.
          if (v != v || v - v != 0) {
            // Go's encoder refuses NaN and infinities and loses the whole line; keep it.
            base::AppendJSONString(out, base::Sprint(v));
            return;
          }
          double abs = v < 0 ? -v : v;
          // Very small and very large magnitudes take exponent form: 0.000001 stays in plain
          // digits, while 1e-7 and 1e21 don't.
          bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
          std::string text = base::FormatFloat(v, exp ? 'e' : 'f', -1, 64);
          size_t n = text.size();
          // For "1e-07", n is 5, so positions 1 to 3 hold "e-0" and erasing position 3 leaves
          // "1e-7". Positive exponents such as "1e+21" don't match.
          if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            text.erase(n - 2, 1);  // e-07 -> e-7
          }
          out += text;
        } else {
          // Errors, held objects and any other type become a JSON string of their text form.
          std::string text;
          AppendText(text);
          base::AppendJSONString(out, text);
        }
      },
      v_);
}

std::string Render(Style style, std::string_view format, Args args) {
  switch (style) {
    case Style::kPrintf:
      return base::fmt_internal::Sprintf(format, args);
    case Style::kPrintln: {
      std::string s = base::fmt_internal::Sprintln(args);
      // Sprintln ends with a line feed, which is dropped because the formatter ends the line
      // itself.
      if (!s.empty()) {
        s.pop_back();
      }
      return s;
    }
    case Style::kPrint:
      break;
  }
  return base::fmt_internal::Sprint(args);
}

namespace {

// Entries without fields share this one list, which saves an allocation per entry. It is never
// freed, so logging from static destructors still finds it.
const std::shared_ptr<const Fields>& NoFields() {
  static const auto* empty = new std::shared_ptr<const Fields>(std::make_shared<const Fields>());
  return *empty;
}

// An existing key is overwritten in place and keeps its position, so a list built through here
// holds no duplicates. The search is linear.
void SetIn(Fields& fields, std::string key, Value value) {
  for (auto& f : fields) {
    if (f.first == key) {
      f.second = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(key), std::move(value));
}

// Never destroyed, like the list below, so handlers can still be registered or run while static
// objects are being torn down.
std::mutex& ExitHandlersMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::function<void()>>& ExitHandlers() {
  static auto* handlers = new std::vector<std::function<void()>>();
  return *handlers;
}

// A thread keeps its line buffer between lines unless one line made it grow beyond this.
constexpr size_t kKeptBufferSize = 64 * 1024;

void DefaultExit(int code) {
  // Like Go's os.Exit: no destructors of other threads' objects, only buffered text flushed.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

// The logger is kept by address, so it must outlive the entry and everything derived from it.
Entry::Entry(const Logger& logger) : logger_(&logger), data_(NoFields()) {}

const Fields& Entry::Data() const { return *data_; }

// The new fields go into a fresh copy of the list, since other entries may share the old one. A
// key already present takes the new value.
Entry Entry::WithFields(const Fields& fields) const {
  auto data = std::make_shared<Fields>(*data_);
  for (const auto& [k, v] : fields) {
    SetIn(*data, k, v);
  }
  Entry e(*this);
  e.data_ = std::move(data);
  return e;
}

Entry Entry::WithField(std::string key, Value value) const {
  auto data = std::make_shared<Fields>(*data_);
  SetIn(*data, std::move(key), std::move(value));
  Entry e(*this);
  e.data_ = std::move(data);
  return e;
}

Entry Entry::WithError(const base::Error& err) const { return WithField("error", err); }

Entry Entry::WithTime(Clock::time_point t) const {
  Entry e(*this);
  e.time_ = t;
  return e;
}

// Changes this entry itself but still replaces the list instead of editing it, so entries that
// share the old list don't see the new field.
void Entry::SetField(std::string key, Value value) {
  auto data = std::make_shared<Fields>(*data_);
  SetIn(*data, std::move(key), std::move(value));
  data_ = std::move(data);
}

bool Entry::IsLevelEnabled(Level level) const { return logger_->IsLevelEnabled(level); }

void Entry::Write(Level level, std::string message) const {
  if (!IsLevelEnabled(level)) {
    return;
  }
  Entry line(*this);
  line.level_ = level;
  line.message_ = std::move(message);
  // A default time point stands for "not set", so the line gets the current time unless WithTime
  // supplied another.
  if (line.time_ == Clock::time_point{}) {
    line.time_ = Clock::now();
  }
  logger_->WriteLine(line);
}

// Arguments are rendered only when the level is enabled, so a disabled call stays cheap. Panic
// throws only if its level is enabled, but Fatal exits even when its line is suppressed. If a
// replaced exit function returns, so does this call.
void Entry::Log(Level level, Style style, std::string_view format, Args args) const {
  if (IsLevelEnabled(level)) {
    std::string message = Render(style, format, args);
    if (level == Level::kPanic) {
      // Passes a copy, because the message is needed again for the exception.
      Write(level, message);
      throw base::Panic(std::move(message));
    }
    Write(level, std::move(message));
  }
  if (level == Level::kFatal) {
    logger_->Exit(1);
  }
}

std::shared_ptr<PipeWriter> Entry::WriterLevel(Level level) const {
  // The callbacks capture a copy of the entry, so the pipe may outlive this one, though not the
  // logger it points to.
  Entry self(*this);
  return NewPipeWriter(
      0,
      [self, level](std::string_view line) {
        const base::fmt_internal::Arg arg[] = {base::fmt_internal::MakeArg(line)};
        self.Log(level, Style::kPrint, {}, Args(arg, 1));
      },
      [self](const base::Error& err) { self.Errorf("Error while reading from Writer: %s", err); });
}

Logger::Logger()
    : level_(static_cast<uint32_t>(Level::kInfo)),
      formatter_(std::make_shared<const TextFormatter>()),
      exit_(DefaultExit) {
  SetOutput(Stderr());
}

Logger::~Logger() = default;

// A null writer is allowed: it counts as no terminal, and lines are then dropped in
// FormatAndWrite. The terminal test is made once here, outside the lock, instead of for each line.
void Logger::SetOutput(std::shared_ptr<Writer> out) {
  int fd = out ? out->Fd() : -1;
  bool terminal = fd >= 0 && isatty(fd) == 1;
  std::lock_guard lock(writeMutex_);
  out_ = std::move(out);
  terminal_.store(terminal, std::memory_order_relaxed);
}

std::shared_ptr<Writer> Logger::Output() const {
  std::lock_guard lock(writeMutex_);
  return out_;
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  formatter_.Store(std::move(formatter));
}

std::shared_ptr<const Formatter> Logger::GetFormatter() const { return formatter_.Load(); }

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(hooksMutex_);
  for (Level level : hook->Levels()) {
    hooks_[static_cast<size_t>(level)].push_back(hook);
  }
  // Raised after the hook is in the lists; WriteLine reads this flag first and skips the mutex
  // while no hook exists.
  hasHooks_.store(true);
}

void Logger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(exitMutex_);
  // An empty function restores the default exit.
  exit_ = exit ? std::move(exit) : std::function<void(int)>(DefaultExit);
}

void Logger::Exit(int code) const {
  RunExitHandlers();
  std::function<void(int)> exit;
  {
    // The function is copied out so that it runs without the lock and may itself call SetExitFunc.
    std::lock_guard lock(exitMutex_);
    exit = exit_;
  }
  exit(code);
}

Entry Logger::WithField(std::string key, Value value) const {
  return Entry(*this).WithField(std::move(key), std::move(value));
}

Entry Logger::WithFields(const Fields& fields) const { return Entry(*this).WithFields(fields); }

Entry Logger::WithError(const base::Error& err) const { return Entry(*this).WithError(err); }

Entry Logger::WithTime(Entry::Clock::time_point t) const { return Entry(*this).WithTime(t); }

std::shared_ptr<PipeWriter> Logger::WriterLevel(Level level) const {
  return Entry(*this).WriterLevel(level);
}

void Logger::Log(Level level, Style style, std::string_view format, Args args) const {
  Entry(*this).Log(level, style, format, args);
}

// Hooks run before formatting, one at a time under their mutex. A hook that fails is reported on
// stderr and the line is still written.
void Logger::WriteLine(Entry& line) const {
  if (hasHooks_.load(std::memory_order_acquire)) {
    std::lock_guard lock(hooksMutex_);
    for (const auto& hook : hooks_[static_cast<size_t>(line.LineLevel())]) {
      if (auto st = hook->Fire(line); !st) {
        std::fprintf(stderr, "Failed to fire hook: %s\n", st.error().Message().c_str());
      }
    }
  }
  // One buffer per thread; a line logged while formatting another (a value whose String()
  // logs) gets its own.
  thread_local std::string threadBuffer;
  thread_local bool threadBufferInUse = false;
  std::string nested;
  // Only the outermost call on a thread owns the shared buffer. A nested call uses its own string,
  // as clearing the shared one would wipe the half-built outer line.
  const bool owner = !threadBufferInUse;
  std::string& buffer = owner ? threadBuffer : nested;
  threadBufferInUse = true;
  buffer.clear();
  FormatAndWrite(line, buffer);
  if (owner) {
    threadBufferInUse = false;
    // clear() keeps the capacity, so swapping with an empty string is what gives the memory of one
    // huge line back.
    if (threadBuffer.capacity() > kKeptBufferSize) {
      std::string().swap(threadBuffer);
    }
  }
}

void Logger::FormatAndWrite(const Entry& line, std::string& buffer) const {
  // Holding a reference keeps the formatter alive if SetFormatter replaces it while this line is
  // being built.
  std::shared_ptr<const Formatter> formatter = formatter_.Load();
  if (auto st = formatter->Format(line, buffer); !st) {
    std::fprintf(stderr, "Failed to obtain reader, %s\n", st.error().Message().c_str());
    return;
  }
  // Taken after formatting, so threads format in parallel and just the write is serialised;
  // passing the line in one call under the lock keeps lines from mixing.
  std::lock_guard lock(writeMutex_);
  if (!out_) {
    return;
  }
  if (auto st = out_->Write(buffer); !st) {
    std::fprintf(stderr, "Failed to write to log, %s\n", st.error().Message().c_str());
  }
}

Logger& StandardLogger() {
  static auto* logger = new Logger();
  return *logger;
}

// Replaces the output, formatter and level of the shared logger and doesn't put the old ones back,
// so later lines from anywhere in the process also land in the returned writer.
std::shared_ptr<MemoryWriter> CaptureStandardLogger(Level level) {
  auto out = std::make_shared<MemoryWriter>();
  Logger& logger = StandardLogger();
  logger.SetOutput(out);
  logger.SetFormatter(std::make_shared<TextFormatter>());
  logger.SetLevel(level);
  return out;
}

void RegisterExitHandler(std::function<void()> handler) {
  std::lock_guard lock(ExitHandlersMutex());
  ExitHandlers().push_back(std::move(handler));
}

// Handlers run in the order they were registered, and one that throws doesn't stop the rest. The
// list isn't emptied, so a second call runs them again.
void RunExitHandlers() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(ExitHandlersMutex());
    // Working on a copy lets a handler register another without blocking on the mutex; the new one
    // isn't part of this run.
    handlers = ExitHandlers();
  }
  for (const auto& handler : handlers) {
    try {
      handler();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: exit handler error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "Error: exit handler error: unknown exception\n");
    }
  }
}

}  // namespace logging
