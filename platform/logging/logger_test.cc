/*
 * Drives the logger, its formatters, hooks, exit handlers and pipe writers, and checks the text
 * they produce. Most tests build a Fixture, log through its own logger and read the lines back
 * from memory. The expected timestamps rest on two shared things: the time zone, set to UTC during
 * static initialization, and the fixed instant kTime. A test that changes the zone has to put UTC
 * back, and exit handlers registered here stay in place for the tests that run later in the same
 * process.
 */
#include "platform/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/base/panic.h"
#include "platform/base/strings.h"
#include "platform/logging/formatter.h"
#include "platform/logging/writer.h"

using namespace std::chrono_literals;
using logging::Level;

namespace {

// The initializer runs before the tests, so expected times end in Z whatever zone the machine
// uses. tzset makes the C library read the changed TZ.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2026-12-15T02:05:13Z
const auto kTime = std::chrono::system_clock::from_time_t(1797300313);

// Counts how often it is turned into text. The counter is held by pointer because a field copies
// its value: the copies and the original then add to one count.
struct Counted {
  std::atomic<int>* calls;
  std::string String() const {
    (*calls)++;
    return "counted";
  }
};

// Collects lines in memory from debug level up, where a plain Logger would write to standard error
// from info up.
struct Fixture {
  logging::Logger logger;
  std::shared_ptr<logging::MemoryWriter> out = std::make_shared<logging::MemoryWriter>();
  Fixture() {
    logger.SetOutput(out);
    logger.SetLevel(Level::kDebug);
  }
  // Each line ends with a line feed, so the split leaves an empty piece at the end, which pop_back
  // drops: "a\nb\n" splits into "a", "b" and "".
  std::vector<std::string> Lines() const {
    auto lines = base::strings::Split(out->Contents(), "\n");
    lines.pop_back();
    return lines;
  }
};

}  // namespace

TEST(Level, NamesAndParsing) {
  EXPECT_EQ(logging::LevelString(Level::kWarn), "warning");
  // Both verbs print a level as its name, not as its number.
  EXPECT_EQ(base::Sprintf("%s|%v", Level::kDebug, Level::kPanic), "debug|panic");
  EXPECT_EQ(*logging::ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(*logging::ParseLevel("warn"), Level::kWarn);
  EXPECT_EQ(*logging::ParseLevel("Warning"), Level::kWarn);
  EXPECT_EQ(*logging::ParseLevel("panic"), Level::kPanic);
  EXPECT_EQ(logging::ParseLevel("verbose").error().Message(), "not a valid log level: \"verbose\"");
}

TEST(TextFormatter, FieldsQuotingAndOrder) {
  Fixture fx;
  auto entry = fx.logger.WithTime(kTime);
  // Attached as b, a, path but expected as a, b, path, since the formatter sorts by key. Only b is
  // quoted, for its space; the punctuation in the path value needs no quotes.
  entry.WithField("b", "two words")
      .WithField("a", 42)
      .WithField("path", "/api/x-y_z@1.2+3^")
      .Infof("Starting server on %s", ":8080");
  // The key "time" is taken by the line's own timestamp, so the field comes out as fields.time and
  // is sorted under that name, after f. An empty value prints as a bare "empty=", while the equals
  // sign in "a=b" forces quotes.
  entry.WithFields({{"time", "t"}, {"empty", ""}, {"eq", "a=b"}, {"f", 1.5}, {"ok", true}})
      .Warn("w");
  // With an empty message the expected line has no msg key at all.
  entry.WithError(base::NewError("boom: x"))
      .WithField("d", std::chrono::milliseconds(1500))
      .Error("");
  // Debugln puts a space between all its operands, giving "a 1 2". Print below adds one only
  // between two operands that are both not strings, so "x", 1, 2, "y" becomes "x1 2y".
  entry.Debugln("a", 1, 2);
  entry.WithField("s", "line\n\"q\"").Print("x", 1, 2, "y");
  const std::vector<std::string> want = {
      R"(time="2026-12-15T02:05:13Z" level=info msg="Starting server on :8080" a=42 b="two words" path=/api/x-y_z@1.2+3^)",
      R"(time="2026-12-15T02:05:13Z" level=warning msg=w empty= eq="a=b" f=1.5 fields.time=t ok=true)",
      R"(time="2026-12-15T02:05:13Z" level=error d=1.5s error="boom: x")",
      R"(time="2026-12-15T02:05:13Z" level=debug msg="a 1 2")",
      R"(time="2026-12-15T02:05:13Z" level=info msg="x1 2y" s="line\n\"q\"")",
  };
  EXPECT_EQ(fx.Lines(), want);

  auto unsorted = std::make_shared<logging::TextFormatter>();
  unsorted->DisableSorting = true;
  fx.logger.SetFormatter(unsorted);
  // Without sorting, fields keep the order in which they were attached. The second z replaces the
  // value in the first one's place, so z=3 still comes before a=2.
  entry.WithField("z", 1).WithField("a", 2).WithField("z", 3).Info("m");
  EXPECT_EQ(fx.Lines().back(), R"(time="2026-12-15T02:05:13Z" level=info msg=m z=3 a=2)");
}

