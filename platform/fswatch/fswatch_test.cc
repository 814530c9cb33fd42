#include "platform/fswatch/fswatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fswatch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/qv-fswatch-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The next event as "KIND name", skipping repeats of the one before (a truncating write is
// reported twice: the truncation and the write).
std::string Next(Watcher& w, std::string& last) {
  while (true) {
    auto ev = w.Events().RecvFor(10s);
    if (!ev) {
      return "none";
    }
    std::string got = std::string(OpName(ev->Kind)) + " " + ev->Name;
    if (got != last) {
      last = got;
      return got;
    }
  }
}

TEST(Watcher, ReportsEachKindWithTheEntryName) {
  Folder f;
  fs::create_directory(f.Path("sub"));
  auto w = Watcher::New(f.Dir());
  ASSERT_TRUE(w) << w.error().Message();
  std::string last;

  Write(f.Path("a"), "");
  EXPECT_EQ(Next(**w, last), "CREATE a");
  Write(f.Path("a"), "x");
  EXPECT_EQ(Next(**w, last), "WRITE a");
  chmod(f.Path("a").c_str(), 0600);
  EXPECT_EQ(Next(**w, last), "CHMOD a");
  fs::rename(f.Path("a"), f.Path("b"));
  EXPECT_EQ(Next(**w, last), "RENAME_OUT a");
  EXPECT_EQ(Next(**w, last), "RENAME_IN b");
  // A sub-directory's own entries are not watched: the next event is the removal of b.
  Write(f.Path("sub/inner"), "x");
  fs::remove(f.Path("b"));
  EXPECT_EQ(Next(**w, last), "REMOVE b");
  EXPECT_FALSE((*w)->Events().TryRecv());

  (*w)->Close();
  EXPECT_FALSE((*w)->Events().Recv()) << "closed";
  (*w)->Close();
}

TEST(Watcher, RefusesAMissingDirectory) {
  auto w = Watcher::New("/nonexistent/qv-fswatch");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), ::testing::StartsWith("error adding file watcher: "));
}

TEST(Watcher, AnOverflowIsAnErrorAndOneEventForAnyEntry) {
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  Folder f;
  auto w = Watcher::New(f.Dir());
  ASSERT_TRUE(w);
  // The reader fills the channel and blocks, holding at most one read's events besides (64 KiB,
  // 32 bytes an event here); the kernel's queue then overflows.
  for (int i = 0; i < queued + 8192; i++) {
    std::ofstream(f.Path(std::to_string(i)));
  }
  bool overflow = false;
  while (!overflow) {
    auto ev = (*w)->Events().RecvFor(10s);
    ASSERT_TRUE(ev) << "no overflow event";
    overflow = ev->Kind == Op::kOverflow;
    if (overflow) {
      EXPECT_EQ(ev->Name, "");
    }
  }
  auto err = (*w)->Errors().TryRecv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "inotify queue overflow");
}

TEST(Watcher, AFileWrittenOverAndOverIsReportedAFewTimes) {
  Folder f;
  auto w = Watcher::New(f.Dir());
  ASSERT_TRUE(w);
  std::ofstream log(f.Path("access.log"), std::ios::binary);
  ASSERT_TRUE(log);
  // The events are taken as they come, as the file provider takes them.
  int writes = 0;
  bool sawAfter = false;
  std::thread taker([&] {
    while (auto ev = (*w)->Events().RecvFor(10s)) {
      if (ev->Name == "after") {
        sawAfter = true;
        return;
      }
      writes += ev->Name == "access.log" && ev->Kind == Op::kWrite;
    }
  });
  // A line a millisecond, as a proxy under light load logs: a reader that keeps up with them
  // is woken by each.
  constexpr int kWrites = 300;
  for (int i = 0; i < kWrites; i++) {
    log << "GET /x 200\n" << std::flush;
    std::this_thread::sleep_for(1ms);
  }
  Write(f.Path("after"), "");
  taker.join();
  ASSERT_TRUE(sawAfter) << "the event after the writes never came";
  EXPECT_LT(writes, kWrites / 4);
}

TEST(Watcher, CloseEndsAReaderBlockedOnAFullChannel) {
  Folder f;
  auto w = Watcher::New(f.Dir());
  ASSERT_TRUE(w);
  // Nobody reads: more events than the channel holds leave the reader blocked in its send.
  for (int i = 0; i < 200; i++) {
    Write(f.Path("f" + std::to_string(i)), "");
  }
  (*w)->Close();  // must return
  SUCCEED();
}

}  // namespace
}  // namespace fswatch
