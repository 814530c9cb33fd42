#include "korvane/log/log.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace korvane::log {
namespace {

struct State {
  std::atomic<const Logger*> current{nullptr};
  std::mutex mutex;  // guards retained, path and file
  std::vector<std::shared_ptr<const Logger>> retained;
  std::string path;
  std::shared_ptr<logging::FileWriter> file;

  State() {
    logging::StandardLogger().SetOutput(logging::Stdout());
    auto initial =
        std::make_shared<const StructuredEntry>(logging::Entry(logging::StandardLogger()));
    current.store(initial.get(), std::memory_order_release);
    retained.push_back(std::move(initial));
  }
};

State& S() {
  static auto* state = new State();
  return *state;
}

// The facade is ready from process start: output on standard output, plain entry as logger.
[[maybe_unused]] const bool kReady = (S(), true);

base::Status OpenFileLocked(State& s, const std::string& path) {
  s.path = path;
  auto file = logging::FileWriter::Open(path, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (!file) {
    // The file held until now is still the output: keep it, so that it can be closed later.
    return file.error();
  }
  std::shared_ptr<logging::FileWriter> old = std::move(s.file);
  s.file = *file;
  logging::StandardLogger().SetOutput(s.file);
  if (old) {
    // SetOutput has returned: nothing is being written into the old file any more.
    (void)old->Close();
  }
  return base::Ok();
}

}  // namespace

Entry Logger::WithError(const base::Error& err) const { return WithField("error", err); }

Entry StructuredEntry::WithFields(const Fields& fields) const {
  return Entry(std::make_shared<const StructuredEntry>(entry_.WithFields(fields)));
}

const Logger& Current() { return *S().current.load(std::memory_order_acquire); }

void SetLogger(std::shared_ptr<const Logger> logger) {
  if (!logger) {
    return;
  }
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.current.store(logger.get(), std::memory_order_release);
  s.retained.push_back(std::move(logger));
}

Entry WithError(const base::Error& err) { return Current().WithError(err); }
Entry WithFields(const Fields& fields) { return Current().WithFields(fields); }
std::shared_ptr<logging::PipeWriter> WriterLevel(Level level) {
  return Current().WriterLevel(level);
}

void SetOutput(std::shared_ptr<logging::Writer> out) {
  logging::StandardLogger().SetOutput(std::move(out));
}
void SetFormatter(std::shared_ptr<const logging::Formatter> formatter) {
  logging::StandardLogger().SetFormatter(std::move(formatter));
}
void SetLevel(Level level) { logging::StandardLogger().SetLevel(level); }
Level GetLevel() { return logging::StandardLogger().GetLevel(); }
void AddHook(std::shared_ptr<logging::Hook> hook) {
  logging::StandardLogger().AddHook(std::move(hook));
}

base::Status OpenFile(const std::string& path) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  return OpenFileLocked(s, path);
}

base::Status CloseFile() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  logging::StandardLogger().SetOutput(logging::Stdout());
  if (s.file) {
    return s.file->Close();
  }
  return base::Ok();
}

base::Status RotateFile() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  if (!s.file && s.path.empty()) {
    Debug("Korvane log is not writing to a file, ignoring rotate request");
    return base::Ok();
  }
  if (auto st = OpenFileLocked(s, s.path); !st) {
    return base::Errorf("error opening log file: %s", st.error());
  }
  return base::Ok();
}

std::shared_ptr<logging::PipeWriter> CustomWriterLevel(int level, size_t maxSize) {
  using PrintFunc = void (*)(std::string_view);
  static constexpr PrintFunc kPrints[] = {
      [](std::string_view line) { Panic(line); }, [](std::string_view line) { Fatal(line); },
      [](std::string_view line) { Error(line); }, [](std::string_view line) { Warn(line); },
      [](std::string_view line) { Info(line); },  [](std::string_view line) { Debug(line); },
  };
  PrintFunc print = level >= 0 && level < static_cast<int>(std::size(kPrints))
                        ? kPrints[level]
                        : [](std::string_view line) { Print(line); };
  return logging::NewPipeWriter(maxSize, print, [](const base::Error& err) {
    log::Errorf("Error while reading from Writer: %s", err);
  });
}

}  // namespace korvane::log