TEST(TextFormatter, ColoursWhenForcedOrOnATerminal) {
  Fixture fx;
  auto colored = std::make_shared<logging::TextFormatter>();
  colored->ForceColors = true;
  colored->FullTimestamp = true;
  fx.logger.SetFormatter(colored);
  // The message loses its trailing line feed and is padded to 44 columns: 5 letters of "hello" and
  // 39 spaces. Two more spaces separate it from the first field.
  fx.logger.WithTime(kTime).WithField("k", "v v").Warn("hello\n");
  EXPECT_EQ(fx.out->Contents(), "\x1b[33mWARN\x1b[0m[2026-12-15T02:05:13Z] hello" +
                                    std::string(39, ' ') + "  \x1b[33mk\x1b[0m=\"v v\"\n");
  auto relative = std::make_shared<logging::TextFormatter>();
  relative->ForceColors = true;
  fx.logger.SetFormatter(relative);
  // Without FullTimestamp the brackets hold a number instead of the date. Only its leading zeros
  // are compared, so the last digits may vary between runs.
  fx.logger.Info("x");
  EXPECT_TRUE(base::strings::HasPrefix(fx.Lines().back(), "\x1b[36mINFO\x1b[0m[000"))
      << fx.Lines().back();
  auto off = std::make_shared<logging::TextFormatter>();
  // DisableColors wins when both options are set: the line falls back to the plain form that
  // starts with "time=".
  off->ForceColors = true;
  off->DisableColors = true;
  fx.logger.SetFormatter(off);
  fx.logger.Info("plain");
  EXPECT_TRUE(base::strings::HasPrefix(fx.Lines().back(), "time=")) << fx.Lines().back();
}

TEST(JSONFormatter, OneSortedObjectPerLine) {
  Fixture fx;
  fx.logger.SetFormatter(std::make_shared<logging::JSONFormatter>());
  auto entry = fx.logger.WithTime(kTime);
  entry.WithFields({{"n", -3}, {"f", 0.5}, {"tiny", 1e-7}, {"ok", false}, {"level", "x"}})
      .WithError(base::NewError("bad <tag> & \"q\""))
      .WithField("d", std::chrono::seconds(2))
      .WithField("bytes", "\xff\u2028")
      .Info("hello");
  EXPECT_EQ(fx.out->Contents(),
            R"({"bytes":"\ufffd\u2028","d":2000000000,"error":"bad \u003ctag\u003e \u0026 \"q\"",)"
            R"("f":0.5,"fields.level":"x","level":"info","msg":"hello","n":-3,"ok":false,)"
            R"("time":"2026-12-15T02:05:13Z","tiny":1e-7})"
            "\n");
}

