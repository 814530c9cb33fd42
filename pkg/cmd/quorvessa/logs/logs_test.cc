/*
 * Checks the log set-up by calling configureLogs with different settings and reading the result
 * back from the facade, the standard logger, the captured standard streams and a real log file.
 * The logger, its output and the layer's sink belong to the whole process, so what one test sets
 * stays until something replaces it. The cluster tests send a fixed set of lines through the layer
 * and gRPC and look at what reaches standard error. The last test covers the gRPC wrapper alone,
 * with a logger of its own.
 */
#include "pkg/cmd/quorvessa/logs/logs.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "korvane/log/log.h"
#include "pkg/types/quorvessa_entry.h"
#include "platform/base/file.h"
#include "platform/orchestrator/log.h"

namespace log = korvane::log;
using logging::Level;
using quorvessa::cmd::quorvessa::logs::configureLogs;
using quorvessa::cmd::quorvessa::logs::korvaneLogWrapper;
using quorvessa::types::QuorvessaLog;

// The rows cover the default with and without debug, upper and mixed case, a valid level that
// beats debug, and a bad one that falls back to info although debug is on.
TEST(configureLogs, Levels) {
  struct Case {
    std::optional<std::string> korvane;  // none: no log section
    bool debug;
    Level want;
    std::string printed;
  };
  const Case cases[] = {
      {std::nullopt, false, Level::kInfo, ""},
      {std::nullopt, true, Level::kDebug, ""},
      {"", true, Level::kDebug, ""},
      {"DEBUG", false, Level::kDebug, ""},
      {"error", true, Level::kError, ""},
      {"Warning", false, Level::kWarn, ""},
      {"verbose", true, Level::kInfo,
       "[WARN] Unable to set log level to verbose, default level (info) will be used: not a valid "
       "log level: \"verbose\"\n"},
  };
  for (const auto& c : cases) {
    QuorvessaLog settings;
    // An absent level is passed as a null settings pointer below, which keeps "no section" apart
    // from a section with an empty level.
    settings.Korvane = c.korvane.value_or("");
    // Only the set-up call is captured, since the fallback message is printed to standard output
    // and not logged.
    testing::internal::CaptureStdout();
    configureLogs(c.korvane ? &settings : nullptr, c.debug);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(log::GetLevel(), c.want) << c.korvane.value_or("(none)");
  }
}

TEST(configureLogs, FormatterChoice) {
  QuorvessaLog settings;
  // Level texts are lowercased before parsing, but the format is compared exactly, so this
  // spelling gets the text formatter.
  settings.Format = "JSON";
  configureLogs(&settings, false);
  auto text = std::dynamic_pointer_cast<const logging::TextFormatter>(
      logging::StandardLogger().GetFormatter());
  ASSERT_NE(text, nullptr) << "only \"json\" selects JSON";
  EXPECT_TRUE(text->FullTimestamp);
  EXPECT_TRUE(text->DisableSorting);
  EXPECT_FALSE(text->DisableColors);
  settings.Format = "json";
  configureLogs(&settings, false);
  EXPECT_NE(std::dynamic_pointer_cast<const logging::JSONFormatter>(
                logging::StandardLogger().GetFormatter()),
            nullptr);
}

TEST(configureLogs, LogFileInANewDirectoryAndTheEditionLogger) {
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/quorvessa_logs_XXXXXX";
  std::filesystem::path root = mkdtemp(tmpl);
  QuorvessaLog settings;
  // Neither "a" nor "b" exists yet, so the directory code has to make two levels.
  settings.FilePath = (root / "a" / "b" / "quorvessa.log").string();
  configureLogs(&settings, false);
  struct stat st {};
  ASSERT_EQ(stat((root / "a" / "b").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is put back at once. With 022 the expected
  // mode is 0755, with 077 it is 0700.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  auto text = std::dynamic_pointer_cast<const logging::TextFormatter>(
      logging::StandardLogger().GetFormatter());
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->DisableColors) << "no colours into a file";

  log::WithField("entryPoint", "http").Info("Starting");
  // FAIL is reached only if Fatalf returns; the expected way out is the exception, whose value
  // carries the prefix that the edition's logger adds.
  try {
    log::Fatalf("Error preparing server: %s", "boom");
    FAIL() << "the edition's fatal call panics";
  } catch (const base::FatalPanic& p) {
    EXPECT_EQ(p.Value(), "Error during Quorvessa execution: Error preparing server: boom");
  }
  ASSERT_TRUE(log::CloseFile());
  const std::string written = base::ReadFile(settings.FilePath).value_or("");
  EXPECT_NE(written.find("level=info msg=Starting entryPoint=http\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("level=panic msg=\"Error during Quorvessa execution: Error preparing "
                         "server: boom\""),
            std::string::npos);
  // The escape character and bracket open a terminal colour sequence.
  EXPECT_EQ(written.find("\x1b["), std::string::npos);
  std::filesystem::remove_all(root);
}

