/*
 * Holds the logger that the process-wide functions forward to and lets it be replaced while other
 * threads log. Readers load a raw pointer without a lock, and each installed logger is also kept
 * in a list that never shrinks, so a loaded pointer stays valid. The setters at the end act on the
 * standard structured logger, even after another logger has been installed.
 */
#include "platform/logging/process.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace logging::process {
namespace {

struct State {
  std::atomic<const Logger*> current{nullptr};
  std::mutex mutex;  // guards retained
  std::vector<std::shared_ptr<const Logger>> retained;

  // Moves the standard logger from its default, standard error, to standard output, then installs
  // a plain entry over it, so current is never null.
  State() {
    logging::StandardLogger().SetOutput(logging::Stdout());
    auto initial =
        std::make_shared<const StructuredEntry>(logging::Entry(logging::StandardLogger()));
    current.store(initial.get(), std::memory_order_release);
    retained.push_back(std::move(initial));
  }
};

// The state is never deleted, so code that runs during static destruction can still log.
State& S() {
  static auto* state = new State();
  return *state;
}

// The logger is ready from process start: output on standard output, plain entry as logger.
[[maybe_unused]] const bool kReady = (S(), true);

}  // namespace

// Passes through WithField to the virtual WithFields, so an implementation only has to supply the
// latter.
Entry Logger::WithError(const base::Error& err) const { return WithField("error", err); }

Entry StructuredEntry::WithFields(const Fields& fields) const {
  return Entry(std::make_shared<const StructuredEntry>(entry_.WithFields(fields)));
}

// The acquire load pairs with the release store in SetLogger, so a thread that sees the new
// pointer also sees the logger fully built.
const Logger& Current() { return *S().current.load(std::memory_order_acquire); }

void SetLogger(std::shared_ptr<const Logger> logger) {
  // A null logger is ignored and the current one stays.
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

}  // namespace logging::process
