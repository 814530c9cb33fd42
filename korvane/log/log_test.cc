/*
 * Checks the logging facade, the log file and the line pipes by what arrives in a recording
 * logger, in captured output or in files on disk. The logger and its settings belong to the whole
 * process, so a test that changes them affects the next one; tests that read captured lines
 * therefore start with a capture of their own. Pipe lines are logged by a separate reader, so the
 * pipe tests wait for the reader or for the line before they check the output.
 */
#include "korvane/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "platform/base/file.h"
#include "platform/base/strings.h"

namespace log = korvane::log;
using namespace std::chrono_literals;
using logging::Level;

namespace {

// Makes a fresh directory and removes it with its content at the end of the scope. The template is
// a writable array because mkdtemp replaces the X characters in place.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/korvane_log_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Records what reaches it, to show what the facade forwards.
class Recorder final : public log::Logger {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> seen) : seen_(std::move(seen)) {}
  // Refuses debug, so that the facade's level check can be seen to stop a call before Log is
  // reached.
  bool IsLevelEnabled(Level level) const override { return level <= Level::kInfo; }
  void Log(Level level, logging::Style style, std::string_view format,
           logging::Args args) const override {
    seen_->push_back(base::Sprintf("%v:%s", level, logging::Render(style, format, args)));
  }
  log::Entry WithFields(const log::Fields& fields) const override {
    // Only the number of fields is noted. The new Recorder shares the list, so a line logged
    // through the returned entry lands right behind its fields record.
    seen_->push_back(base::Sprintf("fields:%d", fields.size()));
    return log::Entry(std::make_shared<Recorder>(seen_));
  }
  std::shared_ptr<logging::PipeWriter> WriterLevel(Level) const override { return nullptr; }

 private:
  std::shared_ptr<std::vector<std::string>> seen_;
};

// Counts how often it is turned into text. It holds a pointer so that copies made on the way to
// the logger count into the same number.
struct Counted {
  std::atomic<int>* calls;
  std::string String() const {
    (*calls)++;
    return "counted";
  }
};

// Waits up to 5 s for the text, since the reader of a pipe may log a line some time after Write
// has returned.
bool HasLine(const std::shared_ptr<logging::MemoryWriter>& out, const std::string& part) {
  return out->WaitFor([&](const std::string& s) { return s.find(part) != std::string::npos; }, 5s);
}

}  // namespace