TEST(configureLogs, UnwritableLogPathIsReportedAndLoggingGoesOn) {
  // The writer is installed before the set-up, because the lines under test are logged while
  // configureLogs runs.
  auto out = std::make_shared<logging::MemoryWriter>();
  log::SetOutput(out);
  QuorvessaLog settings;
  // /proc refuses new directories even to root. The recursion fails first at /proc/no, so the
  // error names that path while the log line names the whole directory.
  settings.FilePath = "/proc/no/such/quorvessa.log";
  configureLogs(&settings, false);
  std::string text = out->Contents();
  EXPECT_NE(text.find("level=error msg=\"Failed to create log path /proc/no/such: mkdir "
                      "/proc/no: No such file or directory\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=error msg=\"Error opening fileopen /proc/no/such/quorvessa.log: No "
                      "such file or directory\""),
            std::string::npos)
      << text;
  // The failed open must leave the earlier output in place, so this line still reaches the memory
  // writer.
  log::Info("after");
  EXPECT_NE(out->Contents().find("msg=after"), std::string::npos);
}

namespace {

// What the orchestration layer and gRPC print on standard error while `fn` runs.
std::string ClusterLines(const std::function<void()>& fn) {
  // Googletest allows one capture of standard error at a time, so `fn` must not start another.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// One shared set of lines lets each level setting be judged by which of them get through.
void LayerAndGRPCLines() {
  qvorch::Logf(qvorch::LogLevel::kInfo, "layer %s", "info");
  qvorch::Logf(qvorch::LogLevel::kDebug, "layer %s", "debug");
  gpr_log(GPR_INFO, "grpc %s", "info");
  gpr_log(GPR_ERROR, "grpc %s", "error");
  gpr_log(GPR_DEBUG, "grpc %s", "debug");
}

}  // namespace

TEST(configureLogs, ClusterAndGRPCLines) {
  QuorvessaLog settings;
  configureLogs(&settings, true);
  EXPECT_EQ(ClusterLines(LayerAndGRPCLines), "") << "no cluster level: dropped";
  // Null settings must drop the lines just as an empty cluster level does.
  configureLogs(nullptr, false);
  EXPECT_EQ(ClusterLines(LayerAndGRPCLines), "");

  settings.Cluster = "INFO";
  configureLogs(&settings, false);
  std::string lines = ClusterLines(LayerAndGRPCLines);
  EXPECT_NE(lines.find("level=info msg=\"layer info\"\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("level=info msg=\"grpc info\" module=grpc\n"), std::string::npos) << lines;
  // The sink maps an error from the layer to error, so gRPC's error has already become a warning
  // when the sink receives it.
  EXPECT_NE(lines.find("level=warning msg=\"grpc error\" module=grpc\n"), std::string::npos)
      << lines;
  // Both debug lines and their level contain this word, so one search rules out all of them.
  EXPECT_EQ(lines.find("debug"), std::string::npos) << lines;

  settings.Cluster = "debug";
  configureLogs(&settings, false);
  lines = ClusterLines(LayerAndGRPCLines);
  EXPECT_NE(lines.find("level=debug msg=\"layer debug\"\n"), std::string::npos) << lines;
}

TEST(configureLogs, BadClusterLevelWarnsOnEveryLine) {
  QuorvessaLog settings;
  settings.Cluster = "verbose";
  configureLogs(&settings, false);
  // The facade stays at info here, so its warnings pass and land in this writer, while the cluster
  // logger still writes to standard error.
  auto facade = std::make_shared<logging::MemoryWriter>();
  log::SetOutput(facade);
  std::string lines = ClusterLines([] {
    qvorch::Logf(qvorch::LogLevel::kError, "one");
    qvorch::Logf(qvorch::LogLevel::kError, "two");
  });
  EXPECT_EQ(lines, "") << "the panic level writes nothing here";
  const std::string warning =
      "level=warning msg=\"Unable to set cluster log level to verbose, default level of the "
      "logging library (panic) will be used: not a valid log level: \\\"verbose\\\"\"";
  std::string text = facade->Contents();
  size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from one character past the first match proves a second warning, one for each of the
  // two lines.
  EXPECT_NE(text.find(warning, first + 1), std::string::npos) << "once per line: " << text;
  // The output is process-wide, so the memory writer is taken out again.
  log::SetOutput(logging::Stderr());
}

// Warn is number 3: for l = 1, 4 - 1 = 3 is enough, and for l = 2, 4 - 2 = 2 is not. Debug is 5,
// which 4 - 0 cannot reach.
TEST(korvaneLogWrapper, VerbosityFollowsTheLevelNumber) {
  struct Case {
    Level level;
    int l;
    bool want;
  };
  const Case cases[] = {
      {Level::kInfo, 0, true}, {Level::kInfo, 1, false}, {Level::kDebug, 0, false},
      {Level::kWarn, 0, true}, {Level::kWarn, 1, true},  {Level::kWarn, 2, false},
  };
  for (const auto& c : cases) {
    logging::Logger logger;
    logger.SetLevel(c.level);
    korvaneLogWrapper w(logging::Entry(logger).WithField("module", "grpc"));
    EXPECT_EQ(w.V(c.l), c.want) << logging::LevelString(c.level) << " " << c.l;
  }
}