TEST(Logger, NothingIsFormattedBelowTheLevel) {
  Fixture fx;
  fx.logger.SetLevel(Level::kInfo);
  std::atomic<int> calls{0};
  // The level is info, so neither the debug argument nor the field attached on the next line may
  // ever be rendered; the count has to stay 0.
  fx.logger.Debugf("%v", Counted{&calls});
  fx.logger.WithField("c", Counted{&calls}).Debug("x");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fx.out->Contents(), "");
  // One rendering for the message and one for the field make exactly 2; a higher count would mean
  // that a line is formatted more than once.
  fx.logger.WithField("c", Counted{&calls}).Info(Counted{&calls});
  EXPECT_EQ(calls, 2);
  EXPECT_NE(fx.out->Contents().find("msg=counted c=counted"), std::string::npos);
}

TEST(Logger, PanicAndFatalEffects) {
  Fixture fx;
  try {
    // The line is written before the panic is thrown, so both the exception's value and the output
    // can be checked.
    fx.logger.WithField("k", 1).Panicf("bad %d", 7);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Value(), "bad 7");
  }
  EXPECT_NE(fx.out->Contents().find("level=panic msg=\"bad 7\" k=1"), std::string::npos);

  // Exit handlers stay registered for the whole process: they own what they touch.
  auto events = std::make_shared<std::vector<std::string>>();
  logging::RegisterExitHandler([events] { events->push_back("handler"); });
  // Sits between a working handler and the exit function to show that a throwing handler doesn't
  // stop the exit.
  logging::RegisterExitHandler([] { throw std::runtime_error("handler failed"); });
  // The injected function returns, so Fatal returns as well and the test can go on.
  fx.logger.SetExitFunc([events](int code) { events->push_back("exit " + std::to_string(code)); });
  fx.logger.Fatal("end");
  EXPECT_EQ(*events, (std::vector<std::string>{"handler", "exit 1"}));
  EXPECT_NE(fx.out->Contents().find("level=fatal msg=end"), std::string::npos);
  // At the panic level the fatal line is not written, but the process still ends.
  fx.logger.SetLevel(Level::kPanic);
  // The fatal call adds "handler" and "exit 1" a second time, which makes 4 events, although its
  // line is suppressed.
  fx.logger.Fatalf("hidden %d", 1);
  EXPECT_EQ(events->size(), 4u);
  EXPECT_EQ(fx.out->Contents().find("hidden"), std::string::npos);
}

TEST(Logger, HooksSeeAndExtendTheirLevels) {
  // Names only error and warning, so the info line below must neither reach Fire nor gain the
  // field.
  struct Tagger final : logging::Hook {
    std::vector<std::string> seen;
    std::vector<Level> Levels() const override { return {Level::kError, Level::kWarn}; }
    base::Status Fire(logging::Entry& e) override {
      seen.push_back(e.Message());
      // Changes the line being written, before it is formatted, so the field shows up in the
      // output.
      e.SetField("hooked", "yes");
      return base::Ok();
    }
  };
  Fixture fx;
  auto hook = std::make_shared<Tagger>();
  fx.logger.AddHook(hook);
  fx.logger.Info("quiet");
  fx.logger.Error("loud");
  EXPECT_EQ(hook->seen, std::vector<std::string>{"loud"});
  EXPECT_EQ(fx.Lines()[0].find("hooked"), std::string::npos);
  EXPECT_NE(fx.Lines()[1].find("hooked=yes"), std::string::npos);
}