// In a fresh process (re-executed by the death-test machinery), where no file was ever held.
TEST(RotateFile, WithoutALogFileOnlySaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code: 0 needs both a successful return and the
  // debug line in the output.
  EXPECT_EXIT(
      {
        auto out = logging::CaptureStandardLogger();
        bool ok = log::RotateFile().has_value() &&
                  out->Contents().find(
                      "level=debug msg=\"Korvane log is not writing to a file, "
                      "ignoring rotate request\"") != std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Facade, ForwardsToTheCurrentLoggerAfterTheLevelCheck) {
  auto seen = std::make_shared<std::vector<std::string>>();
  const log::Logger& before = log::Current();
  log::SetLogger(std::make_shared<Recorder>(seen));
  std::atomic<int> calls{0};
  // Debug is refused by the Recorder, so Counted must not be formatted and no entry may appear in
  // the list.
  log::Debugf("%v", Counted{&calls});
  log::Infof("Starting server on %s", ":80");
  log::Warn("a", 1, 2, "b");
  log::Errorln("x", 1);
  log::Print("p");
  log::WithField("k", "v").Info("with field");
  // The deleter does nothing because the test only borrowed this logger and must not destroy it.
  log::SetLogger(std::shared_ptr<const log::Logger>(&before, [](const log::Logger*) {}));
  EXPECT_EQ(calls, 0) << "below the level nothing is formatted";
  // Warn puts a space only between two neighbours that are both not strings, so a, 1, 2, b gives
  // "a1 2b". Errorln puts one between all its values, and Print arrives at the info level.
  EXPECT_EQ(*seen,
            (std::vector<std::string>{"info:Starting server on :80", "warning:a1 2b", "error:x 1",
                                      "info:p", "fields:1", "info:with field"}));
}

TEST(Facade, BothFormatsCarryTheFields) {
  auto out = logging::CaptureStandardLogger();
  log::WithField("backend", "b 1").WithError(base::NewError("refused")).Infof("Creating %s", "x");
  EXPECT_NE(out->Contents().find("level=info msg=\"Creating x\" backend=\"b 1\" error=refused"),
            std::string::npos)
      << out->Contents();
  out = logging::CaptureStandardLogger();
  log::SetFormatter(std::make_shared<logging::JSONFormatter>());
  log::WithFields({{"backend", "b1"}, {"weight", 2}}).Warnf("w %d", 1);
  // The keys come in alphabetical order, with the changing time value between msg and weight, so
  // the line is checked in two parts around it.
  EXPECT_NE(out->Contents().find(R"({"backend":"b1","level":"warning","msg":"w 1","time":")"),
            std::string::npos)
      << out->Contents();
  EXPECT_NE(out->Contents().find(R"(,"weight":2}
)"),
            std::string::npos);
  // This level and the JSON format stay set when the test ends; the tests that follow count on
  // their own capture to get text lines and lower levels again.
  log::SetLevel(Level::kWarn);
  EXPECT_EQ(log::GetLevel(), Level::kWarn);
  log::Info("hidden");
  EXPECT_EQ(out->Contents().find("hidden"), std::string::npos);
}

TEST(Facade, PanicThrowsAfterTheLine) {
  auto out = logging::CaptureStandardLogger();
  EXPECT_THROW(log::Panic("gone ", 1), base::Panic);
  EXPECT_NE(out->Contents().find("level=panic msg=\"gone 1\""), std::string::npos);
}

TEST(LogFile, ReopenedAfterItWasMovedAway) {
  TempDir dir;
  auto path = dir.path / "korvane.log";
  logging::CaptureStandardLogger();
  ASSERT_TRUE(log::OpenFile(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the file mode comes out as 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  log::Info("one");
  std::filesystem::rename(path, dir.path / "korvane.log.1");
  log::Info("two");  // still into the moved file
  // A rename does not affect an open file, so the output stays with the moved one until the reopen
  // creates a new file under the old path.
  ASSERT_TRUE(log::RotateFile());
  log::Info("three");
  EXPECT_NE(base::ReadFile(dir.path / "korvane.log.1").value_or("").find("msg=two"),
            std::string::npos);
  std::string fresh = base::ReadFile(path).value_or("");
  EXPECT_EQ(fresh.find("one"), std::string::npos);
  EXPECT_NE(fresh.find("msg=three"), std::string::npos) << fresh;

  // A failed reopen keeps writing into the file held until then.
  std::filesystem::rename(path, dir.path / "korvane.log.2");
  // A directory under the log's name makes the reopen fail, as a directory cannot be opened for
  // writing.
  std::filesystem::create_directory(path);
  auto failed = log::RotateFile();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "error opening log file: open " + path.string() + ": Is a directory");
  log::Info("four");
  EXPECT_NE(base::ReadFile(dir.path / "korvane.log.2").value_or("").find("msg=four"),
            std::string::npos);

  ASSERT_TRUE(log::CloseFile());
  EXPECT_FALSE(log::CloseFile()) << "the held file is closed already";
}

TEST(LogFile, OpenInAMissingDirectoryKeepsTheOutput) {
  auto out = logging::CaptureStandardLogger();
  // Opening creates a missing file but not its directory, so this fails and the captured output
  // must stay in place.
  auto st = log::OpenFile("/nonexistent-dir-for-test/korvane.log");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "open /nonexistent-dir-for-test/korvane.log: No such file or directory");
  log::Info("still here");
  EXPECT_NE(out->Contents().find("still here"), std::string::npos);
}

TEST(CustomWriterLevel, LineRules) {
  auto out = logging::CaptureStandardLogger();
  {
    // Level 4 is info, and the 1 MiB limit lets the line of 100000 bytes through, which the 64 KiB
    // minimum would not.
    auto w = log::CustomWriterLevel(4, 1048576);
    ASSERT_TRUE(w->Write(std::string(100000, 'x') + "\n"));
    // The carriage return is dropped along with the newline, and b, which has no newline, is
    // logged once Close ends the input.
    ASSERT_TRUE(w->Write("a\r\nb"));
    w->Close();
    ASSERT_TRUE(w->WaitReaderDone(5s));
  }
  auto lines = base::strings::Split(out->Contents(), "\n");
  // Three logged lines, plus the empty piece that Split leaves behind the last newline.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("level=info msg=" + std::string(100000, 'x')), std::string::npos);
  EXPECT_NE(lines[1].find("level=info msg=a"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("level=info msg=b"), std::string::npos) << lines[2];

  // Below 64 KiB the limit is still 64 KiB: the longest line fits, one byte more does not.
  out = logging::CaptureStandardLogger();
  auto w = log::CustomWriterLevel(2, 1000);
  // 65535 bytes and the newline make exactly 65536, which is 64 KiB; the given 1000 does not lower
  // the limit.
  ASSERT_TRUE(w->Write(std::string(65535, 'y') + "\n"));
  ASSERT_TRUE(w->Write(std::string(70000, 'z') + "\n"));
  // There is no Close before this wait: the over-long line alone ends the reader, and a later
  // write then gets the closed pipe error.
  ASSERT_TRUE(w->WaitReaderDone(5s));
  EXPECT_NE(out->Contents().find("level=error msg=" + std::string(65535, 'y')), std::string::npos);
  EXPECT_NE(
      out->Contents().find("level=error msg=\"Error while reading from Writer: token too long\""),
      std::string::npos);
  EXPECT_EQ(out->Contents().find("zzz"), std::string::npos);
  EXPECT_EQ(w->Write("late\n").error().Message(), "io: read/write on closed pipe");
}

TEST(CustomWriterLevel, OtherNumbersPrintAndTheLastReferenceCloses) {
  auto out = logging::CaptureStandardLogger();
  // 9 lies outside the levels 0 to 5, so the line goes through Print and shows up at the info
  // level.
  auto w = log::CustomWriterLevel(9, 0);
  ASSERT_TRUE(w->Write("printed"));
  w.reset();  // no Close: dropping the writer ends the input
  EXPECT_TRUE(HasLine(out, "level=info msg=printed"));
  auto debug = log::CustomWriterLevel(5, 0);
  ASSERT_TRUE(debug->Write("traced\n"));
  EXPECT_TRUE(HasLine(out, "level=debug msg=traced"));
}

TEST(WriterLevel, UsesTheCurrentLoggersEntry) {
  auto out = logging::CaptureStandardLogger();
  // The pipe comes from an entry, so its lines carry the entry's server field.
  auto w = log::WithField("server", "web").WriterLevel(Level::kDebug);
  ASSERT_TRUE(w->Write("http: TLS handshake error\n"));
  EXPECT_TRUE(HasLine(out, "level=debug msg=\"http: TLS handshake error\" server=web"));
}
