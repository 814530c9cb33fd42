/*
 * Turns a command's log settings into the state of the process-wide log facade and of the
 * orchestration layer's log sink. configureLogs sets the level first, then opens the log file,
 * then installs one formatter that the facade and the cluster sink share. The sink is a closure
 * over a separate logger on standard error, which tells gRPC's lines from the layer's by their
 * prefix. Problems on the way are printed or logged, and the set-up carries on.
 */
#include "pkg/cmd/quorvessa/logs/logs.h"

#include <grpc/support/log.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "korvane/log/log.h"
#include "pkg/types/quorvessa_entry.h"
#include "platform/base/strings.h"
#include "platform/orchestrator/log.h"

namespace quorvessa::cmd::quorvessa::logs {
namespace {

namespace log = korvane::log;

// Go's os.MkdirAll: every missing directory of `path` with `mode` (before the umask).
base::Status MkdirAll(const std::string& path, mode_t mode) {
  // A path that exists ends the recursion: a directory is success, anything else is ENOTDIR.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return base::Ok();
    }
    return base::ErrnoError(ENOTDIR, "mkdir " + path);
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  // Parents are made first: for /a/b/c with only /a present, /a/b is made before /a/b/c. The root
  // is its own parent_path, so the comparison keeps it from recursing for ever.
  if (!parent.empty() && parent != path) {
    if (auto p = MkdirAll(parent, mode); !p) {
      return p;
    }
  }
  // EEXIST is accepted because another process may make the directory between the stat and this
  // call.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::ErrnoError(errno, "mkdir " + path);
  }
  return base::Ok();
}

// filepath.Dir: the directory part, "." when there is none.
std::string Dir(const std::string& path) {
  // A bare name such as "quorvessa.log" has an empty parent path; "." gives MkdirAll a directory
  // that exists.
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

constexpr std::string_view kGRPCPrefix = "grpc: ";

logging::Level clusterLevel(qvorch::LogLevel level) {
  switch (level) {
    case qvorch::LogLevel::kError:
      return logging::Level::kError;
    case qvorch::LogLevel::kWarning:
      return logging::Level::kWarn;
    case qvorch::LogLevel::kInfo:
      return logging::Level::kInfo;
    default:
      return logging::Level::kDebug;
  }
}

// The cluster logger: standard error at `text`'s level with `formatter`. The layer's lines and
// gRPC's (which the layer passes on with their prefix) go through it.
qvorch::LogSink clusterSink(const std::string& text,
                            std::shared_ptr<const logging::Formatter> formatter) {
  // Shared ownership, because the returned closure keeps using the logger after this function
  // ends.
  auto logger = std::make_shared<logging::Logger>();
  logger->SetOutput(logging::Stderr());
  logger->SetFormatter(std::move(formatter));
  auto parsed = logging::ParseLevel(base::strings::ToLower(text));
  // clusterLevel yields nothing more severe than error, so at the panic level this logger writes
  // none of the lines.
  logger->SetLevel(parsed ? *parsed : logging::Level::kPanic);
  const korvaneLogWrapper grpc(logging::Entry(*logger).WithField("module", "grpc"));
  // gRPC filters its lines by severity before it hands them over.
  gpr_set_log_verbosity(logger->IsLevelEnabled(logging::Level::kDebug)  ? GPR_LOG_SEVERITY_DEBUG
                        : logger->IsLevelEnabled(logging::Level::kInfo) ? GPR_LOG_SEVERITY_INFO
                                                                        : GPR_LOG_SEVERITY_ERROR);
  std::optional<base::Error> bad;
  if (!parsed) {
    bad = parsed.error();
  }
  // Everything is captured by value, so the sink depends on neither the caller's settings nor this
  // function's locals.
  return [logger, grpc, text, bad](qvorch::LogLevel level, std::string_view message) {
    if (bad) {
      log::Warnf(
          "Unable to set cluster log level to %s, default level of the logging library "
          "(%s) will be used: %v",
          text, logging::LevelString(logger->GetLevel()), *bad);
    }
    const logging::Level to = clusterLevel(level);
    if (!logger->IsLevelEnabled(to)) {
      return;
    }
    // The prefix is cut off and the line goes through the entry that carries the module field:
    // "grpc: x" is written as "x" with module=grpc.
    if (message.starts_with(kGRPCPrefix)) {
      grpc.Write(to, std::string(message.substr(kGRPCPrefix.size())));
      return;
    }
    logging::Entry(*logger).Write(to, std::string(message));
  };
}

}  // namespace

// `debug` only chooses the default level; a valid level in the settings overrides it, so "error"
// with debug on gives error.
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
      // A bad level also discards the debug switch: "verbose" with debug on ends at info, as the
      // printed line says.
      level = logging::Level::kInfo;
    }
  }
  // The level is in force before the file steps, so their own error lines are already filtered by
  // it.
  log::SetLevel(level);

  const bool toFile = settings != nullptr && !settings->FilePath.empty();
  if (toFile) {
    std::string dir = Dir(settings->FilePath);
    if (auto st = MkdirAll(dir, 0755); !st) {
      log::Errorf("Failed to create log path %s: %s", dir, st.error());
    }
    // Tried even when the directory could not be made, so both failures are reported.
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
    // Colours depend on whether a path was configured, not on whether the file opened.
    text->DisableColors = toFile;
    formatter = text;
  }
  log::SetFormatter(formatter);
  log::SetLogger(
      std::make_shared<const types::QuorvessaEntry>(logging::Entry(logging::StandardLogger())));

  // The orchestration layer's lines, and through it gRPC's.
  if (settings != nullptr && !settings->Cluster.empty()) {
    qvorch::SetLogSink(clusterSink(settings->Cluster, formatter));
  } else {
    // Also removes a sink that an earlier call installed.
    qvorch::SetLogSink(nullptr);
  }
}

}  // namespace quorvessa::cmd::quorvessa::logs