// Lines written while the output is swapped back and forth are never torn or lost.
TEST(Logger, ConcurrentLinesAndOutputSwaps) {
  logging::Logger logger;
  auto a = std::make_shared<logging::MemoryWriter>();
  auto b = std::make_shared<logging::MemoryWriter>();
  logger.SetOutput(a);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        logger.WithField("t", t).Infof("line %d", i);
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    // Even rounds switch to b and odd ones to a, while the threads keep logging. Each line must
    // land whole in one of the two writers.
    logger.SetOutput(i % 2 == 0 ? b : a);
  }
  for (auto& t : threads) {
    t.join();
  }
  int total = 0;
  for (const auto& w : {a, b}) {
    auto lines = base::strings::Split(w->Contents(), "\n");
    EXPECT_EQ(lines.back(), "");
    lines.pop_back();
    for (const auto& l : lines) {
      // A line torn by another would lack its start or its field, so both ends are checked.
      EXPECT_TRUE(base::strings::HasPrefix(l, "time=") && l.find(" t=") != std::string::npos) << l;
    }
    total += static_cast<int>(lines.size());
  }
  // Lines may be split between the writers in any proportion; only the sum, 4 * 500 = 2000, is
  // fixed.
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(AppendAll, AppendsWholeLinesFromManyThreadsWhereverThePositionIs) {
  char path[] = "/tmp/qv-append-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(logging::WriteAll(fd, "head\n"));
  ::close(fd);
  // With O_APPEND the plain write that AppendAll falls back to also lands at the end of the file.
  // Moving the position to 0 afterwards shows that "head" isn't overwritten.
  fd = ::open(path, O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread repeats its own letter 300 times, so bytes mixed in from another thread show
      // up as a foreign letter in the check below.
      std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; i++) {
        EXPECT_TRUE(logging::AppendAll(fd, line));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ::close(fd);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  std::remove(path);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines + 1});
  EXPECT_EQ(lines[0], "head");
  for (size_t i = 1; i < lines.size(); i++) {
    ASSERT_EQ(lines[i], std::string(300, lines[i][0])) << i;
  }

  // A pipe has no end to append at: the bytes are written as write(2) writes them.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_TRUE(logging::AppendAll(p[1], "piped\n"));
  char buf[16] = {};
  // The buffer starts zeroed, so the 6 bytes read form a terminated string for the comparison that
  // follows.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "piped\n");
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Logger, WriterLevelLogsEachLine) {
  Fixture fx;
  auto w = fx.logger.WithField("src", "pipe").WriterLevel(Level::kWarn);
  // The two writes cut "second" in half, to show that lines are joined across writes. The carriage
  // return is dropped, and "last" is logged at the close although no line feed ends it.
  ASSERT_TRUE(w->Write("first\r\nsec"));
  ASSERT_TRUE(w->Write("ond\nlast"));
  w->Close();
  // The lines are logged on the reader's own thread, so the output is complete only once that
  // reader is done.
  ASSERT_TRUE(w->WaitReaderDone(5s));
  auto lines = fx.Lines();
  ASSERT_EQ(lines.size(), 3u) << fx.out->Contents();
  EXPECT_NE(lines[0].find("level=warning msg=first src=pipe"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("msg=second"), std::string::npos);
  EXPECT_NE(lines[2].find("msg=last"), std::string::npos);
  EXPECT_EQ(w->Write("x").error().Message(), "io: read/write on closed pipe");
}

TEST(Time, RFC3339WithOffsets) {
  std::string s;
  logging::AppendRFC3339(s, kTime);
  EXPECT_EQ(s, "2026-12-15T02:05:13Z");
  // POSIX TZ offsets count westwards, so "-05:30" means 5 h 30 min ahead of UTC: 02:05:14 becomes
  // 07:35:14+05:30. The "+03" below lies behind UTC and moves the date back to the 14th.
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  s.clear();
  logging::AppendRFC3339(s, kTime + 1s);
  setenv("TZ", "XYZ+03", 1);
  tzset();
  s += " ";
  logging::AppendRFC3339(s, kTime + 2s);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(s, "2026-12-15T07:35:14+05:30 2026-12-14T23:05:15-03:00");
}

TEST(Time, RFC3339NanoDropsTrailingZerosAndChoosesTheZone) {
  setenv("TZ", "XYZ-01", 1);
  tzset();
  std::string s;
  // The last argument picks UTC when true and the local zone when false, here one hour ahead. Half
  // a second prints as .5, a whole second has no fraction, and nine digits are kept when all are
  // needed.
  logging::AppendRFC3339Nano(s, kTime + 500ms, true);
  s += " ";
  logging::AppendRFC3339Nano(s, kTime + 500ms, false);
  s += " ";
  logging::AppendRFC3339Nano(s, kTime + 3s, true);
  s += " ";
  logging::AppendRFC3339Nano(s, kTime + 4s + 123456789ns, true);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(s,
            "2026-12-15T02:05:13.5Z 2026-12-15T03:05:13.5+01:00 2026-12-15T02:05:16Z "
            "2026-12-15T02:05:17.123456789Z");
}
