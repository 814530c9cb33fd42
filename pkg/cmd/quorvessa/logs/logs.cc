#include "pkg/cmd/quorvessa/logs/logs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "korvane/log/log.h"
#include "pkg/types/quorvessa_entry.h"
#include "platform/base/strings.h"

namespace quorvessa::cmd::quorvessa::logs {
namespace {

namespace log = korvane::log;

// Go's os.MkdirAll: every missing directory of `path` with `mode` (before the umask).
base::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return base::Ok();
    }
    return base::ErrnoError(ENOTDIR, "mkdir " + path);
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto p = MkdirAll(parent, mode); !p) {
      return p;
    }
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::ErrnoError(errno, "mkdir " + path);
  }
  return base::Ok();
}

// filepath.Dir: the directory part, "." when there is none.
std::string Dir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

void configureLogs(const types::QuorvessaLog* settings, bool debug) {
  logging::Level level = debug ? logging::Level::kDebug : logging::Level::kInfo;
  if (settings != nullptr && !settings->Korvane.empty()) {
    auto parsed = logging::ParseLevel(base::strings::ToLower(settings->Korvane));
    if (parsed) {
      level = *parsed;
    } else {
      std::printf("%s\n", base::Sprintf("[WARN] Unable to set log level to %s, default level (%s) "
                                        "will be used: %v",
                                        settings->Korvane, "info", parsed.error())
                              .c_str());
      std::fflush(stdout);
      level = logging::Level::kInfo;
    }
  }
  log::SetLevel(level);

  const bool toFile = settings != nullptr && !settings->FilePath.empty();
  if (toFile) {
    std::string dir = Dir(settings->FilePath);
    if (auto st = MkdirAll(dir, 0755); !st) {
      log::Errorf("Failed to create log path %s: %s", dir, st.error());
    }
    auto opened = log::OpenFile(settings->FilePath);
    // One handler serves every call: it closes whichever file is held when the process ends.
    static std::once_flag registered;
    std::call_once(registered, [] {
      logging::RegisterExitHandler([] {
        if (auto st = log::CloseFile(); !st) {
          log::Error("Error closing log", st.error());
        }
      });
    });
    if (!opened) {
      log::Error("Error opening file", opened.error());
    }
  }

  std::shared_ptr<const logging::Formatter> formatter;
  if (settings != nullptr && settings->Format == "json") {
    formatter = std::make_shared<logging::JSONFormatter>();
  } else {
    auto text = std::make_shared<logging::TextFormatter>();
    text->FullTimestamp = true;
    text->DisableSorting = true;
    text->DisableColors = toFile;
    formatter = text;
  }
  log::SetFormatter(formatter);
  log::SetLogger(
      std::make_shared<const types::QuorvessaEntry>(logging::Entry(logging::StandardLogger())));
}

}  // namespace quorvessa::cmd::quorvessa::logs
