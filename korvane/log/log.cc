/*
 * Keeps the process-wide log file and builds pipes whose lines are logged. Opening, closing and
 * rotating take one mutex, so they cannot interleave. A switch opens the new file first, then
 * moves the output, then closes the old file; a failed open therefore leaves the output alone.
 */
#include "korvane/log/log.h"

#include <fcntl.h>

#include <mutex>

namespace korvane::log {
namespace {

struct FileState {
  std::mutex mutex;  // guards path and file
  std::string path;
  std::shared_ptr<logging::FileWriter> file;
};

FileState& S() {
  // Never deleted, so the state is still there for calls made while static objects are destroyed
  // at exit.
  static auto* state = new FileState();
  return *state;
}

// The caller must hold s.mutex, because path and file change here.
base::Status OpenFileLocked(FileState& s, const std::string& path) {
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

base::Status OpenFile(const std::string& path) {
  FileState& s = S();
  std::lock_guard lock(s.mutex);
  return OpenFileLocked(s, path);
}

base::Status CloseFile() {
  FileState& s = S();
  std::lock_guard lock(s.mutex);
  // The output moves away first, so that later lines do not go to a closed file.
  logging::StandardLogger().SetOutput(logging::Stdout());
  if (s.file) {
    return s.file->Close();
  }
  return base::Ok();
}

base::Status RotateFile() {
  FileState& s = S();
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
  // The range check guards the table: 4 picks Info, while -1 or 9 falls through to Print.
  PrintFunc print = level >= 0 && level < static_cast<int>(std::size(kPrints))
                        ? kPrints[level]
                        : [](std::string_view line) { Print(line); };
  return logging::NewPipeWriter(maxSize, print, [](const base::Error& err) {
    log::Errorf("Error while reading from Writer: %s", err);
  });
}

}  // namespace korvane::log
